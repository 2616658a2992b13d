// What a paint of a chat's history asks of the live run: that a pending
// write of the run's row has landed (or had its chance), the row written
// into its owner chat first, a stored snapshot brought back, the run's
// bubble merged into the rows painted, and the finished runs the stored
// markers name held finished. The live run implements it; the history
// holds it instead of the whole live run.
//
// Threads: the session's event loop.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

class LivePaint {
public:
    /// Waits at most 0.15 s (`limit_s`) for a pending bubble-row write, never
    /// cancelling it.
    virtual boost::asio::awaitable<void> await_pending_bubble_flush() = 0;
    virtual boost::asio::awaitable<void> await_pending_bubble_flush(double limit_s) = 0;
    /// Writes the bubble run's row into its owner chat before a paint of
    /// `tid` (or, `final`, at the run's end).
    virtual boost::asio::awaitable<void> persist_live_bubble_to_owner(std::string tid, bool final) = 0;
    /// The painted rows with the owner chat's live bubble merged in; `items`
    /// itself when nothing merges.
    [[nodiscard]] virtual Rows merge_live_bubble_into_items(const Rows& items, std::string_view tid) const = 0;
    /// Brings a stored snapshot of `tid` back into the cache (a fresh
    /// process only).
    virtual boost::asio::awaitable<void> restore_live_run_snapshot(std::string tid) = 0;
    /// Holds the run finished, in memory and in the markers to store into
    /// `chat`'s state (the session's chat when empty).
    virtual void mark_finalized(std::string run_id, std::string_view chat) = 0;
    /// Lands the run ends an SSH host has not taken yet, in order, waiting
    /// at most `limit_s` (the landing goes on behind); whether none is left.
    virtual boost::asio::awaitable<bool> land_kept_run_ends(double limit_s) = 0;
    /// `items` with the final rows still kept for the host merged in, so a
    /// paint never shows an older picture than this process wrote.
    [[nodiscard]] virtual Rows merge_kept_run_rows(const Rows& items, std::string_view tid) const = 0;

protected:
    ~LivePaint() = default;
};

} // namespace quorv_ai_agent_vyn::control
