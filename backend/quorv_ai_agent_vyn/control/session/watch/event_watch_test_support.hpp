// Reaches the event watch's own state for the tests that arrange it (a
// chat's cursor or the watch's own apart from each other, the context poll
// started alone) and its inner steps (the gap resync, the reconciliation,
// the context poll); what the watch tells, the tests read through its
// public readers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

namespace quorv_ai_agent_vyn::control {

struct EventWatchPeer {
    EventWatch& w;

    /// The watch's cursor is `seq`; the chats' cursors stay.
    void set_after_seq(std::int64_t seq) { w.after_seq_ = seq; }
    /// `tid`'s cursor is `seq`; the watch's own stays.
    void set_cursor(const std::string& tid, std::int64_t seq) { w.cursor_.set(tid, seq); }
    common::TaskPtr& context_task() { return w.context_task_; }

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
