// What the send road asks of the event watch: the chat it follows named and
// its cursor kept, the watch started and woken for a posted message, and the
// run's start time on the router. The event watch implements it; the send
// queue holds it (with the watch's echo guard) instead of the whole watch.
//
// Threads: the session's event loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class SendWatch {
public:
    /// The watch follows `chat` from its next subscription.
    virtual void set_watched_chat(std::string chat) = 0;
    /// The cursor of `tid`: whether there is one, and its value kept as read.
    [[nodiscard]] virtual bool has_cursor(const std::string& tid) const = 0;
    virtual void keep_cursor(const std::string& tid, std::int64_t seq) = 0;
    /// Starts the event watch, the context poll and the file watch, each
    /// unless it runs; nothing without a state, signed out or on a draft
    /// chat. Never suspends.
    virtual boost::asio::awaitable<void> start_watch() = 0;
    /// Ends the current wait of the watch loop (and the next, until a
    /// subscription or an idle wait takes the signal).
    virtual void wake_watch() = 0;
    /// The run's start time on the router (ms since the epoch); 0 when not known.
    [[nodiscard]] virtual std::int64_t run_started_at(const std::string& run_id) const = 0;
    /// Unless recorded, fetches the run's start time in the background and
    /// sends it as a "ready_patch" while the run is still the session's.
    virtual void sync_run_started_at(std::string_view run_id, std::string_view task_id = {}) = 0;

protected:
    ~SendWatch() = default;
};

} // namespace quorv_ai_agent_vyn::control
