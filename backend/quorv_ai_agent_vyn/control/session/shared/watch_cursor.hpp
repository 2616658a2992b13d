// What the live run asks of the event watch about the chat it follows: the
// chat named, the cursor of each chat, an applied event's number recorded,
// and a cursor saved at once. The event watch implements it; the live run
// holds it (with RunWatch) instead of the whole watch.
//
// Threads: the session's event loop.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class WatchCursor {
public:
    /// The chat the watch was pointed at; "" when none is named.
    [[nodiscard]] virtual const std::string& watch_task_id() const noexcept = 0;
    /// The cursor of the watched chat, and of `tid` (0 without an entry).
    [[nodiscard]] virtual std::int64_t after_seq() const noexcept = 0;
    [[nodiscard]] virtual std::int64_t cursor_of(const std::string& tid) const = 0;
    /// Moves the cursor of `task_id` (blank: the watched chat) to `seq`
    /// (numbers of 0 and below move nothing; see EventCursor::note).
    virtual void note_event_seq(std::int64_t seq, std::string task_id = {}) = 0;
    /// The cursor `value` of `tid` is stored (by the caller's own write).
    virtual void note_seq_stored(const std::string& tid, std::int64_t value) = 0;
    /// Saves the cursor of `task_id` (blank: the watched chat) at once; a
    /// failed write is logged.
    virtual boost::asio::awaitable<void> flush_seq_now(std::string task_id) = 0;

protected:
    ~WatchCursor() = default;
};

} // namespace quorv_ai_agent_vyn::control
