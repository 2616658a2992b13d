// The run blobs of the live run: which thinking blocks and tool calls of a
// run's bubble are due in its blob file, the record of the units written or
// on their way (and of the tool units whose write failed), and the queue
// its one background writer appends from, a run's queued rows in one store
// call. The live run holds one.
//
// Threads: the session's event loop; the writes run on the worker pool.
// Ends: the writer runs as the session's task (start_task holds it).
#pragma once

#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_roles.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"

namespace quorv_ai_agent_vyn::control {

class RunBlobs {
public:
    // One blob row on its way, with its unit key.
    struct Unit {
        std::string key;
        bool tool = false;
        Row row;
    };
    // The queued rows of one run of one chat.
    struct Batch {
        std::string task_id;
        std::string run_id;
        std::vector<Unit> units;
    };

    RunBlobs(StoreAccess& storage, SessionTasks& tasks) noexcept : storage_(storage), tasks_(tasks) {}
    RunBlobs(const RunBlobs&) = delete;
    RunBlobs& operator=(const RunBlobs&) = delete;

    /// Queues the rows of the thinking blocks the bubble closes and the tool
    /// calls it finishes for the run's blob file; the background writer
    /// appends them. With `take` they are handed back instead (a run's end
    /// writes them with its row).
    boost::asio::awaitable<void> persist(BubblePtr prev_bubble, BubblePtr bubble, std::string run_id,
                                         std::string task_id, bool done, std::vector<Unit>* take = nullptr);
    /// What a batch's write means for the run's record of units written.
    void note_outcome(const Batch& batch, const std::exception_ptr& failure);
    /// Takes the rows of `run_id` on `task_id` that are queued and not yet
    /// being written off the queue, oldest first.
    [[nodiscard]] std::vector<Unit> take_queued(const std::string& task_id, const std::string& run_id);
    /// Rows of the run are queued or being written.
    [[nodiscard]] bool pending(const std::string& run_id) const;
    /// Returns once no row of the run is queued or being written.
    boost::asio::awaitable<void> await_written(std::string run_id);
    /// Forgets the run's records (a finished run the session lets go of).
    void forget(const std::string& run_id);
    /// The run has a record of units written (or on their way).
    [[nodiscard]] bool has_record(const std::string& run_id) const { return written_.contains(run_id); }
    /// The runs with a record: what a long session holds (bounded by forget).
    [[nodiscard]] std::size_t records() const noexcept { return written_.size(); }
    /// The batches queued and not yet taken by the writer.
    [[nodiscard]] std::size_t queued_batches() const noexcept { return queue_.size(); }

private:
    // Adds rows to the run's queued batch and starts the writer when none runs.
    void queue(const std::string& task_id, const std::string& run_id, std::vector<Unit> units);
    // The single-flight writer: one store call per batch until the queue is empty.
    boost::asio::awaitable<void> writer_loop();

    StoreAccess& storage_;
    SessionTasks& tasks_;
    std::map<std::string, std::set<std::string>> written_;  // run id → unit keys written or on their way
    std::map<std::string, std::set<std::string>> failed_;   // run id → tool keys whose blob write failed
    std::deque<Batch> queue_;                                // oldest first, one batch per chat and run
    std::string inflight_run_;                               // the run whose batch the writer holds
    common::TaskPtr writer_task_;
};

} // namespace quorv_ai_agent_vyn::control
