// The terminal manager on Linux: shells started on pseudo-terminals, the
// reader threads that drain them, and the end of sessions.
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session_detail.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/refusal.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/workspace_env.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;
namespace fs = std::filesystem;
using pty_detail::log;

namespace {

constexpr std::size_t PTY_READ_CHUNK = 4096;
constexpr int WAIT_INTERVAL_MS = 500;
// How long the exit mark waits for the status of a shell whose output ended.
constexpr int EXIT_STATUS_WAIT_MS = 1000;
constexpr auto COMMAND_DELAY = std::chrono::milliseconds(50);

// What a child that failed before running the shell reports on its pipe.
struct ChildFailure {
    int step; // 0: terminal set-up, 1: chdir, 2: exec
    int error;
};

[[noreturn]] void child_fail(int report_fd, int step)
{
    const ChildFailure failure{step, errno};
    [[maybe_unused]] ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
}

// The child between fork and exec: only system calls, everything prepared
// before the fork.
[[noreturn]] void exec_shell(int master, int slave, int report_fd, const char* cwd, const char* executable,
                             char* const* argv, char* const* envp, int max_fd)
{
    ::close(master);
    // A session of its own with the terminal as its controlling terminal and
    // standard streams.
    if (::login_tty(slave) != 0)
        child_fail(report_fd, 0);
    // This process ignores SIGPIPE; the shell starts with every signal at its
    // default action and none blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // No descriptor but the terminal reaches the shell.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < max_fd; ++fd)
            if (fd != report_fd)
                ::close(fd);
    }
    if (::chdir(cwd) != 0)
        child_fail(report_fd, 1);
    ::execve(executable, argv, envp);
    child_fail(report_fd, 2);
}

[[noreturn]] void throw_spawn(std::string_view step, int e)
{
    std::string message = "spawn bash: ";
    if (!step.empty())
        message += std::string(step) + ": ";
    message += std::system_category().message(e);
    throw common::SpawnError(message, std::error_code(e, std::system_category()));
}

void set_cloexec(int fd)
{
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// The session id of process `pid` from /proc, or -1.
int session_of(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return -1;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    int session = -1;
    rest >> state >> ppid >> pgrp >> session;
    return rest ? session : -1;
}

// SIGKILL to everything started from the terminal. With job control each
// job has a process group of its own inside the shell's session, so the
// shell's group alone would leave background jobs running: every process of
// the session is signalled. Called under the session's lock while the shell
// is not reaped, so its pid, which is also the session's id, cannot have
// been reused for another session.
void kill_session_locked(PtySession& s)
{
    if (!s.pid || *s.pid <= 0 || !s.proc_ || s.proc_->returncode())
        return;
    const int leader = *s.pid;
    if (::kill(-leader, SIGKILL) != 0 && errno != ESRCH)
        s.proc_->kill_group(SIGKILL);
    // A second pass catches a process forked while the first one ran.
    for (int pass = 0; pass < 2; ++pass) {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int pid = std::atoi(name.c_str());
            if (pid != leader && session_of(pid) == leader)
                ::kill(pid, SIGKILL);
        }
    }
}

bool is_directory(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_directory(path, ec);
}

std::string current_directory()
{
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    return ec ? std::string("/") : here.string();
}

// The working directory of a new shell: the first non-empty of the given
// one, WORKSPACE and the current directory, the current directory when that
// is not a directory, then resolved.
std::string shell_directory(const std::optional<std::string>& given)
{
    std::string dir = given.value_or("");
    if (dir.empty()) {
        const char* ws = std::getenv("WORKSPACE");
        dir = ws != nullptr ? ws : "";
    }
    if (dir.empty())
        dir = current_directory();
    if (!is_directory(dir))
        dir = current_directory();
    try {
        return resolve_nonstrict(dir).string();
    } catch (const std::exception&) {
        return dir;
    }
}

int clamp_size(std::int64_t value, int fallback, int low, int high)
{
    const std::int64_t v = value == 0 ? fallback : value;
    return static_cast<int>(std::max<std::int64_t>(std::min<std::int64_t>(v, high), low));
}

} // namespace

void set_winsize(int fd, int rows, int cols)
{
    const winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    if (::ioctl(fd, TIOCSWINSZ, &size) != 0)
        throw std::system_error(errno, std::system_category());
}

namespace pty_detail {

void name_this_thread(std::string_view prefix, std::string_view id)
{
    const std::string name = (std::string(prefix) + std::string(id)).substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

} // namespace pty_detail

PtySessionManager::~PtySessionManager()
{
    shutdown();
    if (gc_thread_.joinable())
        gc_thread_.join();
    std::unique_lock guard(threads_->mutex);
    threads_->ended.wait(guard, [this] { return threads_->live == 0; });
}

void PtySessionManager::start_thread(std::string name, std::function<void()> body)
{
    const std::shared_ptr<Threads> threads = threads_;
    {
        std::lock_guard guard(threads->mutex);
        ++threads->live;
    }
    try {
        std::thread([threads, name = std::move(name), body = std::move(body)]() mutable {
            pty_detail::name_this_thread(name);
            {
                // Everything the body holds (a session and with it perhaps
                // the last handle of a shell) goes before the count drops.
                auto run = std::move(body);
                try {
                    run();
                } catch (const std::exception& e) {
                    log().debug("pty thread {} failed: {}", name, e.what());
                }
            }
            std::lock_guard guard(threads->mutex);
            --threads->live;
            threads->ended.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard guard(threads->mutex);
        --threads->live;
        threads->ended.notify_all();
        throw;
    }
}

json::object PtySessionManager::start(const StartOptions& options)
{
    ensure_gc();
    gc_exited();

    const int cols = clamp_size(options.cols, DEFAULT_COLS, 20, 500);
    const int rows = clamp_size(options.rows, DEFAULT_ROWS, 5, 200);
    std::map<std::string, std::string> env =
        options.env && !options.env->empty() ? *options.env : load_env();
    if (auto term = env.find("TERM"); term == env.end() || term->second.empty())
        env["TERM"] = "xterm-256color";
    const std::string cwd = shell_directory(options.cwd);
    std::shared_ptr<const WorkspaceLookup> lookup;
    {
        std::lock_guard guard(slots_lock_);
        lookup = lookup_;
    }
    const std::string owner = resolve_workspace_id(options.workspace_id, cwd, lookup ? *lookup : WorkspaceLookup{});

    auto s = std::make_shared<PtySession>();
    {
        std::lock_guard guard(lock_);
        if (sessions_.size() >= MAX_SESSIONS)
            return refusal("terminal session limit reached (" + std::to_string(MAX_SESSIONS) + ")");
        std::string id;
        do {
            id = new_session_id();
        } while (std::any_of(sessions_.begin(), sessions_.end(), [&](const auto& o) { return o->session_id == id; }));
        const std::string title = common::strip(options.title);
        s->session_id = id;
        s->title = title.empty() ? default_title(id) : title;
        s->cols = cols;
        s->rows = rows;
        s->created_at = s->last_activity = now();
        s->workspace_id = owner;
        s->cwd = cwd;
        sessions_.push_back(s);
    }
    const std::string& id = s->session_id;

    std::vector<std::string> argv = {"bash", "-l"};
    try {
        if (auto env_sh = resolve_env_sh(cwd))
            argv = {"bash", "-lc",
                    "source " + common::shlex_quote(env_sh->string()) + " 2>/dev/null || true; exec bash -l"};
    } catch (const std::exception&) {
        // An environment file that cannot be examined is not sourced.
    }
    try {
        const int master = spawn_shell(s, argv, env);
        // The reader owns the descriptor from here on, even if the session is
        // killed before the thread first runs.
        start_thread("vyn-pty-" + id, [this, s, master] { reader_loop(s, master); });
    } catch (const std::exception& e) {
        return refuse_spawn(s, e.what());
    }

    std::optional<std::string> token;
    if (!common::strip_view(options.command).empty() || !common::strip_view(options.then_command).empty())
        token = new_exit_token();
    {
        std::lock_guard guard(s->lock_);
        s->exit_token = token;
        s->exit_waiting = token.has_value();
    }
    deferred_start_command(id, options.command, options.then_command, token);
    notify(id, "created");

    int pid = 0;
    {
        std::lock_guard guard(s->lock_);
        pid = s->pid.value_or(0);
    }
    return json::object{{"ok", true}, {"session_id", id}, {"pid", pid}, {"cols", cols},
                        {"rows", rows}, {"title", s->title}, {"running", true}};
}

int PtySessionManager::spawn_shell(const PtySessionPtr& s, const std::vector<std::string>& argv,
                                    const std::map<std::string, std::string>& env)
{
    const common::ExecPlan plan = common::plan_exec(
        {.argv = argv, .cwd = fs::path(s->cwd), .env = {.base = common::EnvBase::Empty, .set = env}});
    std::vector<char*> child_argv;
    for (const auto& a : argv)
        child_argv.push_back(const_cast<char*>(a.c_str()));
    child_argv.push_back(nullptr);
    std::vector<std::string> env_block = plan.env;
    std::vector<char*> child_env;
    for (auto& e : env_block)
        child_env.push_back(e.data());
    child_env.push_back(nullptr);
    const int max_fd = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20));

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw_spawn("pipe", errno);
    common::UniqueFd report_read(report[0]);
    common::UniqueFd report_write(report[1]);
    int master_fd = -1;
    int slave_fd = -1;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0)
        throw_spawn("openpty", errno);
    common::UniqueFd master(master_fd);
    common::UniqueFd slave(slave_fd);
    set_cloexec(master.get());
    set_cloexec(slave.get());
    ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
    try {
        set_winsize(slave.get(), s->rows, s->cols);
    } catch (const std::system_error&) {
        // The terminal keeps the size it was made with.
    }

    const pid_t pid = ::fork();
    if (pid < 0)
        throw_spawn("fork", errno);
    if (pid == 0)
        exec_shell(master.get(), slave.get(), report_write.get(), s->cwd.c_str(), plan.executable.c_str(),
                   child_argv.data(), child_env.data(), max_fd);
    slave.reset();
    report_write.reset();
    common::Process shell = common::Process::adopt(pid, "bash");

    ChildFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        shell.wait();
        throw_spawn(failure.step == 0 ? "login_tty" : failure.step == 1 ? "chdir " + s->cwd : "", failure.error);
    }
    std::lock_guard guard(s->lock_);
    s->pid = shell.pid();
    s->proc_ = std::move(shell);
    s->master_fd_ = master.release();
    return s->master_fd_;
}

json::object PtySessionManager::refuse_spawn(const PtySessionPtr& s, const std::string& reason)
{
    common::UniqueFd master;
    std::optional<common::Process> shell;
    {
        std::lock_guard guard(s->lock_);
        master.reset(std::exchange(s->master_fd_, -1));
        shell = std::move(s->proc_);
        s->proc_.reset();
        s->running = false;
    }
    shell.reset(); // kills and reaps a shell that started
    {
        std::lock_guard guard(lock_);
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
    }
    return refusal("failed to spawn shell: " + reason);
}

void PtySessionManager::deferred_start_command(const std::string& session_id, const std::string& command,
                                               const std::string& then_command,
                                               const std::optional<std::string>& token)
{
    std::optional<std::string> text = start_command_text(command, token);
    std::optional<std::string> then_text;
    if (!common::strip_view(then_command).empty())
        then_text = start_command_text(then_command, token);
    if (!text && !then_text)
        return;
    try {
        start_thread("vyn-pty-cmd-" + session_id, [this, session_id, text = std::move(text),
                                                   then_text = std::move(then_text)] {
            // No wait for a prompt: the bytes queue in the terminal until the
            // shell reads them, and what follows the first line waits there
            // until the program that line starts reads it.
            std::this_thread::sleep_for(COMMAND_DELAY);
            if (text && !write_bytes(session_id, *text).at("ok").as_bool())
                return;
            if (then_text)
                (void)write_bytes(session_id, *then_text);
        });
    } catch (const std::exception& e) {
        log().debug("pty start command for {} not typed: {}", session_id, e.what());
    }
}

bool PtySessionManager::append_ring(PtySession& s, std::string_view chunk)
{
    bool wake = false;
    {
        std::lock_guard guard(s.lock_);
        if (!s.running)
            return false; // output after the exit mark is not kept
        const bool hint = pty_detail::note_marker_hint_locked(s, chunk);
        s.ring_.append(chunk);
        ++s.seq;
        ++s.changes_;
        if (hint)
            ++s.marker_changes_;
        s.last_activity = now();
        wake = s.output_waiters_ > 0 || (hint && s.marker_waiters_ > 0);
    }
    // Outside the lock, so a woken read need not wait for it; a read that
    // starts waiting meanwhile sees the count already moved.
    if (wake)
        s.changed_.notify_all();
    return true;
}

void PtySessionManager::reader_loop(const PtySessionPtr& s, int fd)
{
    // The reader owns the descriptor: it alone closes it, after the exit
    // mark has taken it out of the record.
    common::UniqueFd master(fd);
    int pidfd = -1;
    {
        std::lock_guard guard(s->lock_);
        pidfd = s->proc_ ? s->proc_->pidfd() : -1;
    }
    bool output_ended = true;
    std::array<char, PTY_READ_CHUNK> buffer{};
    try {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, WAIT_INTERVAL_MS);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (ready == 0) {
                bool stopped = false;
                {
                    std::lock_guard guard(s->lock_);
                    stopped = !s->running; // killed or dismissed meanwhile
                }
                // A shell that ended while a process it started keeps the
                // terminal open sends no end of file.
                if (stopped || (pidfd >= 0 && readable(pidfd, 0))) {
                    output_ended = false;
                    break;
                }
                continue;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                break;
            const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
            if (!append_ring(*s, chunk)) {
                output_ended = false;
                break;
            }
            notify(s->session_id, "output", chunk);
        }
    } catch (const std::exception& e) {
        log().debug("pty reader {} failed: {}", s->session_id, e.what());
    }
    if (output_ended && pidfd >= 0) {
        bool running = false;
        {
            std::lock_guard guard(s->lock_);
            running = s->running;
        }
        // The terminal hangs up a moment before the shell's status is ready;
        // waiting for it records the real status instead of 0.
        if (running)
            readable(pidfd, EXIT_STATUS_WAIT_MS);
    }
    mark_exited(s, true);
    master.reset();
    reap_after_exit(s);
}

bool PtySessionManager::mark_exited_locked(PtySession& s)
{
    if (!s.running && s.exit_code)
        return false;
    s.running = false;
    std::optional<int> status;
    if (s.proc_)
        status = s.proc_->poll();
    if (!s.exit_code)
        s.exit_code = status.value_or(0);
    s.last_activity = now();
    s.master_fd_ = -1; // its reader closes it
    ++s.changes_;
    s.changed_.notify_all();
    return true;
}

void PtySessionManager::mark_exited(const PtySessionPtr& s, bool notify_exit)
{
    bool marked = false;
    std::string workspace_id;
    {
        std::lock_guard guard(s->lock_);
        marked = mark_exited_locked(*s);
        workspace_id = s->workspace_id;
    }
    if (marked && notify_exit)
        notify(s->session_id, "exited", std::nullopt, workspace_id);
}

// Collects the shell's status once it has ended. A shell that outlives its
// terminal is waited for while its session is listed; once the session is
// dismissed it is ended, so no shell of a removed session lives on.
void PtySessionManager::reap_after_exit(const PtySessionPtr& s)
{
    for (;;) {
        const bool listed = get(s->session_id) == s;
        int pidfd = -1;
        {
            std::lock_guard guard(s->lock_);
            if (!s->proc_ || s->proc_->poll())
                return;
            if (!listed)
                kill_session_locked(*s);
            pidfd = s->proc_->pidfd();
        }
        readable(pidfd, WAIT_INTERVAL_MS);
    }
}

json::object PtySessionManager::kill(std::string_view session_id, bool dismiss_after)
{
    const PtySessionPtr s = get(session_id);
    if (!s)
        return refusal("unknown session_id: " + std::string(session_id));
    bool marked = false;
    std::string workspace_id;
    {
        // Signal and mark in one hold of the lock: the shell cannot be
        // reaped in between (its pid stays its own), and the reader cannot
        // mark the exit first, so -9 and the order "exited", "killed" hold.
        std::lock_guard guard(s->lock_);
        if (s->running) {
            s->exit_code = -9;
            kill_session_locked(*s);
            marked = mark_exited_locked(*s);
        }
        workspace_id = s->workspace_id;
    }
    if (dismiss_after)
        return dismiss(session_id);
    if (marked)
        notify(s->session_id, "exited", std::nullopt, workspace_id);
    notify(s->session_id, "killed", std::nullopt, workspace_id);
    return json::object{{"ok", true}, {"session_id", std::string(session_id)}, {"dismissed", false}};
}

json::object PtySessionManager::dismiss(std::string_view session_id)
{
    const json::object answer{{"ok", true}, {"session_id", std::string(session_id)}, {"dismissed", true}};
    const PtySessionPtr s = get(session_id);
    if (!s) {
        notify(std::string(session_id), "dismissed");
        return answer;
    }
    std::string workspace_id;
    {
        std::lock_guard guard(s->lock_);
        workspace_id = s->workspace_id;
        if (s->running)
            kill_session_locked(*s);
        s->master_fd_ = -1; // its reader closes it
        s->running = false;
        if (!s->exit_code)
            s->exit_code = -9;
        ++s->changes_;
        s->changed_.notify_all();
    }
    {
        std::lock_guard guard(lock_);
        sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
    }
    notify(s->session_id, "dismissed", std::nullopt, workspace_id);
    return answer;
}

} // namespace quorv_ai_agent_vyn::mcp_os
