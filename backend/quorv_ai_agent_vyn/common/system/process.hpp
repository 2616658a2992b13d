// Child processes: the one way this program starts another program.
//
// Every child starts through `Process::spawn` (or `run`, or the async forms
// in async_process.hpp), never through a shell unless the caller asks for one
// with `bash_lc`. Children start in a session and process group of their own,
// so one signal to the group reaches everything they started, and they
// inherit only the descriptors the options name.
//
// Process-wide effects and assumptions:
// - The first spawn (or ignore_sigpipe) sets SIGPIPE to ignored for the
//   whole process (unless a handler is already installed), so that writing
//   to the stdin of a child that has gone away, or to a peer that has
//   closed, fails with EPIPE instead of killing this process.
//   Children start with every signal at its default disposition and none
//   blocked, whatever this process or the spawning thread has set.
// - This module reaps its own children by pid. Nothing else in the process
//   may reap children it did not start (no `waitpid(-1, ...)`, SIGCHLD not
//   set to SIG_IGN); a child reaped elsewhere reports return code 0.
// - Spawning reads this process's environment; it must not race with
//   `setenv`/`unsetenv` in another thread.
#pragma once

#include <csignal>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quorv_ai_agent_vyn::common {

/// Where one of the child's standard streams goes.
enum class Stdio {
    Inherit,  ///< this process's own descriptor of the same number
    Null,     ///< /dev/null
    Pipe,     ///< a pipe whose other end the Process holds
    ToStdout, ///< stderr only: the same file as the child's stdout (2>&1)
    File,     ///< a duplicate of a descriptor the caller opened (SpawnOptions::files)
};

/// `Yes`: the child leads a new session (no controlling terminal) and process
/// group. `No`: it stays in this process's session but still leads a process
/// group of its own, so `kill_group` never reaches this process.
enum class NewSession { Yes, No };

/// What the child's environment starts from before `set` and `unset` apply.
enum class EnvBase { Inherit, Empty };

/// The child's environment: this process's environment (or nothing) with the
/// variables in `set` added or replaced and those in `unset` removed. A
/// complete replacement is `{.base = EnvBase::Empty, .set = {...}}`.
struct Environment {
    EnvBase base = EnvBase::Inherit;
    std::map<std::string, std::string> set;
    std::vector<std::string> unset;
};

struct SpawnOptions {
    /// argv[0] names the program: used as a path if it contains '/'
    /// (relative to `cwd` when given), otherwise looked up on the PATH of the
    /// child's environment (default "/bin:/usr/bin" when it has none).
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    Environment env;
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Pipe;
    Stdio err = Stdio::Pipe;
    NewSession new_session = NewSession::Yes;
    /// For a stream set to Stdio::File: the descriptor of this process, by
    /// stream number (stdin, stdout, stderr), whose open file the child's
    /// stream shares (a log opened for appending, say). The caller keeps and
    /// closes its own descriptor.
    std::array<int, 3> files{-1, -1, -1};
    /// Further descriptors the child inherits: {this process's fd, the fd
    /// number in the child}. Child numbers are 3 or more and distinct. The
    /// parent keeps its own descriptors open.
    std::vector<std::pair<int, int>> extra_fds;
};

/// What `Process::spawn` hands to exec for `options`: the program file, found
/// as `SpawnOptions::argv` describes, and the child's whole environment as
/// "NAME=value" entries. For callers that must start a child another way
/// (on a pseudo-terminal) but want the same look-up, checks and errors.
struct ExecPlan {
    std::string executable;
    std::vector<std::string> env;
};

/// Throws what `Process::spawn` throws for a program it cannot find
/// (SpawnError "spawn bash: No such file or directory") or for malformed
/// options; stdio and extra_fds are not consulted.
[[nodiscard]] ExecPlan plan_exec(const SpawnOptions& options);

/// {"bash", "-lc", command}: for callers that want a login shell to
/// interpret `command`.
std::vector<std::string> bash_lc(std::string_view command);

/// Sets SIGPIPE to ignored for the whole process, once, as the first spawn
/// does: for writers that cannot pass MSG_NOSIGNAL (sendfile, splice).
void ignore_sigpipe();

/// A child could not be started. The message names the program and the
/// cause ("spawn rg: No such file or directory", "spawn rg: chdir /x: Not a
/// directory"); `code()` holds the errno.
class SpawnError : public std::runtime_error {
public:
    SpawnError(const std::string& message, std::error_code code);
    [[nodiscard]] const std::error_code& code() const noexcept { return code_; }

private:
    std::error_code code_;
};

/// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Gives up ownership; the caller closes the descriptor.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

/// One child process. A return code is the exit status, or -N when signal N
/// ended the child.
///
/// The destructor of a Process whose child has not been reaped sends SIGKILL
/// to the child's process group and waits for the child, so no Process ever
/// leaves a zombie behind. Call `wait()` (or kill and wait) first where
/// blocking in the destructor would hurt.
///
/// Not thread-safe: one owner at a time. Different Process objects may be
/// used from different threads.
class Process {
public:
    /// An empty Process (no child), e.g. as a target for assignment.
    Process() noexcept = default;

    /// Starts a child. Throws SpawnError when it cannot be started (program
    /// missing or not executable, bad cwd, descriptor limits) and
    /// std::invalid_argument for malformed options (empty argv, NUL bytes,
    /// ToStdout on a stream other than err, File without a descriptor,
    /// reserved or repeated extra fds).
    [[nodiscard]] static Process spawn(const SpawnOptions& options);

    /// Takes charge of `pid`, a child this process started another way (a
    /// fork onto a pseudo-terminal), as if `spawn` had started it: it leads
    /// its own process group and is reaped by this Process. If its pidfd
    /// cannot be opened the child is killed and reaped, and SpawnError
    /// ("spawn <name>: pidfd_open: ...") is thrown.
    [[nodiscard]] static Process adopt(int pid, std::string_view name);

    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    /// The child's pid, which is also its process group id; -1 when empty.
    [[nodiscard]] int pid() const noexcept { return pid_; }
    /// A pidfd for the child (readable once it has exited); owned by the
    /// Process and valid for its lifetime.
    [[nodiscard]] int pidfd() const noexcept { return pidfd_.get(); }

    /// This side of the pipes opened for Stdio::Pipe; -1 for other streams
    /// or once taken. The descriptors are blocking and close-on-exec.
    [[nodiscard]] int stdin_fd() const noexcept { return in_.get(); }
    [[nodiscard]] int stdout_fd() const noexcept { return out_.get(); }
    [[nodiscard]] int stderr_fd() const noexcept { return err_.get(); }
    [[nodiscard]] UniqueFd take_stdin() noexcept { return std::move(in_); }
    [[nodiscard]] UniqueFd take_stdout() noexcept { return std::move(out_); }
    [[nodiscard]] UniqueFd take_stderr() noexcept { return std::move(err_); }
    /// Closes our end of the child's stdin so that it reads end of file.
    void close_stdin() noexcept { in_.reset(); }

    /// The return code once the child has been reaped.
    [[nodiscard]] std::optional<int> returncode() const noexcept { return returncode_; }
    /// Reaps the child if it has exited; never blocks.
    std::optional<int> poll();
    /// Blocks until the child exits and returns its return code.
    int wait();
    /// Waits up to `timeout`; empty if the child is still running.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    /// Sends `sig` to the child's process group, which reaches the
    /// grandchildren that stayed in it; signals the child alone when the
    /// group is gone. After the child has been reaped this only reaches
    /// group members still alive (with the usual caveat that a group id
    /// whose last member died may in time be reused).
    void kill_group(int sig = SIGKILL) noexcept;

private:
    /// Holds `pid` with its pidfd; kills and reaps it when that fails.
    void take_charge(int pid, std::string_view name);
    void kill_and_reap() noexcept;
    void record_status(int status) noexcept;

    int pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd in_;
    UniqueFd out_;
    UniqueFd err_;
    std::optional<int> returncode_;
};

struct RunLimits {
    /// Written to the child's stdin, which is then closed; implies
    /// `in = Stdio::Pipe`. A child that stops reading only ends the writing.
    std::optional<std::string> input;
    /// On expiry the child's whole process group is killed with SIGKILL
    /// (after `kill_grace`, when that is set).
    std::optional<std::chrono::milliseconds> timeout;
    /// When set, a time-out or stop first sends SIGTERM to the child's
    /// group, so that it can clean up (remove its lock files), and waits up
    /// to this long for the child to exit, still reading its output; then
    /// the group gets SIGKILL, which ends whatever of it is left.
    std::optional<std::chrono::milliseconds> kill_grace;
    /// Bytes kept of each of stdout and stderr; the rest is read and dropped
    /// so the child never blocks on a full pipe.
    std::optional<std::size_t> max_output_bytes;
    /// When set, stdout is handed over chunk by chunk as it arrives instead
    /// of being kept in `out`, so a caller that reduces the output as it
    /// reads never holds all of it. An exception from it kills the child's
    /// group, reaps the child and propagates from `run`.
    std::function<void(std::string_view)> on_stdout;
    /// When set, asked about every 50 ms while the child runs; true ends the
    /// run as a time-out does (group killed, output kept, child reaped), with
    /// `stopped` set instead of `timed_out`. Called on the running thread.
    std::function<bool()> stop_requested;
};

struct RunResult {
    int returncode = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool stopped = false;
    bool out_truncated = false;
    bool err_truncated = false;
};

/// A child `start_run` has started, for `finish_run` to read and reap. Its
/// time limit counts from the start. Destroying it unfinished kills the
/// child's group and reaps it (as Process does).
struct StartedRun {
    Process child;
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

/// The first half of `run`: starts the child (stdin piped when `limits`
/// holds input) and its time limit. Throws as Process::spawn. The child
/// runs meanwhile; a child that writes more than its pipes hold waits for
/// `finish_run`.
[[nodiscard]] StartedRun start_run(const SpawnOptions& options, const RunLimits& limits = {});

/// The rest of `run` for a child `start_run` started with the same limits.
RunResult finish_run(StartedRun started, const RunLimits& limits = {});

/// Runs a child to completion with its output captured and a timeout that
/// kills: feeds `input`, reads stdout and stderr (those set to Stdio::Pipe)
/// concurrently, and waits until both reach end of file and the child has
/// exited. On timeout it ends the
/// group (SIGKILL, or SIGTERM and SIGKILL after `kill_grace`), keeps what
/// was already written, reaps the child and returns with `timed_out` set. Blocks the calling thread; meant for worker threads.
/// A grandchild that keeps the pipes open keeps `run` waiting until it closes
/// them or the timeout fires.
RunResult run(const SpawnOptions& options, const RunLimits& limits = {});

} // namespace quorv_ai_agent_vyn::common
