// Background jobs of the tool host: long tool work (a shell command, a
// terminal read that waits) runs on a thread of its own. The tool call that
// starts it waits the soft wait; a job that ends by then answers with its
// final tool result, otherwise the call answers with the running-job
// envelope and the router polls `job_status` or stops the job with
// `job_cancel`. Nothing is persisted: the registry starts empty with every
// start of the backend.
//
// Threads: every job has one thread, "vyn-job-" plus the first 7 hex digits
// of its id (Linux keeps 15 characters of a thread name); it is detached and
// holds only its record, so it may outlive the registry's callers. A shell
// job's thread is also the one waiter of its child: it polls both output
// pipes and the child's pidfd together, so no thread ever sits blocked in a
// pipe read.
//
// Locks: the registry's lock guards its map and order; each record's lock
// guards its status and result. The sweep takes a record's lock while it
// holds the registry's lock; nothing takes them in the other order, and no
// record lock is held while another record's lock is taken.
//
// Processes: a shell job's child leads a process group of its own with the
// null device as its standard input. A time-out, an output overflow and a
// cancellation kill the whole group, and only before the child has been
// reaped, so a signal never reaches a process id that was freed and reused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

using common::EventFlag;

/// The soft wait in seconds before it is first set.
inline constexpr double DEFAULT_SOFT_WAIT_SECONDS = 2.0;
/// A finished job older than this (counted from its creation) is dropped at
/// the next registration.
inline constexpr double JOBS_TTL_SECONDS = 1800;
/// Above this many records a registration drops the oldest finished ones.
inline constexpr std::size_t JOBS_MAX_ENTRIES = 500;
/// The poll hint of the running-job envelope.
inline constexpr int DEFAULT_POLL_AFTER_MS = 250;
/// A shell job's per-stream output cap when the caller names none.
inline constexpr std::size_t DEFAULT_MAX_OUT = 32768;
/// The text of the error result a cancelled job answers with.
inline constexpr std::string_view JOB_CANCELLED_TEXT = "[tool interrupted: job cancelled]";

/// Sets the soft wait to the larger of 0 and `seconds` (NaN counts as 0).
/// Safe from any thread.
void set_soft_wait_seconds(double seconds) noexcept;

/// The soft wait in seconds; safe from any thread.
[[nodiscard]] double soft_wait_seconds() noexcept;

// --- Result shapes ---------------------------------------------------------------

// tool_result (tools.hpp) is the plain text result.

/// "job running: J", not an error, with the structured part
/// {"status":"running","job_id":J,"poll_after_ms":poll_after_ms}.
[[nodiscard]] boost::json::object running_result(std::string_view job_id,
                                                 int poll_after_ms = DEFAULT_POLL_AFTER_MS);

/// The text `out` (trailer included), an error exactly when `exit_code` is
/// not 0, with {"text","exit_code","running":false,"completed":true}.
[[nodiscard]] boost::json::object shell_result(std::string_view out, int exit_code);

/// Sets "status" and "job_id" in a copy of `body`'s structured part, which
/// starts empty when `body` has none, an empty one or one that is not an
/// object; returns `body`. Callers pass a copy of a stored result.
boost::json::object status_envelope(boost::json::object body, std::string_view status,
                                    std::string_view job_id);

/// A shell stream's bytes as text: UTF-16 (little- or big-endian, the mark
/// dropped) when they begin with a byte-order mark, otherwise UTF-8; bytes
/// that do not decode become U+FFFD and zero bytes stay U+0000.
[[nodiscard]] std::string decode_output(std::string_view bytes);

// --- Records -----------------------------------------------------------------------

enum class JobStatus { Running, Done, Error, Cancelled };

/// "running", "done", "error", "cancelled".
[[nodiscard]] std::string_view to_string(JobStatus status) noexcept;

/// One job, shared by the registry, its starter, its own thread and whoever
/// polls or cancels it. Status and result change under the record's lock.
/// Thread-safe.
class JobRecord {
public:
    /// A running record; `created_at` is a monotonic reading in seconds.
    JobRecord(std::string job_id, double created_at);
    ~JobRecord();
    JobRecord(const JobRecord&) = delete;
    JobRecord& operator=(const JobRecord&) = delete;

    [[nodiscard]] const std::string& job_id() const noexcept { return job_id_; }
    [[nodiscard]] double created_at() const noexcept { return created_at_; }
    [[nodiscard]] JobStatus status() const;
    /// A copy of the stored result, if any.
    [[nodiscard]] std::optional<boost::json::object> result() const;
    /// Status and result read together.
    [[nodiscard]] std::pair<JobStatus, std::optional<boost::json::object>> snapshot() const;

    /// Set by a cancellation together with the status; work that accepts
    /// it may end early.
    [[nodiscard]] const EventFlag& stop_flag() const noexcept { return stop_; }

    /// The job's own end: stores `outcome` with status "error" when its
    /// "isError" is true and "done" otherwise (an empty outcome is "done"),
    /// unless the job was cancelled first, in which case nothing changes.
    void finish(std::optional<boost::json::object> outcome);

    /// Cancellation: marks the record "cancelled" whatever its status,
    /// stores the cancellation result when none is stored, sets the stop
    /// flag, and kills the attached process group, if any. Never waits.
    void cancel();

    /// True once the status has left "running" within `wait_s` seconds
    /// (false at once when `wait_s` <= 0). Wakes on the change itself.
    [[nodiscard]] bool wait_finished(double wait_s) const;

    /// A shell job's child: from attach until detach, a cancellation kills
    /// this process group. The job's thread detaches before it reaps the
    /// child, so the group id is still held by the child (at worst a
    /// zombie) whenever it is signalled. Attaching to a cancelled record
    /// kills the group at once.
    void attach_process(int pgid);
    void detach_process();

private:
    const std::string job_id_;
    const double created_at_;
    EventFlag stop_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    JobStatus status_ = JobStatus::Running;          // guarded by lock_
    std::optional<boost::json::object> result_;     // guarded by lock_
    int pgid_ = -1;                                  // guarded by lock_
};

/// Async work without a stop flag; an empty outcome means "no result".
using AsyncWork = std::function<std::optional<boost::json::object>()>;
/// Async work that watches the job's stop flag.
using StoppableWork = std::function<std::optional<boost::json::object>(const EventFlag& stop)>;

struct ShellJobOptions {
    /// The program and its arguments, run as they are (no shell of the
    /// job's own).
    std::vector<std::string> command_argv;
    std::string cwd;
    /// The child's whole environment.
    std::map<std::string, std::string> env;
    /// Seconds before the child's group is killed.
    int timeout = 120;
    /// Bytes kept of each of stdout and stderr; a byte beyond them is an
    /// overflow.
    std::size_t max_out = DEFAULT_MAX_OUT;
    /// Seconds the starter waits; empty: the process-wide soft wait.
    std::optional<double> soft_wait;
};

/// The jobs of the process (or of a test): registration with expiry,
/// starting, polling and cancellation. Thread-safe.
class JobRegistry {
public:
    /// `clock` dates records and drives expiry; it must outlive the registry.
    explicit JobRegistry(common::Clock& clock = common::system_clock());
    JobRegistry(const JobRegistry&) = delete;
    JobRegistry& operator=(const JobRegistry&) = delete;

    /// A new running record with a fresh id, dated now; not yet registered.
    [[nodiscard]] std::shared_ptr<JobRecord> new_record() const;

    /// Enters `job` (replacing one of the same id), then drops finished
    /// records older than JOBS_TTL_SECONDS and, above JOBS_MAX_ENTRIES, the
    /// oldest finished ones. Running records are never dropped.
    void register_job(std::shared_ptr<JobRecord> job);

    /// The record registered under exactly `job_id`, or null.
    [[nodiscard]] std::shared_ptr<JobRecord> get_job(std::string_view job_id) const;

    /// Every registered record, in registration order.
    [[nodiscard]] std::vector<std::shared_ptr<JobRecord>> records() const;

    /// Runs `work` as a job and answers within the soft wait: a copy of its
    /// result ("empty" as an error when it returned none), or the running
    /// envelope. A throw becomes an error result of its message alone. A
    /// cancelled job's outcome is dropped.
    boost::json::object start_async_job(AsyncWork work, int poll_after_ms = DEFAULT_POLL_AFTER_MS,
                                        std::optional<double> soft_wait = {});
    /// The same for work that receives the job's stop flag.
    boost::json::object start_async_job_with_stop(StoppableWork work,
                                                  int poll_after_ms = DEFAULT_POLL_AFTER_MS,
                                                  std::optional<double> soft_wait = {});

    /// Runs a command as a job with per-stream output caps and a time limit;
    /// answers within the soft wait with its result, or the running
    /// envelope.
    boost::json::object start_shell_job(ShellJobOptions options);

    /// The job's state, at once: the running envelope, or a copy of its
    /// result with "status" and "job_id" merged in. The id is trimmed for
    /// the lookup and echoed as passed.
    [[nodiscard]] boost::json::object job_status(std::string_view job_id) const;

    /// Cancels the job, whatever its status, and answers "cancelled <id>".
    boost::json::object job_cancel(std::string_view job_id);

    /// Cancels every job still running; returns at once.
    void kill_all_jobs();

private:
    // Keeps the registry within its limits; the caller holds mutex_.
    void drop_stale_jobs_locked(double now);
    std::shared_ptr<JobRecord> find_trimmed(std::string_view job_id) const;
    boost::json::object start_async(std::function<std::optional<boost::json::object>(const EventFlag&)> work,
                                    int poll_after_ms, std::optional<double> soft_wait);

    common::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<JobRecord>> order_;                         // guarded by mutex_
    std::unordered_map<std::string, std::shared_ptr<JobRecord>> by_id_;     // guarded by mutex_
};

/// The process-wide registry (never destroyed, so detached job threads and
/// late stop steps never meet a dead one).
[[nodiscard]] JobRegistry& job_registry();

} // namespace quorv_ai_agent_vyn::mcp_os
