// What the live run asks of the side panels: the plan and the todo list a
// router event carries stored and sent, or the plan fetched again. The side
// panels implement it; the live run holds it instead of the whole panels.
//
// Threads: the session's event loop.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::control {

class PanelFeed {
public:
    /// Stores the normalized todo list (or plan) of `task_id` (blank: the
    /// active chat, trimmed) and sends it.
    virtual boost::asio::awaitable<void> set_todos(boost::json::value items, std::string task_id) = 0;
    virtual boost::asio::awaitable<void> set_plan(boost::json::value raw, std::string task_id) = 0;
    /// Loads the plan of `task_id` from the router unless a skip rule
    /// applies, stores it and sends it.
    virtual boost::asio::awaitable<void> refresh_plan(std::string task_id) = 0;

protected:
    ~PanelFeed() = default;
};

} // namespace quorv_ai_agent_vyn::control
