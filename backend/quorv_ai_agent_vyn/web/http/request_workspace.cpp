/*
 * Picks the root a request works in, from the registry row its query names or from the focused
 * workspace, and runs the handler with that root bound. The route wrapper checks the origin of
 * POST and DELETE first, then hands over to the binding. A request that yields no root is answered
 * with 400 before the handler is called.
 */
#include "quorv_ai_agent_vyn/web/http/request_workspace.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"

namespace quorv_ai_agent_vyn::web {

namespace fs = std::filesystem;

namespace {

// The resolved root of an enabled row, or nullopt when it has none.
std::optional<fs::path> root_of(const control::WorkspaceRow& row)
{
    if (!row.enabled || row.path.empty()) return std::nullopt;
    try {
        return fs::weakly_canonical(fs::absolute(control::expand_user(fs::path(row.path))));
    } catch (const std::exception&) {
        // A path that cannot be resolved counts as no root, so the caller answers 400 instead of
        // failing.
        return std::nullopt;
    }
}

} // namespace

asio::awaitable<Response> with_request_workspace(Request& request, const Handler& handler)
{
    const std::string workspace_id = common::strip(request.query("workspace_id").value_or(""));
    std::optional<fs::path> root;
    if (workspace_id.empty()) {
        root = mcp_os::get_focused_workspace_root();
    } else if (const std::optional<control::WorkspaceRow> row = control::get_workspace(workspace_id)) {
        root = root_of(*row);
        if (root && row->type == "ssh") {
            // An exception from here is not caught in this function; it reaches the caller before
            // the handler is called.
            auto host = std::make_shared<const mcp_os::SshHost>(mcp_os::SshHost::from_registry(control::to_json(*row)));
            auto bound = mcp_os::with_workspace_binding(
                mcp_os::WorkspaceBinding{.local_root = *root, .remote = host}, handler(request));
            co_return co_await std::move(bound);
        }
    }
    if (!root) {
        // Unbound, the handler would fall back to the process's current
        // directory, or change files in a workspace the request did not name.
        boost::json::object refusal{{"error", NO_WORKSPACE_REFUSAL}, {"code", "no_workspace"}};
        co_return Response::json(refusal, 400);
    }
    // The root is chosen once, before the handler starts. A coroutine handler's body does not run
    // until its awaitable is awaited, so it starts inside the binding.
    auto bound = mcp_os::with_workspace_root(*root, handler(request));
    co_return co_await std::move(bound);
}

Handler request_workspace_route(Handler handler)
{
    // The coroutine reads `handler` through this closure, not from a copy in its own frame, so the
    // returned Handler must outlive the requests it is serving.
    return [handler = std::move(handler)](Request& request) -> asio::awaitable<Response> {
        if (request.method == Method::Post || request.method == Method::Delete) {
            if (auto refusal = origin_check(request)) co_return std::move(*refusal);
        }
        co_return co_await with_request_workspace(request, handler);
    };
}

} // namespace quorv_ai_agent_vyn::web
