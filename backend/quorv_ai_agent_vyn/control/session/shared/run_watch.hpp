// What the live run asks of the event watch about runs: the run streamed
// now and whether it still streams, each run's start time on the router,
// the bookkeeping of a run's end, and whether a finished run's row is shown
// already. The event watch implements it; the live run holds it (with
// WatchCursor) instead of the whole watch.
//
// Threads: the session's event loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class RunWatch {
public:
    /// The run (trimmed; blank: nothing) streamed now: live in the run state.
    virtual void note_live_run(std::string_view run_id) = 0;
    /// The run (trimmed) is live and streamed within LIVE_RUN_TTL_S.
    [[nodiscard]] virtual bool run_recently_live(std::string_view run_id) const = 0;
    /// The run's start time on the router (ms since the epoch); 0 when not known.
    [[nodiscard]] virtual std::int64_t run_started_at(const std::string& run_id) const = 0;
    virtual void set_run_started_at(const std::string& run_id, std::int64_t ms) = 0;
    /// Unless recorded, fetches the run's start time in the background and
    /// sends it as a "ready_patch" while the run is still the session's.
    virtual void sync_run_started_at(std::string_view run_id, std::string_view task_id = {}) = 0;
    /// Who removes the live-run snapshot at a run's end.
    enum class SnapshotClear { Now, ByCaller };
    /// The bookkeeping of a run's end: not live, its start time and
    /// snapshot gone (ByCaller: the caller removes it with the run's own
    /// writes), the billing snapshot sent when it was live, the full
    /// repaint of a fast-tail chat started once idle.
    virtual void note_run_terminal(std::string_view run_id, SnapshotClear clear = SnapshotClear::Now) = 0;
    /// The run's finished row is in `task_id`'s transcript already (its
    /// replay is dropped); false for a run that still streams.
    virtual boost::asio::awaitable<bool> run_already_shown(std::string run_id, std::string task_id) = 0;

protected:
    ~RunWatch() = default;
};

} // namespace quorv_ai_agent_vyn::control
