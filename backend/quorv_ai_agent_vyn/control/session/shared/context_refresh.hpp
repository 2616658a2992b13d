// What the event watch's context poll asks of the side panels: the active
// chat's context gauge fetched and sent when it changed. The side panels
// implement it; the watch holds it instead of the whole panels.
//
// Threads: the session's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class ContextRefresh {
public:
    /// Fetches the active chat's gauge unless a fresh one is held, and sends
    /// "context" when it changed (with `force`, also unchanged).
    virtual boost::asio::awaitable<void> refresh_context(bool force) = 0;

protected:
    ~ContextRefresh() = default;
};

} // namespace quorv_ai_agent_vyn::control
