// The workspace hub's tab departure (the tab's tunnel hold given back at
// once, its workspace's pending permissions denied after the grace) and
// the idle close of the shared tunnel nobody needs.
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

using hub_detail::failure_text;
using hub_detail::wait_of;

// The close of a pool entry's connections once the entry left the pool.
asio::awaitable<void> finish_close(std::shared_ptr<SharedTunnel> shared)
{
    auto closing = shared->close();
    const auto failure = co_await common::failure_of(std::move(closing));
    if (failure) hub_detail::hub_logger()->warn("tunnel pool close failed: {}", *failure);
}

asio::awaitable<void> deny_pending(std::shared_ptr<ChatController> session)
{
    co_await session->auto_deny_pending_permissions();
}

} // namespace

// --- Tab departure ----------------------------------------------------------------------------

asio::awaitable<void> HubSignin::release_client(UiClientPtr client)
{
    auto self = signin_self();
    const std::string wid = common::strip(client->viewing_id);
    const std::string cid = common::strip(client->client_id);
    {
        auto guard = co_await lock_.lock();
        release_tunnel_locked(client);
    }
    if (!wid.empty() && clients_viewing(wid).empty()) {
        if (auto session = session_for(wid)) session->set_context_poll_enabled(false);
    }
    if ((!wid.empty() && clients_viewing(wid).empty()) || !cid.empty())
        common::spawn(executor_, finalize_departure(wid, cid), "ui client departure");
}

asio::awaitable<void> HubSignin::finalize_departure(std::string wid, std::string cid)
{
    auto self = signin_self();
    bool cancelled = false;
    try {
        co_await clock_->sleep_for(wait_of(UI_CLIENT_GRACE_SECONDS));
    } catch (...) {
        if (!common::is_cancellation(std::current_exception())) throw;
        cancelled = true;
    }
    if (cancelled) co_return;
    if (!wid.empty()) {
        // A tab (the returning one or another) views it again: nothing to do.
        if (!clients_viewing(wid).empty()) co_return;
        if (auto session = session_for(wid)) common::spawn(executor_, deny_pending(session), "auto-deny permissions");
    }
    if (!cid.empty() && !client_by_id(cid)) (void)fail_ui_pending_for_client(cid);
}

void HubSignin::release_tunnel_locked(const UiClientPtr& client)
{
    const std::string key = client->tunnel_key;
    // Only a bound tab holds a reference; a parked one (or one whose open
    // failed) holds none and must not lower the count of an entry that a
    // later open created under the same key.
    const bool held = client->authenticated && !key.empty();
    client->tunnel_key.clear();
    client->router_url.clear();
    client->authenticated = false;
    // A tab that holds nothing waits for no open either: otherwise a
    // departed tab would be bound and counted when the open ends, and the
    // tunnel would never count as idle.
    for (auto it = pending_auth_.begin(); it != pending_auth_.end();) {
        std::erase(it->second, client);
        it = it->second.empty() ? pending_auth_.erase(it) : std::next(it);
    }
    if (!held) return;
    auto entry = pool_.find(key);
    if (entry == pool_.end()) return;
    entry->second.refcount = std::max<std::int64_t>(0, entry->second.refcount - 1);
    if (entry->second.refcount > 0)
        cancel_idle_close_locked();
    else
        note_no_clients_locked();
}

// --- Idle close -------------------------------------------------------------------------------

void HubSignin::note_no_clients_locked()
{
    no_clients_since_ = clock_->monotonic_seconds();
    schedule_idle_close_locked();
}

void HubSignin::cancel_idle_close_locked()
{
    no_clients_since_.reset();
    if (common::is_running(idle_close_task_)) idle_close_task_->cancel();
    idle_close_task_.reset();
}

void HubSignin::schedule_idle_close_locked()
{
    if (idle_close_ttl_ <= 0.0) return;
    // A running timer keeps its deadline.
    if (common::is_running(idle_close_task_)) return;
    const std::uint64_t run = ++idle_close_runs_;
    idle_close_task_ =
        common::BackgroundTask::start(executor_, idle_close_loop(idle_close_ttl_, run), "idle tunnel close");
}

asio::awaitable<void> HubSignin::idle_close_loop(double ttl, std::uint64_t run)
{
    auto self = signin_self();
    // A cancelled timer may end after a new one was scheduled.
    const ClearOwnHandle clear{idle_close_task_, idle_close_runs_, run};
    std::optional<std::string> failure;
    try {
        co_await clock_->sleep_for(wait_of(ttl));
        auto guard = co_await lock_.lock();
        if (!no_clients_since_) co_return;
        for (const auto& client : clients_) {
            if (!client->authenticated) continue;
            // A tab came back: this timer ends, its handle goes with it.
            no_clients_since_.reset();
            co_return;
        }
        if (shared_ && shared_->tunnel && !shared_->tunnel->registered_task_ids().empty()) {
            hub_detail::hub_logger()->info("idle tunnel close skipped — registered tasks remain");
            co_return;
        }
        hub_detail::hub_logger()->info("idle tunnel close after {:.0f}s without UI clients (no tasks)", ttl);
        co_await close_tunnel_entry_locked(active_tunnel_key_);
    } catch (...) {
        failure = failure_text();
    }
    if (failure) hub_detail::hub_logger()->warn("idle tunnel close failed: {}", *failure);
}

asio::awaitable<void> HubSignin::close_tunnel_entry_locked(std::string key)
{
    auto self = signin_self();
    auto found = pool_.find(key);
    if (found == pool_.end()) co_return;
    const TunnelPoolEntry entry = std::move(found->second);
    pool_.erase(found);
    try {
        if (entry.shared && entry.shared->tunnel) entry.shared->tunnel->stop();
    } catch (const std::exception& e) {
        hub_detail::hub_logger()->warn("tunnel stop failed: {}", e.what());
    }
    // Started before the session downgrade, so a failing downgrade never
    // leaves the entry's connections open.
    if (entry.shared) common::spawn(executor_, finish_close(entry.shared), "tunnel pool close");
    if (active_tunnel_key_ != key) co_return;
    shared_.reset();
    active_tunnel_key_.clear();
    co_await downgrade_sessions_locked();
    started_ = true;
}

} // namespace quorv_ai_agent_vyn::control
