/*
 * Starts child processes with posix_spawn, owns them until they are reaped, and runs commands to
 * their end with input, captured output, a deadline and a stop question. Spawning checks the
 * options, works out environment and executable, parks the descriptors above the numbers the child
 * will use, and lets file actions move them down. A Process ties together the pid, a pidfd and the
 * parent's pipe ends; once returncode_ is set the child counts as reaped and is not waited for
 * again. A run is split into starting and finishing, and the second half polls the pipes before it
 * waits for the exit.
 */
#include "quorv_ai_agent_vyn/common/system/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "quorv_ai_agent_vyn/common/system/pipe_sizes.hpp"

extern char** environ;

namespace quorv_ai_agent_vyn::common {

namespace {

// How often a run with a stop question asks it.
constexpr int STOP_POLL_MS = 50;

std::string errno_text(int e)
{
    return std::system_category().message(e);
}

// An empty step is left out: a missing program reads "spawn foo: No such file or directory", a
// failed pipe "spawn foo: pipe: ...".
[[noreturn]] void throw_spawn_error(std::string_view program, std::string_view step, int e)
{
    std::string message = "spawn " + std::string(program) + ": ";
    if (!step.empty())
        message += std::string(step) + ": ";
    message += errno_text(e);
    throw SpawnError(message, std::error_code(e, std::system_category()));
}

// With SIGPIPE at its default, writing to a child that has closed its input would kill this whole
// process; ignored, the write fails with EPIPE.
void ignore_sigpipe_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) != 0)
            return;
        // sa_handler is meaningful only without SA_SIGINFO, since the two handler fields may share
        // storage.
        bool is_default = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
        if (!is_default)
            return; // someone chose a disposition already; leave it
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, nullptr);
    });
}

// exec takes C strings, so a NUL inside an argument or variable would silently cut it short in the
// child.
bool has_nul(std::string_view s)
{
    return s.find('\0') != std::string_view::npos;
}

void validate(const SpawnOptions& options)
{
    if (options.argv.empty() || options.argv[0].empty())
        throw std::invalid_argument("spawn: argv[0] must name a program");
    for (const auto& arg : options.argv)
        if (has_nul(arg))
            throw std::invalid_argument("spawn " + options.argv[0] + ": argument contains a NUL byte");
    if (options.in == Stdio::ToStdout || options.out == Stdio::ToStdout)
        throw std::invalid_argument("spawn " + options.argv[0] + ": only stderr can go to stdout");
    const std::array<Stdio, 3> modes{options.in, options.out, options.err};
    // options.files is indexed by stream number: 0 stdin, 1 stdout, 2 stderr.
    for (std::size_t fd = 0; fd < modes.size(); ++fd)
        if (modes[fd] == Stdio::File && options.files[fd] < 0)
            throw std::invalid_argument("spawn " + options.argv[0] + ": stream " + std::to_string(fd)
                                        + " is a file but names no descriptor");
    // A name containing '=' would be split elsewhere by the child: name "A=B" with value "c" gives
    // "A=B=c", which reads as A with the value "B=c".
    for (const auto& [name, value] : options.env.set)
        if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value))
            throw std::invalid_argument("spawn " + options.argv[0] + ": invalid environment variable '"
                                        + name + "'");
    // 0 to 2 belong to the stdio options, and of two equal targets the later dup2 would silently
    // replace the earlier.
    std::set<int> targets;
    for (const auto& [parent_fd, child_fd] : options.extra_fds) {
        if (child_fd < 3 || !targets.insert(child_fd).second)
            throw std::invalid_argument("spawn " + options.argv[0] + ": child fd "
                                        + std::to_string(child_fd) + " is reserved or repeated");
        if (parent_fd < 0)
            throw std::invalid_argument("spawn " + options.argv[0] + ": negative parent fd");
    }
}

std::string_view env_name(std::string_view entry)
{
    return entry.substr(0, entry.find('='));
}

// Overridden names are dropped from the inherited entries, so a set variable appears once and not
// beside its old value. A name that is in both set and unset is left out entirely.
std::vector<std::string> child_environment(const Environment& env)
{
    std::vector<std::string> out;
    auto overridden = [&](std::string_view name) {
        return env.set.count(std::string(name)) != 0
            || std::find(env.unset.begin(), env.unset.end(), name) != env.unset.end();
    };
    if (env.base == EnvBase::Inherit && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) {
            std::string_view entry(*e);
            if (!overridden(env_name(entry)))
                out.emplace_back(entry);
        }
    }
    for (const auto& [name, value] : env.set)
        if (std::find(env.unset.begin(), env.unset.end(), name) == env.unset.end())
            out.push_back(name + "=" + value);
    return out;
}

// The file to exec for argv[0], or the errno that execvp would report.
// A name with a slash is used as is (relative to the child's cwd, since the
// chdir happens first); a bare name is searched for on the child's PATH.
std::string find_program(const std::string& name, const std::vector<std::string>& env,
                         const std::optional<std::filesystem::path>& cwd, int& error)
{
    error = 0;
    if (name.find('/') != std::string::npos)
        return name;
    // The search path when the child's environment has no PATH.
    std::string path = "/bin:/usr/bin";
    for (const auto& entry : env)
        if (env_name(entry) == "PATH") {
            // Skips the five characters of "PATH=".
            path = entry.substr(5);
            break;
        }
    bool denied = false;
    std::size_t start = 0;
    // The comparison includes path.size() so that an empty last element counts. For "/bin:" (size
    // 5) the first round takes "/bin" and sets start to 5, the second takes "" and sets it to 6,
    // which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::filesystem::path dir = path.substr(start, end - start);
        start = end + 1;
        // An empty PATH element means the current directory.
        if (dir.empty())
            dir = ".";
        // The search runs in the parent, before the child changes directory, so relative elements
        // are resolved against the child's cwd here.
        if (dir.is_relative() && cwd)
            dir = *cwd / dir;
        std::string candidate = (dir / name).string();
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0)
            continue;
        // AT_EACCESS tests with the effective ids, as exec does; the plain check would use the
        // real ones.
        if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
            return candidate;
        // Something of that name exists but cannot be run. The search goes on, and EACCES is
        // reported only if no later directory has a usable file.
        denied = true;
    }
    error = denied ? EACCES : ENOENT;
    return {};
}

// Why a failed spawn with a cwd failed: the errno of the directory check, or 0
// when the directory looks usable (the program is then to blame).
int check_cwd(const std::filesystem::path& cwd)
{
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // Execute permission on a directory is the right to enter it, which chdir needs.
    if (::faccessat(AT_FDCWD, cwd.c_str(), X_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

// Owns the list of steps the child performs between its creation and exec. The calls only record;
// the child carries the steps out in the order they were added, so that order matters in spawn.
// Copying is disabled because each list must be destroyed once.
class FileActions {
public:
    explicit FileActions(const std::string& program) : program_(program)
    {
        if (int e = posix_spawn_file_actions_init(&actions_))
            throw_spawn_error(program_, "file actions", e);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    void dup2(int from, int to) { check(posix_spawn_file_actions_adddup2(&actions_, from, to)); }
    void close(int fd) { check(posix_spawn_file_actions_addclose(&actions_, fd)); }
    void close_from(int fd) { check(posix_spawn_file_actions_addclosefrom_np(&actions_, fd)); }
    void chdir(const char* dir) { check(posix_spawn_file_actions_addchdir_np(&actions_, dir)); }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    void check(int e)
    {
        if (e != 0)
            throw_spawn_error(program_, "file actions", e);
    }

    posix_spawn_file_actions_t actions_;
    // Only a reference, so the string passed in must outlive this object.
    const std::string& program_;
};

// Sets the child's process group and signal state. With or without a new session the child leads a
// group whose id is its own pid, and kill_group relies on that when it signals -pid_.
class SpawnAttributes {
public:
    SpawnAttributes(const std::string& program, NewSession session)
    {
        if (int e = posix_spawnattr_init(&attr_))
            throw_spawn_error(program, "attributes", e);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (session == NewSession::Yes) {
            flags |= POSIX_SPAWN_SETSID;
        } else {
            flags |= POSIX_SPAWN_SETPGROUP;
            // Group 0 stands for the child's own pid.
            posix_spawnattr_setpgroup(&attr_, 0);
        }
        // A thread of an Asio pool blocks most signals and this process
        // ignores SIGPIPE; neither should leak into the programs we start.
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        // Handlers vanish at exec by themselves, but an ignored signal stays ignored, so the full
        // set is reset to default.
        posix_spawnattr_setsigdefault(&attr_, &all);
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

struct PipePair {
    UniqueFd read;
    UniqueFd write;
};

PipePair make_pipe(const std::string& program)
{
    int fds[2];
    // The flag is set as the pipe is made, so a child started by another thread meanwhile cannot
    // inherit an end. A stray copy of the write end would keep the reader from seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw_spawn_error(program, "pipe", errno);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A close-on-exec duplicate of `fd` numbered `floor` or above, so that no
// descriptor the child receives can be overwritten by another dup2 before it
// has been installed.
UniqueFd dup_above(int fd, int floor, const std::string& program, std::string_view what)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (copy < 0)
        throw_spawn_error(program, what, errno);
    return UniqueFd(copy);
}

UniqueFd open_null(int flags, const std::string& program)
{
    int fd = ::open("/dev/null", flags | O_CLOEXEC);
    if (fd < 0)
        throw_spawn_error(program, "open /dev/null", errno);
    return UniqueFd(fd);
}

int pidfd_open(int pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Exit status 3 gives 3, death by SIGKILL (9) gives -9.
int decode_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return 0;
}

// The flag sits on the open file description. The two ends of a pipe have separate ones, so the
// child's end keeps its blocking mode.
void set_non_blocking(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void append_capped(std::string& to, const char* data, std::size_t n, std::optional<std::size_t> cap,
                   bool& truncated)
{
    // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and sets truncated. An exact fit does
    // not count as truncated. The text never passes the cap, so the subtraction cannot wrap.
    if (cap && to.size() + n > *cap) {
        to.append(data, *cap - to.size());
        truncated = true;
    } else {
        to.append(data, n);
    }
}

} // namespace

void ignore_sigpipe()
{
    ignore_sigpipe_once();
}

SpawnError::SpawnError(const std::string& message, std::error_code code)
    : std::runtime_error(message), code_(code)
{
}

std::vector<std::string> bash_lc(std::string_view command)
{
    return {"bash", "-lc", std::string(command)};
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) noexcept
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

ExecPlan plan_exec(const SpawnOptions& options)
{
    validate(options);
    ExecPlan plan;
    // The environment comes first because the program is searched for on the PATH the child will
    // have, not on ours.
    plan.env = child_environment(options.env);
    int lookup_error = 0;
    plan.executable = find_program(options.argv[0], plan.env, options.cwd, lookup_error);
    if (lookup_error != 0)
        throw_spawn_error(options.argv[0], "", lookup_error);
    return plan;
}

Process Process::adopt(int pid, std::string_view name)
{
    Process child;
    child.take_charge(pid, name);
    return child;
}

// Must be called while the child has not been reaped, so that the pid still names it when the
// pidfd is opened. If that fails the child is killed, not left running without an owner.
void Process::take_charge(int pid, std::string_view name)
{
    pid_ = pid;
    pidfd_.reset(pidfd_open(pid));
    if (!pidfd_) {
        // Saved at once, since the system calls of kill_and_reap may overwrite errno.
        int open_error = errno;
        kill_and_reap();
        pid_ = -1;
        throw_spawn_error(name, "pidfd_open", open_error);
    }
}

Process Process::spawn(const SpawnOptions& options)
{
    ExecPlan plan = plan_exec(options);
    ignore_sigpipe_once();
    const std::string& program = options.argv[0];
    std::vector<std::string>& env = plan.env;
    const std::string& executable = plan.executable;

    // Descriptors the child receives are first placed at `floor` or above,
    // past every number the child will use, then moved down by dup2.
    int floor = 3;
    // With 5 as the highest extra target, floor becomes 6 and everything the child will use lies
    // below it.
    for (const auto& [parent_fd, child_fd] : options.extra_fds)
        floor = std::max(floor, child_fd + 1);

    Process child;
    // These hold the child's ends in this process and close when spawn returns. Were a pipe's
    // write end to stay open here, reading that pipe would never reach end of file.
    std::array<UniqueFd, 3> stdio_sources;
    std::array<UniqueFd*, 3> parent_ends{&child.in_, &child.out_, &child.err_};
    const std::array<Stdio, 3> modes{options.in, options.out, options.err};
    for (int fd = 0; fd < 3; ++fd) {
        switch (modes[fd]) {
        case Stdio::Inherit:
        // Inherit needs no source, and stderr to stdout is arranged below, once stdout is in
        // place.
        case Stdio::ToStdout:
            break;
        case Stdio::Null:
            stdio_sources[fd] = open_null(fd == 0 ? O_RDONLY : O_WRONLY, program);
            break;
        case Stdio::File:
            // A duplicate is used, so the caller's descriptor stays open and stays the caller's.
            stdio_sources[fd] = dup_above(options.files[static_cast<std::size_t>(fd)], floor, program,
                                          "stream " + std::to_string(fd));
            break;
        case Stdio::Pipe: {
            PipePair pipe = make_pipe(program);
            if (fd == 0) {
                stdio_sources[fd] = std::move(pipe.read);
                *parent_ends[fd] = std::move(pipe.write);
            } else {
                stdio_sources[fd] = std::move(pipe.write);
                *parent_ends[fd] = std::move(pipe.read);
            }
            break;
        }
        }
        // Pipes and /dev/null take the lowest free numbers, which may be among the child's
        // targets. The duplicate is made before the assignment closes the low one.
        if (stdio_sources[fd] && stdio_sources[fd].get() < floor)
            stdio_sources[fd] = dup_above(stdio_sources[fd].get(), floor, program, "dup");
    }
    std::vector<UniqueFd> extra_sources;
    for (const auto& [parent_fd, child_fd] : options.extra_fds)
        extra_sources.push_back(
            dup_above(parent_fd, floor, program, "fd " + std::to_string(parent_fd)));

    FileActions actions(program);
    // Going upwards installs stdout before stderr, so dup2(1, 2) copies the child's final stdout.
    // Sources lie at floor or above and so never equal their target; each dup2 really copies and
    // leaves the target without close-on-exec.
    for (int fd = 0; fd < 3; ++fd) {
        if (stdio_sources[fd])
            actions.dup2(stdio_sources[fd].get(), fd);
        else if (modes[fd] == Stdio::ToStdout)
            actions.dup2(1, 2);
    }
    std::set<int> targets;
    for (std::size_t i = 0; i < extra_sources.size(); ++i) {
        actions.dup2(extra_sources[i].get(), options.extra_fds[i].second);
        targets.insert(options.extra_fds[i].second);
    }
    // Close-on-exec covers our own descriptors; these close whatever other
    // code in this process opened without it.
    for (int fd = 3; fd < floor; ++fd)
        if (targets.count(fd) == 0)
            actions.close(fd);
    // Takes the parked sources too, so it has to follow the last dup2.
    actions.close_from(floor);
    if (options.cwd)
        actions.chdir(options.cwd->c_str());

    SpawnAttributes attributes(program, options.new_session);

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    // posix_spawn's signature wants char* but does not modify the strings. The pointers lead into
    // options, and those of envp into env, so neither may change before the call returns.
    for (const auto& arg : options.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The search is already done, so the variant without PATH lookup is used. It returns the error
    // number instead of setting errno.
    int e = ::posix_spawn(&pid, executable.c_str(), actions.get(), attributes.get(), argv.data(),
                          envp.data());
    if (e != 0) {
        // A single code covers both chdir and exec: ENOENT may mean a missing directory or a
        // missing program. Checking the directory afterwards lets the message name the right one.
        if (options.cwd) {
            if (int cwd_error = check_cwd(*options.cwd))
                throw_spawn_error(program, "chdir " + options.cwd->string(), cwd_error);
        }
        throw_spawn_error(program, "", e);
    }
    child.take_charge(pid, program);
    return child;
}

// The source is left with pid -1, so its destructor kills nothing.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      returncode_(std::exchange(other.returncode_, std::nullopt))
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        // The child owned so far must be ended before its pid is overwritten, or nobody would reap
        // it.
        kill_and_reap();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
        in_ = std::move(other.in_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
        returncode_ = std::exchange(other.returncode_, std::nullopt);
    }
    return *this;
}

Process::~Process()
{
    kill_and_reap();
}

void Process::kill_and_reap() noexcept
{
    // Once a return code is recorded the pid may already belong to another process, so it is
    // neither signalled nor waited for.
    if (pid_ < 0 || returncode_)
        return;
    // The signal goes to the group, so helpers the child started in it end as well.
    kill_group(SIGKILL);
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            record_status(status);
            return;
        }
        if (r < 0 && errno == EINTR)
            continue;
        returncode_ = 0; // reaped elsewhere (see the header)
        return;
    }
}

void Process::record_status(int status) noexcept
{
    returncode_ = decode_status(status);
}

// Empty while the child runs, and also when there is no child. After the exit it gives the
// recorded code on each call.
std::optional<int> Process::poll()
{
    if (pid_ < 0 || returncode_)
        return returncode_;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            record_status(status);
            return returncode_;
        }
        // With WNOHANG, 0 means the child exists and has not ended.
        if (r == 0)
            return std::nullopt;
        if (errno == EINTR)
            continue;
        returncode_ = 0; // reaped elsewhere (see the header)
        return returncode_;
    }
}

int Process::wait()
{
    if (pid_ < 0)
        throw std::logic_error("wait: no child process");
    // A child can be reaped only once, so later calls answer from the record.
    if (returncode_)
        return *returncode_;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            record_status(status);
            return *returncode_;
        }
        if (r < 0 && errno == EINTR)
            continue;
        returncode_ = 0; // reaped elsewhere (see the header)
        return 0;
    }
}

std::optional<int> Process::wait_for(std::chrono::milliseconds timeout)
{
    if (pid_ < 0)
        throw std::logic_error("wait_for: no child process");
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Asked before the time is looked at, so a timeout of 0 still collects a child that has
        // already ended.
        if (auto rc = poll())
            return rc;
        // Rounding up turns the last 0.4 ms into 1 ms; rounding down would give 0 and report a
        // timeout too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        // A pidfd becomes readable when its process ends, so this sleeps until the exit or the
        // timeout. The cap of 1 << 30 ms, about 12 days, keeps the value within int, and a longer
        // wait just goes round again.
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    }
}

// The group is signalled even after the child has been reaped, because members may outlive it;
// finish_run uses this after the grace. If the group cannot be signalled, the child alone is
// tried, and only while it is not reaped.
void Process::kill_group(int sig) noexcept
{
    if (pid_ < 0)
        return;
    if (::kill(-pid_, sig) == 0)
        return;
    // The pidfd names exactly our child, so this cannot hit a reused pid.
    if (!returncode_ && pidfd_)
        ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0);
}

StartedRun start_run(const SpawnOptions& options, const RunLimits& limits)
{
    // Options are copied only when input has to be fed and stdin is not yet a pipe; given input
    // overrides the chosen stdin mode.
    const SpawnOptions* effective = &options;
    SpawnOptions with_stdin;
    if (limits.input && options.in != Stdio::Pipe) {
        with_stdin = options;
        with_stdin.in = Stdio::Pipe;
        effective = &with_stdin;
    }
    StartedRun started{Process::spawn(*effective), std::nullopt};
    // The clock starts once the child runs, so time spent between start_run and finish_run counts
    // against the timeout.
    if (limits.timeout)
        started.deadline = std::chrono::steady_clock::now() + *limits.timeout;
    return started;
}

RunResult run(const SpawnOptions& options, const RunLimits& limits)
{
    return finish_run(start_run(options, limits), limits);
}

namespace {

// Writes what the child's input pipe takes of `pending`; the pipe closes once
// all is written or the child stops reading (EPIPE: it simply gets no more).
void write_pending_input(UniqueFd& in, std::string_view& pending)
{
    // One call offers at most PIPE_READ_CHUNK: of 100000 bytes the first write takes up to 65536,
    // and the rest waits for the next poll.
    ssize_t n = ::write(in.get(), pending.data(), std::min(pending.size(), PIPE_READ_CHUNK));
    if (n > 0)
        pending.remove_prefix(static_cast<std::size_t>(n));
    // A full pipe or an interrupted call keeps the pipe open for another try.
    if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR))
        in.reset();
}

} // namespace

RunResult finish_run(StartedRun started, const RunLimits& limits)
{
    using clock = std::chrono::steady_clock;
    // Held locally, so an exception from poll or from a callback kills and reaps the child on the
    // way out.
    Process child = std::move(started.child);
    const std::optional<clock::time_point> deadline = started.deadline;

    RunResult result;
    struct Sink {
        UniqueFd fd;
        std::string* text;
        bool* truncated;
    };
    std::array<Sink, 2> sinks{Sink{child.take_stdout(), &result.out, &result.out_truncated},
                              Sink{child.take_stderr(), &result.err, &result.err_truncated}};
    UniqueFd in = child.take_stdin();
    std::string_view pending = limits.input ? std::string_view(*limits.input) : std::string_view();
    // With nothing to send, closing at once lets a child that reads its input see end of file
    // instead of waiting.
    if (in && pending.empty())
        in.reset();
    // poll promises room for some bytes, not for a whole chunk. A blocking write could hang here
    // while the child hangs on its full output pipe.
    for (auto* fd : {&in, &sinks[0].fd, &sinks[1].fd})
        if (*fd)
            set_non_blocking(fd->get());

    auto buffer = std::make_unique<char[]>(PIPE_READ_CHUNK);
    // True only when bytes arrived. End of file or a real error closes the sink, an empty pipe
    // leaves it open. Data given to on_stdout is neither kept in result.out nor capped. Past the
    // cap, reading goes on and drops the bytes, so the child does not stall.
    auto read_once = [&](Sink& sink) {
        ssize_t n = ::read(sink.fd.get(), buffer.get(), PIPE_READ_CHUNK);
        if (n > 0 && sink.text == &result.out && limits.on_stdout)
            limits.on_stdout(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
        else if (n > 0)
            append_capped(*sink.text, buffer.get(), static_cast<std::size_t>(n),
                          limits.max_output_bytes, *sink.truncated);
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            sink.fd.reset();
        return n > 0;
    };
    // -1 is poll's "no limit". Through the rounding up, 0 appears only when the deadline has been
    // reached.
    auto millis_left = [&]() -> int {
        if (!deadline)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
        return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    };

    // A yes stays recorded in result.stopped even if the question is later answered with no.
    auto stop_now = [&] {
        if (limits.stop_requested && limits.stop_requested())
            result.stopped = true;
        return result.stopped;
    };
    // With a stop question the waits are sliced so that it is asked often.
    auto slice = [&](int wait_ms) {
        // Without a deadline -1 becomes 50 ms; 300 becomes 50, and 20 stays 20.
        if (!limits.stop_requested)
            return wait_ms;
        return wait_ms < 0 ? STOP_POLL_MS : std::min(wait_ms, STOP_POLL_MS);
    };

    // Runs until the pipes close, not until the child exits: a descendant that still holds a write
    // end keeps it going until the deadline or a stop.
    while (in || sinks[0].fd || sinks[1].fd) {
        if (stop_now())
            break;
        int wait_ms = millis_left();
        if (wait_ms == 0) {
            result.timed_out = true;
            break;
        }
        wait_ms = slice(wait_ms);
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        // Only open descriptors enter the array, so positions shift between rounds and results are
        // matched by descriptor number below.
        if (in)
            fds[count++] = {in.get(), POLLOUT, 0};
        for (auto& sink : sinks)
            if (sink.fd)
                fds[count++] = {sink.fd.get(), POLLIN, 0};
        int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0 && errno != EINTR)
            throw std::system_error(errno, std::system_category(), "poll");
        // The slice ran out or a signal interrupted the wait; going round again asks for the stop
        // and the deadline.
        if (ready <= 0)
            continue;
        for (nfds_t i = 0; i < count; ++i) {
            // Any event counts, including a hang-up that was not asked for: the read then returns
            // 0 and closes the sink.
            if (fds[i].revents == 0)
                continue;
            if (in && fds[i].fd == in.get()) {
                write_pending_input(in, pending);
                continue;
            }
            for (auto& sink : sinks)
                if (sink.fd && fds[i].fd == sink.fd.get())
                    read_once(sink);
        }
    }

    // Closed pipes do not mean an exit, since a child can close its output and work on. The
    // remaining wait obeys the same deadline and stop question.
    if (!result.timed_out && !result.stopped) {
        if (limits.stop_requested) {
            for (;;) {
                if (auto rc = child.wait_for(std::chrono::milliseconds(slice(millis_left())))) {
                    result.returncode = *rc;
                    break;
                }
                if (stop_now())
                    break;
                if (millis_left() == 0) {
                    result.timed_out = true;
                    break;
                }
            }
        } else if (deadline) {
            if (auto rc = child.wait_for(std::chrono::milliseconds(millis_left())))
                result.returncode = *rc;
            else
                result.timed_out = true;
        } else {
            result.returncode = child.wait();
        }
    }
    if (result.timed_out || result.stopped) {
        // End of file on stdin may by itself make the child finish.
        in.reset();
        if (limits.kill_grace) {
            child.kill_group(SIGTERM);
            // The output goes on being read meanwhile: a child that writes
            // while it cleans up must not stall on a full pipe.
            const auto grace_end = clock::now() + *limits.kill_grace;
            while (!child.poll()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(grace_end - clock::now());
                if (left.count() <= 0)
                    break;
                std::array<pollfd, 3> fds{};
                nfds_t count = 0;
                // Always slot 0, so that the exit ends the sleep; the sinks are therefore looked
                // up from index 1.
                fds[count++] = {child.pidfd(), POLLIN, 0};
                for (auto& sink : sinks)
                    if (sink.fd)
                        fds[count++] = {sink.fd.get(), POLLIN, 0};
                if (::poll(fds.data(), count, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) <= 0)
                    continue;
                for (nfds_t i = 1; i < count; ++i)
                    for (auto& sink : sinks)
                        if (fds[i].revents != 0 && sink.fd && fds[i].fd == sink.fd.get())
                            read_once(sink);
            }
        }
        // Also after the grace: it ends what of the group outlived the child.
        child.kill_group(SIGKILL);
        // What the group wrote before it died is still in the pipes.
        for (auto& sink : sinks) {
            // A process outside the group may still hold the pipe and keep writing, so the drain
            // is bounded. Each read counts as a full chunk, which allows 1048576 / 65536 = 16
            // reads per stream; an empty pipe ends it sooner, as the descriptors do not block.
            std::size_t drained = 0;
            while (sink.fd && drained < MAX_PIPE_BUFFER && read_once(sink))
                drained += PIPE_READ_CHUNK;
        }
        // If the grace loop already reaped the child this returns the recorded code, such as -15
        // after SIGTERM; otherwise it waits for the kill to take effect.
        result.returncode = child.wait();
    }
    return result;
}

} // namespace quorv_ai_agent_vyn::common
