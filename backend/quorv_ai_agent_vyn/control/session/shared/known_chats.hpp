// What the send road asks of the chat list: the chats the session knows (a
// draft turned into a router task is known under its new id) and the list
// sent again once a message changed it. The chat list implements it; the
// send queue holds it instead of the whole list.
//
// Threads: the session's event loop.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class KnownChats {
public:
    /// Whether the session knows the router task, and its learning and forgetting.
    [[nodiscard]] virtual bool knows(const std::string& task_id) const = 0;
    virtual void know(std::string task_id) = 0;
    virtual void forget(const std::string& task_id) = 0;
    /// Forgets the cached list.
    virtual void invalidate() noexcept = 0;
    /// Sends the chat list: the cached one unless `force`, and with `force`
    /// still the cached one while it is younger than CHATS_TTL_S; else a
    /// new build, which is cached.
    virtual boost::asio::awaitable<void> emit(bool force, std::string active_task_id) = 0;

protected:
    ~KnownChats() = default;
};

} // namespace quorv_ai_agent_vyn::control
