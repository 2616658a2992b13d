// The sign-in routes: the page starts the device flow, polls its state and
// signs out through them; the flow, the tokens and their refresh belong to
// the hub's sign-in service, the tunnel swap after a sign-out to the hub.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/cors.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_routes.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

namespace {

asio::awaitable<Response> auth_login(std::shared_ptr<control::WorkspaceHub> hub, Request& request)
{
    if (auto refusal = origin_check(request)) co_return std::move(*refusal);
    std::optional<auth::DeviceStart> flow;
    std::string failure;
    try {
        flow = co_await hub->oidc()->start_login();
    } catch (const std::exception& e) {
        if (common::is_cancellation(e)) throw;
        failure = e.what();
    }
    if (!flow) {
        web_server_log()->warn("auth login failed: {}", failure);
        co_return Response::json(json::object{{"ok", false}, {"error", failure}, {"recoverable", true}}, 503);
    }
    // The device code stays here: it is what the backend polls with.
    co_return Response::json(json::object{{"ok", true},
                                          {"verification_uri_complete", flow->verification_uri_complete},
                                          {"verification_uri", flow->verification_uri},
                                          {"user_code", flow->user_code},
                                          {"expires_in", flow->expires_in},
                                          {"interval", flow->interval}});
}

asio::awaitable<Response> auth_status(std::shared_ptr<control::WorkspaceHub> hub, Request&)
{
    auth::AuthStatus status = co_await hub->oidc()->status_once();
    json::object user = status.user;
    if (status.authenticated) {
        std::optional<std::string> failure;
        json::object profile;
        try {
            profile = co_await hub->user_info();
        } catch (const std::exception& e) {
            if (common::is_cancellation(e)) throw;
            failure = e.what();
        }
        if (failure) {
            web_server_log()->debug("auth status user_info failed: {}", *failure);
        } else {
            for (const auto& [key, value] : profile) user[key] = value;
        }
    }
    co_return Response::json(json::object{{"ok", true},
                                          {"authenticated", status.authenticated},
                                          {"user", std::move(user)},
                                          {"expires_at", status.expires_at},
                                          {"login", std::move(status.login)},
                                          {"error", status.error}});
}

asio::awaitable<void> after_logout(std::shared_ptr<control::WorkspaceHub> hub)
{
    co_await hub->auth_after_logout();
}

asio::awaitable<Response> auth_logout(std::shared_ptr<control::WorkspaceHub> hub, Request& request)
{
    if (auto refusal = origin_check(request)) co_return std::move(*refusal);
    std::optional<std::string> failure;
    try {
        co_await hub->oidc()->logout();
        // The tunnel swap runs after the answer: closing a tunnel and
        // rebuilding the workspaces may take long, and the page only needs
        // to know the sign-in is gone.
        common::spawn(request.loop, after_logout(hub), "auth after logout");
    } catch (const std::exception& e) {
        if (common::is_cancellation(e)) throw;
        failure = e.what();
    }
    if (failure) {
        web_server_log()->warn("auth logout failed: {}", *failure);
        co_return Response::json(json::object{{"ok", false}, {"error", *failure}}, 500);
    }
    co_return Response::json(json::object{{"ok", true}, {"authenticated", false}});
}

} // namespace

void add_auth_routes(App& app, std::shared_ptr<control::WorkspaceHub> hub)
{
    app.add_route(Method::Post, "/api/auth/login", [hub](Request& request) { return auth_login(hub, request); });
    app.add_route(Method::Get, "/api/auth/status", [hub](Request& request) { return auth_status(hub, request); });
    app.add_route(Method::Post, "/api/auth/logout", [hub](Request& request) { return auth_logout(hub, request); });
    app.on_start("oidc persisted state load failed: %s", [hub] { return hub->oidc()->load_persisted(); });
}

void add_auth_stop_step(App& app, std::shared_ptr<control::WorkspaceHub> hub)
{
    app.on_stop("oidc close failed: %s", [hub] { return hub->oidc()->close(); });
}

} // namespace quorv_ai_agent_vyn::web
