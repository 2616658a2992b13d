// The gap resync of the event watch: the events lost between a chat's
// cursor and the router's log are imported again from the router's UI
// transcript, merged into the chat's local transcript (which keeps owning
// what it holds), shown, and the cursor moved past the gap, also when the
// import fails; a cursor ahead of the router's own numbers (the router
// numbered its events again) starts again from 0. The event watch owns it
// and hands it the gaps its stream meets and the resyncs the router asks
// for.
//
// Threads: the session's event loop only (the transcript's rewrite and the
// cursor's saves run on the worker pool).
//
// Order: a chat's cursor only moves forward here, but for the router's own
// renumbering.
//
// Ends: a GapResync lives inside its event watch and reaches the session,
// the live run, the history and the watch by reference; every entry point
// holds the session's guard (keep_alive).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/history_upkeep.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_feed.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_context.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/watch_cursor.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_cursor.hpp"

namespace quorv_ai_agent_vyn::control {

/// What the gap resync asks of the watch that owns it besides its cursor:
/// the watched chat's own cursor moved with that chat's. The event watch
/// implements it for its resync alone.
class WatchedSeq {
public:
    /// The watched chat's cursor is at least `seq`.
    virtual void raise_watched_seq(std::int64_t seq) noexcept = 0;
    /// The watched chat's cursor starts again from 0.
    virtual void restart_watched_seq() noexcept = 0;

protected:
    ~WatchedSeq() = default;
};

class GapResync {
public:
    GapResync(SessionContext& session, LiveFeed& live, HistoryUpkeep& history, EventCursor& cursor,
              const WatchCursor& watch, WatchedSeq& watched) noexcept
        : session_(session), live_(live), history_(history), cursor_(cursor), watch_(watch), watched_(watched) {}
    GapResync(const GapResync&) = delete;
    GapResync& operator=(const GapResync&) = delete;

    /// The router's UI transcript of `task_id` (blank: the state's chat)
    /// after `after_seq`, as CloudImport gives it; `newest` is the router's
    /// newest event number the answer names (0 when none).
    boost::asio::awaitable<Rows> import_from_cloud(std::string task_id, std::int64_t after_seq, std::int64_t& newest);
    /// The events of `task_id` (blank: the state's chat; a draft: nothing)
    /// after its cursor, imported, stored and shown; the cursor then ends at
    /// `fallback_seq` or past it and is saved, also when the import fails
    /// (logged). A router whose newest number lies below the cursor starts
    /// it again instead (resync_behind_router).
    boost::asio::awaitable<void> resync_after_gap(std::string task_id, std::int64_t fallback_seq);
    /// The router's newest event number (`router_last_seq`, above 0) lies
    /// below the cursor of `task_id`: its numbers started again. The cursor
    /// goes back to 0 and is saved, so that the next subscription gets every
    /// event of the new numbering; otherwise nothing changes.
    boost::asio::awaitable<void> resync_behind_router(std::string task_id, std::int64_t router_last_seq);

private:
    // The chat the watch follows: the one named, else the state's chat.
    [[nodiscard]] std::string watched_chat() const;

    SessionContext& session_;
    LiveFeed& live_;
    HistoryUpkeep& history_;
    EventCursor& cursor_;
    const WatchCursor& watch_;
    WatchedSeq& watched_;
};

} // namespace quorv_ai_agent_vyn::control
