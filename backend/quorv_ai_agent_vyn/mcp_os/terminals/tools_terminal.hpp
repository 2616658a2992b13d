// The agent's terminal tools: thin adapters over the process-wide terminal
// manager (pty_session.hpp). Each reads its arguments, finds the current
// workspace where it needs one, makes one call on the manager and returns
// the manager's answer as a JSON tool result, an error when its "ok" is
// false. A read that waits for a command's end runs as a background job, so
// the tool call answers within the soft wait.
//
// Threads: called by the tool dispatch on a worker thread inside the
// workspace binding of the call; blocking. Arguments that cannot be turned
// into integers ("cols": "abc") throw, and the dispatch reports the failed
// call.
#pragma once

#include <map>
#include <string>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// The poll hint of a waiting read's running-job envelope.
inline constexpr int TERMINAL_READ_POLL_MS = 250;

boost::json::object tool_terminal_start(boost::json::object& arguments);
boost::json::object tool_terminal_list(boost::json::object& arguments);
boost::json::object tool_terminal_write(boost::json::object& arguments);
boost::json::object tool_terminal_read(boost::json::object& arguments);
boost::json::object tool_terminal_resize(boost::json::object& arguments);
boost::json::object tool_terminal_kill(boost::json::object& arguments);
boost::json::object tool_terminal_status(boost::json::object& arguments);

} // namespace quorv_ai_agent_vyn::mcp_os
