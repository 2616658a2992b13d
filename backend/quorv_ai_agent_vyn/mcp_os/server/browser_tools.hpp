// The nine tools of the "browser" tool server: each binds the call to its
// workspace and that workspace's browser from the pool, checks its own few
// arguments and awaits one page operation of the browser, whose result it
// returns unchanged. A failure the operation raises passes through.
//
// Threads: the event loop of the pool; nothing here locks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

namespace browser {
class WorkspaceBrowser;
}

/// The trimmed workspace id of the call and, when it is blank, the message
/// "workspace not bound for task".
[[nodiscard]] std::pair<std::string, std::optional<std::string>> require_workspace(const boost::json::object& arguments);

/// The call's browser (the root from the arguments, else the registry's row)
/// or, with no browser, a complete error result.
boost::asio::awaitable<std::pair<std::shared_ptr<browser::WorkspaceBrowser>, boost::json::object>>
browser_for_args(const boost::json::object& arguments);

boost::asio::awaitable<boost::json::object> tool_browser_navigate(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_snapshot(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_click(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_type(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_evaluate(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_console(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_network(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_reload(boost::json::object arguments);
boost::asio::awaitable<boost::json::object> tool_browser_screenshot(boost::json::object arguments);

} // namespace quorv_ai_agent_vyn::mcp_os
