// Reaches the event watch's own state for the tests that arrange it (a
// cursor, the watched chat, a start time, the loop's streaks) and its inner
// steps (the gap resync, the reconciliation, the context poll).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

namespace quorv_ai_agent_vyn::control {

struct EventWatchPeer {
    EventWatch& w;

    std::string& watch_task_id() { return w.watch_task_id_; }
    std::int64_t& after_seq() { return w.after_seq_; }
    std::map<std::string, std::int64_t>& seq_by_task() { return w.cursor_.seq_by_task_; }
    std::map<std::string, std::int64_t>& gap_resync_seq() { return w.cursor_.gap_resync_seq_; }
    std::map<std::string, std::int64_t>& run_started_at() { return w.run_started_at_; }
    common::TaskPtr& context_task() { return w.context_task_; }
    common::TaskPtr& full_repaint_task() { return w.full_repaint_task_; }
    int sse_fail_streak() { return w.sse_fail_streak_; }
    int& instant_done_streak() { return w.instant_done_streak_; }
    double& watch_idle_poll_s() { return w.watch_idle_poll_s_; }

    boost::asio::awaitable<void> resync_after_gap(std::string tid, std::int64_t fallback)
    {
        return w.resync_after_gap(std::move(tid), fallback);
    }
    boost::asio::awaitable<void> reconcile_finished_runs(std::string tid)
    {
        return w.reconcile_finished_runs(std::move(tid));
    }
    boost::asio::awaitable<void> context_loop() { return w.context_loop(); }
};

} // namespace quorv_ai_agent_vyn::control
