// The two tools that reach the web for the agent from the user's machine:
// WebFetch returns a page or an API answer as capped text, Download saves a
// URL's bytes into the workspace. Every URL and every redirect target passes
// the address guard (address_guard.hpp), and each connection goes only to
// the addresses the guard approved.
//
// Threads: the handlers run on tool workers, several at once; they share
// one pooled web client on a loop of its own (web_fetch_detail.hpp).
#pragma once

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// WebFetch {url, timeout_seconds, max_bytes, max_chars}.
[[nodiscard]] boost::json::object tool_web_fetch(boost::json::object& args);

/// Download {url, path, timeout_seconds, max_bytes, create_dirs}.
[[nodiscard]] boost::json::object tool_web_download(boost::json::object& args);

} // namespace quorv_ai_agent_vyn::mcp_os
