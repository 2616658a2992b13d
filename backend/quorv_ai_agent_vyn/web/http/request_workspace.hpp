// Binds each file and git request to the workspace its query parameter
// `workspace_id` names, so that the handlers, which take no workspace
// argument, find it through the path sandbox (mcp_os/sandbox.hpp).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// Runs `handler` for `request` in the workspace that the request's query
/// parameter `workspace_id` (trimmed) names, and returns its answer as it
/// is. Only the query string is read, never the body.
///
/// - An enabled registry row: its path ("~" expanded, made absolute, links
///   resolved; it need not exist) is bound as the root of the request's
///   call context; an SSH row binds its stub directory as the local root
///   and the row's SSH host as the remote. The binding holds for the
///   handler's own work alone (its pool calls included) and ends with it,
///   however it ends. An SSH row without a host fails (500).
/// - No id: the handler runs unbound (the sandbox's fallback root).
/// - An id that gives no root (no row, a disabled row, a path that cannot
///   be resolved): GET and HEAD run unbound as without an id; any other
///   method is refused with 404 {"error": "workspace not found: <id>",
///   "code": "not_found"} and the handler does not run, since running it on
///   the fallback root would change files in a workspace it did not name.
boost::asio::awaitable<Response> with_request_workspace(Request& request, const Handler& handler);

/// The route operation of a file or git route: POST and DELETE requests
/// first pass origin_check (its refusal is answered, nothing is looked up
/// and the handler does not run), then with_request_workspace.
Handler request_workspace_route(Handler handler);

} // namespace quorv_ai_agent_vyn::web
