// Test-only: one request through a file or git route's handler, in process,
// on a loop run by the calling thread and a pool of its own, with a
// workspace bound; the handler's answer, or what it threw.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"

namespace quorv_ai_agent_vyn::web::testing {

using RouteHandler = asio::awaitable<Response> (*)(Request&);

/// What `handler` answers for the query string `query` with `binding` bound.
inline Response call_bound(const mcp_os::WorkspaceBinding& binding, RouteHandler handler, std::string query)
{
    asio::io_context ioc;
    common::WorkerPool pool(2);
    Request request;
    request.raw_query = std::move(query);
    request.loop = ioc.get_executor();
    request.workers = &pool;
    auto done = asio::co_spawn(ioc, mcp_os::with_workspace_binding(binding, handler(request)), asio::use_future);
    ioc.run();
    return done.get();
}

} // namespace quorv_ai_agent_vyn::web::testing
