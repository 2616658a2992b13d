// The workspace hub's signed-in road: the sign-in accessors, tab
// authentication with the tunnel key, the background tunnel open and the
// sign-in swaps. Tab departure and the idle close of the shared tunnel are
// in workspace_manager_departure.cpp, the signed-in user's profile and
// billing summary in workspace_manager_profile.cpp.
//
// Lock rules: lock_ guards the pool, the tabs' authentication fields, the
// parked lists and the idle-close state; auth_op_lock_ is taken before it by
// a whole swap. No network wait runs under lock_ on the authentication path:
// the open connects without it and takes it only to install the tunnel.
#include "quorv_ai_agent_vyn/control/hub/hub_signin.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view OPEN_TIMED_OUT = "backend unreachable — connect timed out";

using hub_detail::failure_text;
using hub_detail::token_subject;
using hub_detail::url_without_trailing_slashes;
using hub_detail::wait_of;

asio::awaitable<void> open_into(asio::any_io_executor executor, common::WorkerPool& pool, SharedTunnelOptions options,
                                std::shared_ptr<std::shared_ptr<SharedTunnel>> out)
{
    auto open = open_shared_tunnel(std::move(executor), pool, std::move(options));
    *out = co_await std::move(open);
}

// Closes a tunnel nobody will use; SharedTunnel::close raises nothing.
asio::awaitable<void> close_unused(std::shared_ptr<SharedTunnel> shared)
{
    co_await shared->close();
}

asio::awaitable<void> wait_all(std::vector<common::TaskPtr> tasks)
{
    for (const auto& task : tasks) co_await task->wait();
}

// Tells every signed-in tab that the shared tunnel became ready or lost its
// connection, while `which` is still the hub's tunnel: a tunnel that was
// swapped out or closed meanwhile tells nothing.
asio::awaitable<void> tell_tabs_of_tunnel(std::weak_ptr<HubSignin> weak,
                                          std::weak_ptr<tunnel::TunnelClient> which, bool up)
{
    const auto hub = weak.lock();
    const auto client = which.lock();
    if (!hub || !client || !hub->shared() || hub->shared()->tunnel != client) co_return;
    co_await hub->broadcast(json::object{{"type", "tunnel"}, {"state", up ? "ready" : "reconnecting"}});
}

// The tabs' indicators follow the tunnel's own readiness, not only their
// health polls. Both sides are held weakly: the listener lives in the
// tunnel, and the hub owns the tunnel.
void tell_tabs_of_readiness(asio::any_io_executor executor, std::weak_ptr<HubSignin> hub,
                            const std::shared_ptr<tunnel::TunnelClient>& client)
{
    if (!client) return;
    client->set_ready_listener(
        [executor = std::move(executor), hub = std::move(hub), which = std::weak_ptr(client)](bool up) {
            common::spawn(executor, tell_tabs_of_tunnel(hub, which, up), "tunnel state notice");
        });
}

// The session of the workspace a tab effectively views polls its context
// gauge again.
void resume_context_poll(const HubSignin& hub, const UiClient& client)
{
    std::string view = common::strip(client.viewing_id);
    if (view.empty()) view = common::strip(hub.focused_id());
    if (view.empty()) return;
    if (auto session = hub.session_for(view)) session->set_context_poll_enabled(true);
}

} // namespace

// --- Sign-in accessors --------------------------------------------------------------------

std::string HubSignin::oidc_access_token() const
{
    try {
        return oidc_ ? oidc_->bearer_token() : std::string();
    } catch (...) {
        return {};
    }
}

json::object HubSignin::oidc_user() const
{
    if (!oidc_) return {};
    auth::AuthStatus status = oidc_->status();
    return status.authenticated ? std::move(status.user) : json::object{};
}

// --- Tab authentication ---------------------------------------------------------------------

std::string HubSignin::tunnel_key(std::string_view router_url, std::string_view token)
{
    std::string input(url_without_trailing_slashes(router_url));
    input.push_back('\0');
    input += token_subject(token);
    return common::sha256_hex(input).substr(0, 32);
}

asio::awaitable<void> HubSignin::authenticate_client(UiClientPtr client, std::string token, std::string router_url)
{
    auto self = signin_self();
    const std::string bearer = common::strip(token);
    const std::string url = normalize_router_url(router_url);
    const std::string key = tunnel_key(url, bearer);
    auto guard = co_await lock_.lock();

    if (bearer.empty()) {
        if (!client->tunnel_key.empty()) release_tunnel_locked(client);
        client->tunnel_key.clear();
        client->router_url = url;
        client->authenticated = true;
        if (started_) co_return;
        started_ = true;
        auto boot = load_enabled_sessions();
        const auto failure = co_await common::failure_of(std::move(boot));
        if (failure) hub_detail::hub_logger()->warn("local sessions bootstrap failed: {}", *failure);
        co_return;
    }

    if (client->authenticated && client->tunnel_key == key && pool_.contains(key)) co_return;
    if (!client->tunnel_key.empty()) release_tunnel_locked(client);
    if (!active_tunnel_key_.empty() && active_tunnel_key_ != key)
        throw std::runtime_error("auth_mismatch: another backend session is already connected in this process");
    if (!tunnel_tasks_.empty() && !tunnel_tasks_.contains(key))
        throw std::runtime_error("auth_mismatch: another backend session is already connecting in this process");

    if (auto entry = pool_.find(key); entry != pool_.end()) {
        ++entry->second.refcount;
        cancel_idle_close_locked();
        client->tunnel_key = key;
        client->router_url = url;
        client->authenticated = true;
        resume_context_poll(*this, *client);
        if (!shared_) {
            shared_ = entry->second.shared;
            active_tunnel_key_ = key;
            router_url_ = url;
            error_.reset();
            if (!started_) ensure_bootstrap_task();
        }
        co_return;
    }

    client->tunnel_key = key;
    client->router_url = url;
    client->authenticated = false;
    auto& parked = pending_auth_[key];
    if (std::find(parked.begin(), parked.end(), client) == parked.end()) parked.push_back(client);
    ensure_tunnel_task(key, url, bearer);
}

// --- Background tunnel open -------------------------------------------------------------------

void HubSignin::ensure_tunnel_task(const std::string& key, const std::string& url, const std::string& token)
{
    if (tunnel_tasks_.contains(key)) return;
    tunnel_tasks_[key] =
        common::BackgroundTask::start(executor_, open_tunnel_task(key, url, token, auth_epoch_), "background tunnel open");
}

asio::awaitable<void> HubSignin::open_tunnel_task(std::string key, std::string url, std::string token,
                                                     std::int64_t epoch)
{
    auto self = signin_self();
    // The last step on every way out, a cancellation included: the key may
    // be opened again.
    struct Unregister {
        HubSignin& hub;
        std::string key;
        ~Unregister() { hub.tunnel_tasks_.erase(key); }
    } unregister{*this, key};

    std::exception_ptr failure;
    try {
        SharedTunnelOptions options;
        options.router_url = url;
        options.bearer_token = token;
        options.registry_dir = registry_dir();
        options.clock = clock_;
        options.session_workspace_id = session_workspace_lookup();
        auto opened = std::make_shared<std::shared_ptr<SharedTunnel>>();
        auto open = open_into(executor_, *workers_, std::move(options), opened);
        auto limit = clock_->sleep_for(wait_of(TUNNEL_OPEN_TIMEOUT_S));
        const std::size_t first = co_await common::race(std::move(open), std::move(limit));
        if (first == 1) {
            // An open that finished while it was being cancelled is not used.
            if (*opened) common::spawn(executor_, close_unused(*opened), "close timed-out tunnel");
            throw std::runtime_error(std::string(OPEN_TIMED_OUT));
        }
        std::shared_ptr<SharedTunnel> tunnel = *opened;

        std::vector<UiClientPtr> parked;
        bool had_started = false;
        {
            auto guard = co_await lock_.lock();
            if (epoch != auth_epoch_) {
                // A sign-in swap happened meanwhile: this user's tunnel is
                // no longer wanted.
                common::spawn(executor_, close_unused(tunnel), "close stale tunnel");
                co_return;
            }
            auto& entry = pool_[key];
            entry = TunnelPoolEntry{.key = key, .router_url = url, .shared = tunnel, .refcount = 0};
            shared_ = tunnel;
            tell_tabs_of_readiness(executor_, std::weak_ptr<HubSignin>(self), tunnel->tunnel);
            active_tunnel_key_ = key;
            router_url_ = url;
            error_.reset();
            if (auto it = pending_auth_.find(key); it != pending_auth_.end()) {
                parked = std::move(it->second);
                pending_auth_.erase(it);
            }
            for (const auto& tab : parked) {
                tab->tunnel_key = key;
                tab->router_url = url;
                tab->authenticated = true;
                tab->auth_ok_pending = true;
                ++entry.refcount;
                resume_context_poll(*this, *tab);
            }
            had_started = started_;
            if (!had_started) ensure_bootstrap_task();
        }
        // The tabs' indicators follow the tunnel from the moment it is up,
        // not from their next health poll; the parked tabs hear it before
        // their auth_ok.
        co_await broadcast(json::object{{"type", "tunnel"}, {"state", "ready"}});

        if (had_started) {
            auto upgrade = upgrade_sessions();
            const auto upgrade_failure = co_await common::failure_of(std::move(upgrade));
            if (upgrade_failure)
                hub_detail::hub_logger()->warn("session upgrade to tunnel failed: {}", *upgrade_failure);
        }
        co_await complete_parked(parked);
        if (!parked.empty() && started_) co_await emit_workspaces();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (common::is_cancellation(failure)) std::rethrow_exception(failure);

    const std::string text = common::error_text(failure);
    hub_detail::hub_logger()->warn("background tunnel open failed: {}", text);
    std::vector<UiClientPtr> parked;
    {
        auto guard = co_await lock_.lock();
        error_ = text;
        if (auto it = pending_auth_.find(key); it != pending_auth_.end()) {
            parked = std::move(it->second);
            pending_auth_.erase(it);
        }
        // They hold nothing now: a later release must not count them
        // against an entry a later open creates for the same key.
        for (const auto& tab : parked) {
            tab->tunnel_key.clear();
            tab->router_url.clear();
        }
    }
    const json::object refused{{"type", "auth_error"}, {"message", text}, {"recoverable", true}};
    for (const auto& tab : parked) {
        try {
            auto delivery = (*tab->emit)(refused);
            co_await std::move(delivery);
        } catch (...) {
            (void)failure_text();
        }
    }
}

asio::awaitable<void> HubSignin::complete_parked(std::vector<UiClientPtr> tabs)
{
    auto self = signin_self();
    for (const auto& tab : tabs) {
        std::optional<std::string> failure;
        try {
            json::object profile = co_await user_info();
            json::object billing = co_await billing_summary();
            json::object user = oidc_user();
            for (const auto& [name, value] : profile) user[name] = value;
            const json::object ok{
                {"type", "auth_ok"}, {"client_id", tab->client_id}, {"user", std::move(user)}, {"billing", std::move(billing)}};
            auto delivery = (*tab->emit)(ok);
            co_await std::move(delivery);
            // From here on a boot that has not taken its tabs yet paints this
            // one (the first boot, or one the page's workspace sync started
            // meanwhile); otherwise this paint is the tab's.
            tab->auth_ok_pending = false;
            if (started_ && !bootstrap_loading_) {
                std::string mode = "full";
                auto refresh = refresh_client_ui(tab, std::move(mode), 0);
                const auto refresh_failure = co_await common::failure_of(std::move(refresh));
                if (refresh_failure) {
                    hub_detail::hub_logger()->warn("post-auth refresh failed: {}", *refresh_failure);
                    const json::object retrying{
                        {"type", "error"}, {"message", "ui snapshot failed; retrying"}, {"recoverable", true}};
                    auto notice = (*tab->emit)(retrying);
                    co_await std::move(notice);
                }
            }
        } catch (...) {
            failure = failure_text();
        }
        tab->auth_ok_pending = false;
        if (failure) hub_detail::hub_logger()->debug("post-tunnel refresh failed: {}", *failure);
    }
}

asio::awaitable<bool> HubSignin::wait_tunnel(double timeout)
{
    auto self = signin_self();
    if (shared_) co_return true;
    std::vector<common::TaskPtr> running;
    for (const auto& [key, task] : tunnel_tasks_)
        if (common::is_running(task)) running.push_back(task);
    if (running.empty()) co_return shared_ != nullptr;
    std::optional<std::string> aborted;
    try {
        auto all = wait_all(std::move(running));
        auto limit = clock_->sleep_for(wait_of(timeout));
        (void)co_await common::race(std::move(all), std::move(limit));
    } catch (...) {
        aborted = failure_text();
    }
    if (aborted) hub_detail::hub_logger()->debug("wait_tunnel aborted: {}", *aborted);
    co_return shared_ != nullptr;
}

// --- Sign-in swaps ----------------------------------------------------------------------------

asio::awaitable<void> HubSignin::reconnect_with_token(std::string token)
{
    auto self = signin_self();
    const std::string given = common::strip(token);
    auto swap_guard = co_await auth_op_lock_.lock();
    const std::string current = oidc_access_token();
    const std::string chosen = !current.empty() ? current : given;
    const std::string key = tunnel_key(router_url_, chosen);
    if (chosen.empty()) {
        user_info_cache_ = {};
        user_info_cache_at_ = {};
    }
    std::vector<UiClientPtr> tabs;
    {
        auto guard = co_await lock_.lock();
        if (!active_tunnel_key_.empty() && active_tunnel_key_ == key) co_return;
        ++auth_epoch_;
        const auto everyone = clients_;
        for (const auto& client : everyone) release_tunnel_locked(client);
        if (!active_tunnel_key_.empty()) {
            std::string active = active_tunnel_key_;
            co_await close_tunnel_entry_locked(std::move(active));
        }
        tabs = clients_;
    }
    const std::string url = router_url_;
    for (const auto& tab : tabs) {
        auto again = authenticate_client(tab, chosen, url);
        const auto failure = co_await common::failure_of(std::move(again));
        if (failure) hub_detail::hub_logger()->warn("re-auth with token failed: {}", *failure);
    }
}

asio::awaitable<void> HubSignin::auth_after_login()
{
    std::string token = oidc_access_token();
    co_await reconnect_with_token(std::move(token));
}

asio::awaitable<void> HubSignin::auth_after_logout()
{
    if (!shared_ && tunnel_tasks_.empty()) co_return;
    std::string none;
    co_await reconnect_with_token(std::move(none));
}

asio::awaitable<void> HubSignin::after_oidc_login()
{
    auto self = signin_self();
    const std::string token = oidc_access_token();
    const std::shared_ptr<SharedTunnel> live = shared_;
    if (!live || token.empty()) co_return;

    // The live tunnel's user signed in again (a refreshed token): hand it
    // the new token in place. A tunnel that carries no user counts as his.
    bool same_user = false;
    try {
        const std::string sub = common::strip(token_subject(token));
        if (!sub.empty()) {
            const std::string tunnel_sub = live->tunnel ? common::strip(live->tunnel->bearer_sub()) : std::string();
            same_user = tunnel_sub.empty() || tunnel_sub == sub;
        }
    } catch (...) {
        same_user = false;
    }
    if (same_user) {
        std::optional<std::string> failure;
        try {
            if (live->tunnel) live->tunnel->update_token(token);
            if (live->agent) live->agent->update_token(token);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure) co_return;
        hub_detail::hub_logger()->warn("tunnel token update failed: {}", *failure);
    }
    hub_detail::hub_logger()->info("oidc user change: reopening tunnel (old sub consumed)");
    auto login_swap = auth_after_login();
    const auto swap_failure = co_await common::failure_of(std::move(login_swap));
    if (swap_failure) hub_detail::hub_logger()->warn("oidc post-login tunnel swap failed: {}", *swap_failure);
}

} // namespace quorv_ai_agent_vyn::control
