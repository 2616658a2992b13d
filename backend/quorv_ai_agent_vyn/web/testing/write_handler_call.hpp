// Test-only: one request through a file write handler, in process, on a
// loop run by the calling thread and a pool of its own, with a workspace
// bound; failures answered as the server answers them.
#pragma once

#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/fs/fs_write_api.hpp"

namespace quorv_ai_agent_vyn::web::testing {

using WriteHandler = asio::awaitable<Response> (FsWriteHandlers::*)(Request&) const;

struct WriteCall {
    std::string query;
    std::string body;
    std::string content_type;
};

struct WriteAnswer {
    int status = 0;
    std::string body;

    /// The body as JSON ({} when it is not JSON).
    boost::json::object json() const
    {
        try {
            return boost::json::parse(body).as_object();
        } catch (const std::exception&) {
            return {};
        }
    }
};

/// `handler` of `handlers` for `call` under `binding`: the answer, HttpError
/// as its status and text, any other failure as 500.
inline WriteAnswer call_write_handler(const FsWriteHandlers& handlers, WriteHandler handler, WriteCall call,
                                      const mcp_os::WorkspaceBinding& binding)
{
    asio::io_context ioc;
    common::WorkerPool pool(2);
    Request request;
    request.raw_query = std::move(call.query);
    request.body = std::move(call.body);
    if (!call.content_type.empty())
        request.headers.emplace_back("Content-Type", call.content_type);
    request.loop = ioc.get_executor();
    request.workers = &pool;
    auto done = asio::co_spawn(ioc, mcp_os::with_workspace_binding(binding, (handlers.*handler)(request)),
                               asio::use_future);
    ioc.run();
    try {
        Response r = done.get();
        return {r.status, r.body};
    } catch (const HttpError& e) {
        return {e.status(), e.what()};
    } catch (const std::exception& e) {
        return {500, std::string("Internal Server Error: ") + e.what()};
    }
}

} // namespace quorv_ai_agent_vyn::web::testing
