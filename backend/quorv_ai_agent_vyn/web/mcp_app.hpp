// The os tools as a web application of their own: POST /mcp speaking
// JSON-RPC 2.0 (mcp_os/server/server.hpp, handle_mcp), for a host that serves them.
// vyn-backend does not serve it.
//
// It runs on the web application shell's server core, so it has the same
// Host check, and its one route requires the launch token: the endpoint runs
// any os tool in any registered task's workspace for whoever may call it.
#pragma once

#include <memory>
#include <string>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// A new application whose one route is POST /mcp (any other method 405),
/// behind `launch_token` (empty: a fresh one). Each tools/call is recorded
/// in the tool-call ledger under its task and an empty run before it runs,
/// then runs on the request's worker pool.
[[nodiscard]] std::shared_ptr<App> create_os_mcp_app(std::string launch_token = {});

} // namespace quorv_ai_agent_vyn::web
