// The two tools that reach the web for the agent from the user's machine:
// WebFetch returns a page or an API answer as capped text, Download saves a
// URL's bytes into the workspace. Every URL and every redirect target passes
// the address guard (address_guard.hpp), and each connection goes only to
// the addresses the guard approved.
//
// Threads: the handlers run on the web lane's threads (web_lane.hpp),
// several at once; they share one pooled web client on a loop of its own
// (web_fetch_detail.hpp).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// WebFetch {url, timeout_seconds, max_bytes, max_chars}.
[[nodiscard]] boost::json::object tool_web_fetch(boost::json::object& args);

/// Download {url, path, timeout_seconds, max_bytes, create_dirs}.
[[nodiscard]] boost::json::object tool_web_download(boost::json::object& args);

/// The time-out in seconds a web tool's call with `arguments` keeps to, as
/// the tools read and clamp timeout_seconds; the default when the arguments
/// hold none or one that cannot be read (the call itself then fails).
[[nodiscard]] double web_call_timeout(const boost::json::value& arguments) noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
