// The debounced saves of the live run's snapshot: the record of the shown
// run (its chat, id and start time) waits LIVE_RUN_SNAPSHOT_MS, then is
// written with the run's cached bubble as it stands then, one save at a
// time; a record noted while one is under way is saved after it. The live
// run holds one and decides what is due.
//
// Threads: the session's event loop; the writes run on the worker pool.
// Ends: each save runs as the session's task (start_task holds it); a save
// cancelled or replaced no longer re-arms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_roles.hpp"

namespace quorv_ai_agent_vyn::control {

class LiveRun;

class LiveSnapshotSaves {
public:
    LiveSnapshotSaves(StoreAccess& storage, SessionTasks& tasks, LiveRun& live) noexcept
        : storage_(storage), tasks_(tasks), live_(live) {}
    LiveSnapshotSaves(const LiveSnapshotSaves&) = delete;
    LiveSnapshotSaves& operator=(const LiveSnapshotSaves&) = delete;

    /// The record due; a save starts unless one runs.
    void note(std::string task_id, std::string run_id, double started_at_ms);
    /// A record of the run waits for its save.
    [[nodiscard]] bool pending_for(const std::string& run_id) const
    {
        return pending_ && pending_->run_id == run_id;
    }
    /// Drops the record waiting and cancels a save under way, whose end no
    /// longer re-arms; returns that one, to be waited for before the
    /// snapshot is deleted.
    common::TaskPtr cancel();
    /// The save under way; null when none is (before the first, and once
    /// one is done or cancelled).
    [[nodiscard]] const common::TaskPtr& task() const noexcept { return task_; }

private:
    /// The record a save writes, with the run's cached bubble as it stands
    /// when the save runs.
    struct Record {
        std::string task_id;
        std::string run_id;
        double started_at_ms = 0.0;
    };
    boost::asio::awaitable<void> save(std::uint64_t generation);
    void done(std::uint64_t generation);

    StoreAccess& storage_;
    SessionTasks& tasks_;
    LiveRun& live_;
    common::TaskPtr task_;
    std::optional<Record> pending_;
    std::uint64_t generation_ = 0;  // which save task is the current one
};

} // namespace quorv_ai_agent_vyn::control
