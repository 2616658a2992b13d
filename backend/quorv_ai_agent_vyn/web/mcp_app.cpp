#include "quorv_ai_agent_vyn/web/mcp_app.hpp"

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

asio::awaitable<Response> handle(Request& request)
{
    mcp_os::McpEndpoint endpoint;
    endpoint.pool = request.workers;
    endpoint.record_call = [](std::string_view task_id, std::string_view name, const boost::json::value& arguments) {
        control::record_call(task_id, "", name, arguments);
    };
    const std::string session(request.header(mcp_os::SESSION_HEADER).value_or(""));
    mcp_os::McpAnswer answer = co_await mcp_os::handle_mcp(endpoint, std::move(request.body), session);
    Response response = Response::json(answer.body, answer.status);
    for (auto& [name, value] : answer.headers) response.add_header(std::move(name), std::move(value));
    co_return response;
}

} // namespace

std::shared_ptr<App> create_os_mcp_app(std::string launch_token)
{
    auto app = std::make_shared<App>(std::move(launch_token));
    app->add_route(Method::Post, "/mcp", handle);
    return app;
}

} // namespace quorv_ai_agent_vyn::web
