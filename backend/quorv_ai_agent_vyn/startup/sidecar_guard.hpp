// Guards of the backend process: the bundle version check, the watch on the
// desktop parent, and the single-instance lock on the state directory.
//
// The instance lock is two things: an advisory kernel lock (flock) on the
// state directory, held from acquisition until release or the death of the
// process, which decides who owns the state; and the record "plimo.lock" in
// that directory (pid, parent, host, port, started_at), which tells others
// who the owner is. The kernel drops the lock when its owner dies, so a
// record left behind by a killed backend is recognised as stale without
// trusting its pid.
//
// Logs through "quorv_ai_agent_vyn.sidecar_guard".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::sidecar_guard {

inline constexpr int VERSION_MISMATCH_EXIT_CODE = 73;
inline constexpr double PARENT_POLL_INTERVAL_SECONDS = 0.5;

/// A request to end the process with `status` through the orderly path:
/// thrown, it unwinds to `main`, which returns the status.
class ExitRequest {
public:
    explicit ExitRequest(int status) noexcept : status_(status) {}
    [[nodiscard]] int status() const noexcept { return status_; }

private:
    int status_;
};

// --- Bundle version ----------------------------------------------------------

/// The stripped text of the first regular file "VERSION" beside the
/// executable (links resolved) or one directory up; "" when there is none or
/// the first one found cannot be read. Throws for text that is not UTF-8.
[[nodiscard]] std::string bundled_version();

/// Empty when the check does not apply (either version blank) or the
/// versions agree; otherwise "app=<app_version> sidecar=<file version>".
[[nodiscard]] std::optional<std::string> verify_bundle_version(std::string_view app_version);

/// Logs "refusing to start: bundled app/sidecar version mismatch (...)" and
/// throws ExitRequest(73) on a mismatch; returns otherwise.
void exit_on_version_mismatch(std::string_view app_version);

// --- Processes ---------------------------------------------------------------

/// True when a process with this id exists (signal 0 succeeds or is refused
/// for lack of permission); false for ids <= 0 or ESRCH. Throws
/// std::system_error for other failures and std::out_of_range for ids no
/// process can have.
[[nodiscard]] bool pid_alive(std::int64_t pid);

/// Sends SIGTERM to `pid`; false for ids <= 0 and for every OS failure.
bool kill_pid(std::int64_t pid) noexcept;

/// True when `pid` runs a vyn-backend (an executable of that name, or this
/// very program) and belongs to this user. Checked before a pid read from a
/// file is ever signalled.
[[nodiscard]] bool is_own_backend(std::int64_t pid);

// --- Parent watch ------------------------------------------------------------

/// For `pid` > 0 starts the background thread "plimo-parent-guard", which
/// waits for that process to end (through a pidfd, so a reused pid cannot
/// hide the end; by polling every PARENT_POLL_INTERVAL_SECONDS where pidfds
/// are unavailable), then logs the loss, releases this process's instance
/// lock and ends the process at once with status 0. Does nothing for
/// `pid` <= 0.
void start_parent_guard(std::int64_t pid);

// --- Instance lock -----------------------------------------------------------

/// Another live backend owns the state directory. The message is the one
/// shown to the user.
class InstanceLockRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// state_dir()/plimo.lock; creates nothing.
[[nodiscard]] std::filesystem::path instance_lock_path();

struct LockRequest {
    std::string host;
    std::int64_t port = 0;
    /// The owner to record; this process when absent or 0.
    std::optional<std::int64_t> pid;
};

/// Takes the instance lock and writes the record (mode 0600; the state
/// directory is created with 0700 when missing); returns the record's path.
/// When another live process holds the lock: if the record names a
/// vyn-backend of this user whose recorded desktop parent is gone, that
/// orphan is sent SIGTERM and its lock awaited for a few seconds; otherwise
/// (or when the orphan does not let go) throws InstanceLockRefused and
/// changes nothing. A record left by a dead owner is replaced without a word.
/// Throws std::invalid_argument when PLIMO_PARENT_PID is not an integer and
/// std::filesystem::filesystem_error for file failures. Calling it again in
/// the owning process rewrites the record.
std::filesystem::path acquire_instance_lock(const LockRequest& request);

/// Removes the record at `path` when it names `pid` (this process when
/// absent or 0) and drops this process's kernel lock. A missing path, a
/// missing or foreign record and a failed removal are no errors. Safe to
/// call from several threads at once.
void release_instance_lock(const std::optional<std::filesystem::path>& path,
                           std::optional<std::int64_t> pid = std::nullopt) noexcept;

} // namespace quorv_ai_agent_vyn::sidecar_guard
