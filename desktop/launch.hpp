// Starting the backend for the desktop shell: its two log files, the version
// lock against the bundle's VERSION file, the backend's command line,
// environment and output, the wait until it answers on its port, and its end
// when the desktop exits.
//
// Free of GTK, so that the whole contract can be tested without a display.
// Everything here runs on the desktop's main thread, except `append_crash_log`
// (any thread: each call opens, writes and closes the file) and
// `SidecarChild`, whose handle may be taken out from another thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace plimo::desktop {

/// The desktop's own release, compared with the bundle's VERSION file.
inline constexpr std::string_view APP_VERSION = PLIMO_VERSION;
/// Exit status of the version refusal.
inline constexpr int VERSION_REFUSAL_EXIT = 73;
inline constexpr std::string_view LOOPBACK_HOST = "127.0.0.1";
/// How long the backend has to answer its first probe.
inline constexpr std::chrono::milliseconds READY_LIMIT{60'000};
/// How long the backend has for its own stop steps after SIGTERM.
inline constexpr std::chrono::milliseconds STOP_GRACE{5'000};
inline constexpr std::size_t LOG_TAIL_LINES = 40;
inline constexpr std::string_view NO_SIDECAR_LOG = "(no sidecar log)";
inline constexpr std::string_view CRASH_LOG_NAME = "plimo_crash.log";
inline constexpr std::string_view SIDECAR_LOG_NAME = "plimo_sidecar.log";
/// The http form of the origin the window's embedded pages are served from.
inline constexpr std::string_view PAGE_ORIGIN = "http://plimo.localhost";

// --- Logs -------------------------------------------------------------------

/// LOCALAPPDATA joined with "plimo", else TEMP joined with "plimo", else
/// nothing. A variable set to "" counts as set (a relative "plimo").
[[nodiscard]] std::optional<std::filesystem::path> log_dir();
/// `plimo_crash.log` / `plimo_sidecar.log` in `log_dir()`, or nothing.
[[nodiscard]] std::optional<std::filesystem::path> crash_log_path();
[[nodiscard]] std::optional<std::filesystem::path> sidecar_log_path();

/// Appends `bytes` (whole lines ending in "\n") to the backend log, the
/// desktop's normal log: the launch's routine lines go there, before and
/// among the backend's own output. Best effort, as `append_crash_log`.
void append_sidecar_log(std::string_view bytes) noexcept;

/// Appends `bytes` (whole lines ending in "\n") to the crash log, which
/// holds failures only (panics, a failed start, a backend that ended); best
/// effort, every failure ignored, nothing without a log folder. The folder
/// is made 0700 and used only when it belongs to this user and is not a
/// link; the file is opened 0600 without following a link. Safe from any
/// thread, and from a fatal-signal handler: it builds the path on the stack
/// and uses system calls only.
void append_crash_log(std::string_view bytes) noexcept;

/// Opens `name` in the log folder for appending under the same rules;
/// -1 when there is no folder or it cannot be used. The caller closes it.
[[nodiscard]] int open_log_file(std::string_view name) noexcept;

/// The last `LOG_TAIL_LINES` lines of `text` joined with "\n" (a CR before
/// a line feed belongs to the separator; no empty line after a final "\n").
[[nodiscard]] std::string log_tail(std::string_view text);

/// `log_tail` of `plimo_sidecar.log`, or "(no sidecar log)" without a log
/// folder or when the file cannot be read as UTF-8 text. A long log is read
/// from its last few MiB only.
[[nodiscard]] std::string sidecar_log_tail();

// --- Backend program and version lock ----------------------------------------

/// The folder of the running desktop program, which on Linux is also its
/// resource folder (the bundle keeps `vyn-backend` and `VERSION` there).
/// Empty when /proc/self/exe cannot be read.
[[nodiscard]] std::filesystem::path program_dir();

/// The backend program: the first regular file of `vyn-backend`,
/// `vyn-backend.exe`, `sidecar/vyn`, `sidecar/vyn.exe` (the resource folder,
/// then the program's folder), `vyn`, `vyn.exe` (the program's folder);
/// `<program_dir>/vyn-backend` when none exists. Never fails.
[[nodiscard]] std::filesystem::path find_sidecar(const std::filesystem::path& program_dir);

/// Why the backend at `backend` must not be started with this desktop: the
/// detail of the refusal line ("sidecar/VERSION missing (old sidecar?)",
/// "app=0.4.1 sidecar=0.4.2"), or nothing when the lock passes (VERSION
/// blank, equal after trimming, or not UTF-8 text).
[[nodiscard]] std::optional<std::string> version_refusal(const std::filesystem::path& backend,
                                                         std::string_view app_version = APP_VERSION);

/// The line written to standard error on a refusal (ends in "\n").
[[nodiscard]] std::string refusal_line(std::string_view detail);

// --- Launch -------------------------------------------------------------------

/// The backend child from its start until the exit path takes it. Its mutex
/// is held only to place, reap or take the handle, never across a wait.
class SidecarChild {
public:
    void place(quorv_ai_agent_vyn::common::Process child);
    /// Takes the handle out, leaving this empty.
    [[nodiscard]] std::optional<quorv_ai_agent_vyn::common::Process> take();
    [[nodiscard]] bool holds_child() const;
    /// The child's pidfd, readable once it has ended; -1 when empty. Valid
    /// until the handle is taken out.
    [[nodiscard]] int pidfd() const;
    /// Reaps the child when it has ended, so that no zombie stays behind
    /// while the window is open, and returns its return code (negative: the
    /// signal that ended it); nothing while it runs or when empty. Never
    /// blocks. The handle stays, so that the exit path still ends what the
    /// backend left running in its process group.
    [[nodiscard]] std::optional<int> reap_if_ended();

private:
    mutable std::mutex mutex_;
    std::optional<quorv_ai_agent_vyn::common::Process> child_;
};

struct LaunchOptions {
    /// The running program's folder (and resource folder); empty means
    /// `program_dir()`.
    std::filesystem::path program_dir;
    /// Tests shorten it; the program keeps the default.
    std::chrono::milliseconds ready_limit = READY_LIMIT;
};

struct LaunchedBackend {
    int port = 0;
    int pid = -1;
    /// "http://127.0.0.1:<port>", no trailing slash.
    std::string base_url;
    /// The child's pidfd, readable once it has ended (-1: not known); owned
    /// by the SidecarChild.
    int pidfd = -1;
    /// The secret every request of the page carries (one per start).
    std::string launch_token;
    /// One line for the window to run before the page's own scripts:
    /// `window.__VYN_BACKEND__ = "<base>"; window.__VYN_UI_ORIGIN__ =
    /// "<origin>"; window.__PLIMO_LAUNCH_TOKEN__ = "<token>";`
    std::string init_script;
};

/// The backend could not be started, or did not answer in time. `what()` is
/// the text the setup step reports ("failed to start vyn backend sidecar:
/// ...", or "vyn backend did not become ready in time; sidecar log tail:\n"
/// + the tail). A child that did start stays in the SidecarChild.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Starts the backend without waiting for it, in this order: the version
/// lock (a refusal writes `refusal_line` to standard error and ends the
/// process with VERSION_REFUSAL_EXIT, before anything starts); a free
/// loopback port; `vyn-backend serve --host 127.0.0.1 --port <port>` in a
/// process group of its own with the null device as standard input and both
/// output streams appended to `plimo_sidecar.log` (or the null device). The
/// address, token and page script are known from here on. Lifecycle lines
/// go to the backend log.
///
/// Throws LaunchError when the program cannot be started. A port that
/// cannot be bound throws std::runtime_error ("bind ephemeral: ..."): a
/// programming-error stop that the caller lets reach its crash hook.
[[nodiscard]] LaunchedBackend start_backend(SidecarChild& sidecar, const LaunchOptions& options = {});

/// Blocks until the started backend answers the readiness probe (which
/// counts only once the listening socket on the port is the child's own),
/// then writes "plimo: sidecar ready" to the backend log. Throws
/// LaunchError ("vyn backend did not become ready in time; sidecar log
/// tail:\n" + the tail, also written to the crash log) after
/// `options.ready_limit`, and at once when the backend ends first ("vyn
/// backend ended before it answered (exit status 1); sidecar log tail:\n" +
/// the tail, which holds its reason, such as another instance holding its
/// state folder; the child is left unreaped). Any thread.
void await_backend(const LaunchedBackend& launched, const LaunchOptions& options = {});

/// start_backend, then await_backend; each step's end goes to the start-up
/// trace.
[[nodiscard]] LaunchedBackend launch_backend(SidecarChild& sidecar, const LaunchOptions& options = {});

/// Appends "<step> <seconds on the monotonic clock>" to the file named by
/// PLIMO_STARTUP_TRACE, when that is set: the launch's steps as a benchmark
/// reads them. Best effort; any thread.
void trace_startup_step(std::string_view step) noexcept;

/// How a backend's return code reads in a log line: "exit status 3",
/// "killed by signal 9 (KILL)".
[[nodiscard]] std::string describe_backend_end(int returncode);

/// The exit path: takes the child out of `sidecar` (nothing to do when it
/// is empty), sends SIGTERM to its process group so that its stop steps run,
/// waits up to `grace` for it to exit, sends SIGKILL to the group (which ends
/// whatever of it is left) and reaps the child. Blocks up to `grace`.
void stop_backend(SidecarChild& sidecar, std::chrono::milliseconds grace = STOP_GRACE) noexcept;

} // namespace plimo::desktop
