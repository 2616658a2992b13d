// The fields of the workspace hub, in one struct the hub derives from
// privately: its header then shows what the hub does, this one what it holds.
// Only the hub reaches them; the order below is the order of their
// construction and, reversed, of their destruction. The lock rules are at the
// top of workspace_manager.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/auth/provider.hpp"
#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_types.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

struct HubState {
    HubState(boost::asio::any_io_executor executor, common::WorkerPool* workers, common::WorkerPool* ssh_store_workers,
             common::Clock* clock, std::shared_ptr<mcp_os::browser::BrowserPool> browsers)
        : executor_(std::move(executor)), workers_(workers),
          ssh_store_workers_(ssh_store_workers != nullptr ? ssh_store_workers : workers), clock_(clock),
          browsers_(std::move(browsers))
    {
    }

    /// WorkspaceHub::FanoutFn.
    using FanoutFn = std::function<boost::asio::awaitable<void>(const std::vector<UiClientPtr>& tabs,
                                                                 const boost::json::object& msg)>;
    /// WorkspaceHub::UiPending.
    using UiPending = std::shared_ptr<common::AsyncFuture<boost::json::value>>;

    using SessionList = std::vector<std::pair<std::string, std::shared_ptr<ChatController>>>;

    /// Clears a background task's handle when the task ends, only while the
    /// handle still names that run: the run may have been cancelled and a new
    /// one started in its place.
    struct ClearOwnHandle {
        common::TaskPtr& handle;
        const std::uint64_t& runs;
        std::uint64_t run;
        ~ClearOwnHandle()
        {
            if (runs == run) handle.reset();
        }
    };

    boost::asio::any_io_executor executor_;
    common::WorkerPool* workers_ = nullptr;
    /// Where SSH sessions run their store work; workers_ when none is given.
    common::WorkerPool* ssh_store_workers_ = nullptr;
    common::Clock* clock_ = nullptr;
    std::shared_ptr<mcp_os::browser::BrowserPool> browsers_;
    /// Null: ChatController::create.
    SessionFactory session_factory_;

    std::string default_router_url_;
    std::string router_url_;
    std::shared_ptr<auth::OidcProvider> oidc_;
    std::shared_ptr<SharedTunnel> shared_;
    std::map<std::string, TunnelPoolEntry> pool_;
    std::string active_tunnel_key_;
    SessionList sessions_;
    std::vector<std::pair<std::string, std::string>> broken_sessions_;
    mutable std::mutex focused_mutex_;
    std::string focused_id_;
    std::int64_t ui_generation_ = 0;
    std::vector<UiClientPtr> clients_;
    FanoutFn fanout_;
    std::map<std::string, UiClientPtr, std::less<>> clients_by_id_;
    /// Keyed by the tab's emitter (its identity).
    std::map<EmitFnPtr, std::shared_ptr<common::AsyncMutex>> client_refresh_locks_;
    common::AsyncMutex lock_;
    double started_at_ = 0.0;
    std::optional<std::string> error_;
    bool started_ = false;
    /// A boot is loading and has yet to take the signed-in tabs it paints:
    /// a tab signed in now is painted by it.
    bool bootstrap_loading_ = false;
    std::optional<std::vector<std::string>> models_cache_;
    common::TaskPtr models_task_;
    std::map<EmitFnPtr, common::TaskPtr> focus_refresh_tasks_;
    std::optional<double> no_clients_since_;
    common::TaskPtr idle_close_task_;
    double idle_close_ttl_ = 0.0;
    common::TaskPtr bootstrap_task_;
    std::set<std::string> migrated_roots_;
    common::TaskPtr migration_task_;
    std::map<std::string, std::vector<UiClientPtr>> pending_auth_;
    std::map<std::string, common::TaskPtr> tunnel_tasks_;
    common::AsyncMutex auth_op_lock_;
    std::int64_t auth_epoch_ = 0;

    /// The construction of a workspace in progress, and how many calls wait on it.
    struct Construction {
        common::AsyncMutex mutex;
        int users = 0;
    };
    std::map<std::string, std::shared_ptr<Construction>, std::less<>> constructions_;
    /// Hears of SSH masters lost and back, for the tabs (set by create()).
    std::unique_ptr<mcp_os::MasterStateSubscription> master_watch_;
    /// Numbers the background boots, so a run clears only its own handle.
    std::uint64_t bootstrap_runs_ = 0;
    std::chrono::steady_clock::duration start_limit_ = std::chrono::seconds(120);
    /// The routing emitter the hub last gave each session.
    std::map<const ChatController*, EmitFnPtr> hub_emits_;
    /// Messages handed over from other threads, delivered in arrival order
    /// by one drain at a time (loop only).
    std::deque<std::pair<std::string, boost::json::object>> threadsafe_emits_;
    bool draining_threadsafe_emits_ = false;

    // Sign-in
    std::map<std::string, boost::json::object> user_info_cache_;
    std::map<std::string, double> user_info_cache_at_;
    /// Numbers the idle-close timers, so a timer that ends clears only its
    /// own handle (a cancelled one may end after a new one started).
    std::uint64_t idle_close_runs_ = 0;

    // Tab refresh and UI requests
    std::map<std::string, UiPending, std::less<>> ui_pending_;
    /// Request id and owning client id, in the order the requests were opened.
    std::vector<std::pair<std::string, std::string>> ui_pending_clients_;
    /// Numbers the model fetch loops, so a loop clears only its own handle.
    std::uint64_t models_runs_ = 0;
};

} // namespace quorv_ai_agent_vyn::control
