// Binds each file and git request to the workspace its query parameter
// `workspace_id` names, so that the handlers, which take no workspace
// argument, find it through the path sandbox (mcp_os/core/sandbox.hpp).
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// The refusal of a file or git request that names no usable workspace.
inline constexpr std::string_view NO_WORKSPACE_REFUSAL = "no workspace selected";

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
/// - No id: the focused workspace's root, bound the same way for the whole
///   request (a focus moved meanwhile does not move it).
/// - Otherwise (an id that gives no root: no row, a disabled row, a path
///   that cannot be resolved; or no id while no workspace is focused), any
///   method: 400 NO_WORKSPACE_REFUSAL with code "no_workspace", and the
///   handler does not run. The sandbox's own fallback (the environment's
///   root, in the end the process's current directory, which is the home
///   folder when the desktop starts the backend) is never served to a
///   request: it is no workspace the page chose.
boost::asio::awaitable<Response> with_request_workspace(Request& request, const Handler& handler);

/// The route operation of a file or git route: POST and DELETE requests
/// first pass origin_check (its refusal is answered, nothing is looked up
/// and the handler does not run), then with_request_workspace.
Handler request_workspace_route(Handler handler);

} // namespace quorv_ai_agent_vyn::web
