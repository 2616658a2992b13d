// The workspace hub's sign-in, as a role of its own: the pool of shared
// tunnels (one per router and signed-in user), tab authentication with the
// parked tabs of a background open, the sign-in swaps, the tabs' departure
// and the idle close of the shared tunnel, and the signed-in user's profile
// and billing summary.
//
// The hub derives from it and holds its fields (in hub_state.hpp, with the
// rest of the hub's); it stands on the tabs' role (hub_tabs.hpp), and what
// it needs of the rest of the hub (a tab's repaint, the sessions, the boot)
// it asks through HubSigninHost, which the hub implements, never through
// the hub's header.
//
// Threads and locks as the hub's (workspace_manager.hpp): the event loop,
// and auth_op_lock_ always before lock_.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_state.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_tabs.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_types.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

namespace quorv_ai_agent_vyn::control {

class HubSignin;

/// What the sign-in asks of the rest of the hub. The workspace hub
/// implements it; each member does what the hub's member of the same name
/// does (see workspace_manager.hpp).
class HubSigninHost {
public:
    // The tabs' repaint
    virtual boost::asio::awaitable<void> refresh_client_ui(UiClientPtr client, std::string mode = "full",
                                                           int retry_depth = 0) = 0;
    // The sessions
    [[nodiscard]] virtual std::shared_ptr<ChatController> session_for(std::string_view workspace_id) const = 0;
    [[nodiscard]] virtual std::function<std::string(const std::string&)> session_workspace_lookup() const = 0;
    [[nodiscard]] virtual std::string normalize_router_url(std::string_view router_url) const = 0;
    virtual boost::asio::awaitable<void> emit_workspaces() = 0;
    virtual void ensure_bootstrap_task() = 0;
    virtual boost::asio::awaitable<void> load_enabled_sessions() = 0;
    virtual boost::asio::awaitable<void> upgrade_sessions() = 0;
    virtual boost::asio::awaitable<void> downgrade_sessions_locked() = 0;
    /// The hub as its sign-in, held for the length of an operation or a
    /// background task (the hub lives in a shared pointer).
    [[nodiscard]] virtual std::shared_ptr<HubSignin> signin_self() = 0;

protected:
    HubSigninHost() = default;
    ~HubSigninHost() = default;
    HubSigninHost(const HubSigninHost&) = default;
    HubSigninHost& operator=(const HubSigninHost&) = default;
};

class HubSignin : public HubSigninHost, public HubTabs {
public:
    /// The hub lock and the sign-in swap lock (always taken before it).
    common::AsyncMutex& lock() noexcept { return lock_; }
    common::AsyncMutex& auth_op_lock() noexcept { return auth_op_lock_; }
    [[nodiscard]] const std::shared_ptr<auth::OidcProvider>& oidc() const noexcept { return oidc_; }
    [[nodiscard]] const std::shared_ptr<SharedTunnel>& shared() const noexcept { return shared_; }
    [[nodiscard]] const std::map<std::string, TunnelPoolEntry>& pool_entries() const noexcept { return pool_; }
    [[nodiscard]] double idle_close_ttl() const noexcept { return idle_close_ttl_; }
    /// How long a background tunnel open may take, in seconds of the hub's clock.
    static constexpr double TUNNEL_OPEN_TIMEOUT_S = 45.0;

    /// 32 lowercase hex digits naming a (router, signed-in user) pair: the
    /// first half of SHA-256 over the address (trailing "/" removed), a NUL
    /// and the token's "sub" claim. Never built from the token itself, so a
    /// refreshed token keeps its tunnel. Never throws.
    [[nodiscard]] static std::string tunnel_key(std::string_view router_url, std::string_view token);
    /// The sign-in's current unexpired access token, "" when none (also on
    /// any error).
    [[nodiscard]] std::string oidc_access_token() const;
    /// The signed-in user's claims (a copy), empty when not signed in.
    [[nodiscard]] boost::json::object oidc_user() const;

    /// Binds a tab to local mode (no token; the first such tab boots the
    /// sessions), to its user's pooled tunnel, or parks it while one
    /// background open per key connects it. Never waits for the network.
    /// Throws std::runtime_error "auth_mismatch: ..." when another identity
    /// is connected or connecting.
    boost::asio::awaitable<void> authenticate_client(UiClientPtr client, std::string token, std::string router_url);
    /// True when the hub has an active tunnel once the running opens ended
    /// or `timeout` seconds (of the hub's clock) passed; the opens go on.
    boost::asio::awaitable<bool> wait_tunnel(double timeout);
    /// A departed tab (already removed from the registry): gives back its
    /// tunnel hold and its parked place at once; after the grace, denies the
    /// pending permissions of a workspace nobody views and fails the tab's
    /// open UI acknowledgements unless it came back.
    boost::asio::awaitable<void> release_client(UiClientPtr client);

    /// Moves every tab to the tunnel of `token` (the provider's current
    /// token wins when it has one): releases the tabs, closes the active
    /// entry, re-authenticates each tab. Nothing changes when the active
    /// tunnel already has that key. Errors of the release and close
    /// propagate; one tab's failed re-authentication is logged.
    boost::asio::awaitable<void> reconnect_with_token(std::string token);
    /// reconnect_with_token with the provider's current token.
    boost::asio::awaitable<void> auth_after_login();
    /// reconnect_with_token("") unless no tunnel is active or opening.
    boost::asio::awaitable<void> auth_after_logout();

    /// The signed-in user's profile (token claims overlaid by the router's
    /// answer), cached per (router, user) for `ttl` seconds; empty without
    /// a token or when nothing is known.
    boost::asio::awaitable<boost::json::object> user_info(double ttl);
    boost::asio::awaitable<boost::json::object> user_info();
    /// The router's billing summary through the active tunnel's agent;
    /// empty in local mode, on any failure and for an answer that is no object.
    boost::asio::awaitable<boost::json::object> billing_summary();
    /// "<router without trailing '/'>|user:<sub>", or "|tok:" and the first
    /// 16 hex digits of SHA-256 over the token when it has no usable "sub".
    [[nodiscard]] static std::string user_info_cache_key(std::string_view router_url, std::string_view token);

    [[nodiscard]] const std::string& active_tunnel_key() const noexcept { return active_tunnel_key_; }
    [[nodiscard]] std::int64_t auth_epoch() const noexcept { return auth_epoch_; }
    /// The parked tabs by tunnel key.
    [[nodiscard]] const std::map<std::string, std::vector<UiClientPtr>>& pending_auth() const noexcept
    {
        return pending_auth_;
    }
    /// The background tunnel opens that are running, by key.
    [[nodiscard]] const std::map<std::string, common::TaskPtr>& tunnel_tasks() const noexcept { return tunnel_tasks_; }
    [[nodiscard]] const common::TaskPtr& idle_close_task() const noexcept { return idle_close_task_; }

protected:
    using HubTabs::HubTabs;
    ~HubSignin() = default;
    HubSignin(const HubSignin&) = delete;
    HubSignin& operator=(const HubSignin&) = delete;

    /// Runs after a sign-in completes and after each token refresh.
    boost::asio::awaitable<void> after_oidc_login();
    /// Starts the background open of `key` unless one runs. Expects lock_ held.
    void ensure_tunnel_task(const std::string& key, const std::string& url, const std::string& token);
    boost::asio::awaitable<void> open_tunnel_task(std::string key, std::string url, std::string token,
                                                  std::int64_t epoch);
    /// The open's completion of its parked tabs (auth_ok, snapshot), without the lock.
    boost::asio::awaitable<void> complete_parked(std::vector<UiClientPtr> tabs);
    boost::asio::awaitable<void> finalize_departure(std::string wid, std::string cid);
    /// Clears the tab's binding, takes it out of every parked list and gives
    /// back the hold of a bound tab. Expects lock_ held; awaits nothing.
    void release_tunnel_locked(const UiClientPtr& client);
    void note_no_clients_locked();
    void cancel_idle_close_locked();
    void schedule_idle_close_locked();
    boost::asio::awaitable<void> idle_close_loop(double ttl, std::uint64_t run);
    /// Takes the entry out of the pool, stops and closes its tunnel, and for
    /// the active entry returns the sessions to local mode. Expects lock_ held.
    boost::asio::awaitable<void> close_tunnel_entry_locked(std::string key);
    /// One user-information request at the router; never fails but for a
    /// cancellation (the token's claims are the fallback).
    boost::asio::awaitable<boost::json::object> fetch_user_info(std::string router_url, std::string token);
};

} // namespace quorv_ai_agent_vyn::control
