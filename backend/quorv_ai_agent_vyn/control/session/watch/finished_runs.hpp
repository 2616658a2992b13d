// The reconciliation of finished runs: the cached replies of a chat's runs
// that ended while nothing streamed them (not live, neither the active nor
// the shown run) are finalized with the router's final bubble, shown,
// stored as the chat's rows and ended. The event watch owns it and runs it
// when its adoption finds that the router's task runs nothing.
//
// Threads: the session's event loop only.
//
// Ends: a FinishedRunReconciler lives inside its event watch and reaches
// the session, the run state, the live run and the watch by reference; its
// entry point holds the session's guard (keep_alive).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/live_feed.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_watch.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/watch_cursor.hpp"

namespace quorv_ai_agent_vyn::control {

class FinishedRunReconciler {
public:
    FinishedRunReconciler(SessionContext& session, const RunState& run, LiveFeed& live, WatchCursor& cursor,
                          const RunWatch& runs) noexcept
        : session_(session), run_(run), live_(live), cursor_(cursor), runs_(runs) {}
    FinishedRunReconciler(const FinishedRunReconciler&) = delete;
    FinishedRunReconciler& operator=(const FinishedRunReconciler&) = delete;

    /// Finalizes the unfinished cached runs of `task_id` (blank: the state's
    /// chat; a draft: nothing) that no stream carries: each gets the
    /// router's final bubble (else its cached one) marked done, keeping the
    /// thinking, tool cards, segments, text and time only the cache holds;
    /// it is shown, its row written at the router's event number (else the
    /// watched chat's cursor), "succeeded" sent, and the run ended. A run
    /// cached for another chat stays as it is; a failed router lookup is
    /// logged and the cache serves.
    boost::asio::awaitable<void> reconcile(std::string task_id);

private:
    SessionContext& session_;
    const RunState& run_;
    LiveFeed& live_;
    WatchCursor& cursor_;
    const RunWatch& runs_;
};

} // namespace quorv_ai_agent_vyn::control
