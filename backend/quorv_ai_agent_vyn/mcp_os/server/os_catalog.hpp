// The catalog of the tools the router's agent can call in a workspace: for
// each tool of the `os`, `browser` and `ui` servers its name, the description
// the remote agent reads, the schema of its arguments and its behaviour
// hints, plus the answers of the three servers to `initialize`.
//
// The catalog follows the router's own catalog, so a tool list served from
// here matches what the agent sees through the router. It is data
// (os_catalog.json, compiled into the program) read once on first use; every
// lookup below builds its answer afresh from it, so callers may change what
// they get without touching the catalog.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// The tool descriptors of each server, in catalog order. Each descriptor is
/// an object {"name", "description", "inputSchema", "annotations"}. The
/// lists live as long as the process and never change.
[[nodiscard]] const boost::json::array& os_tools();
[[nodiscard]] const boost::json::array& browser_tools();
[[nodiscard]] const boost::json::array& ui_tools();

/// Tool name → argument schema, over the os, browser and ui lists in that
/// order (a name listed twice keeps its later schema). Descriptors without a
/// name or with a schema that is not an object are left out.
[[nodiscard]] boost::json::object tool_schemas_by_name();

/// Tool name → {"description": text, "annotations": object}, over the same
/// lists in the same order; descriptors without a name are left out.
[[nodiscard]] boost::json::object tool_meta_by_name();

/// The answer of each server to `initialize`:
/// {"protocolVersion", "capabilities": {"tools": {"listChanged": false}},
///  "serverInfo": {"name": "vyn-mcp-router-<server>", "version"}}.
/// A new object on every call.
[[nodiscard]] boost::json::object initialize_os_result();
[[nodiscard]] boost::json::object initialize_browser_result();
[[nodiscard]] boost::json::object initialize_ui_result();

} // namespace quorv_ai_agent_vyn::mcp_os
