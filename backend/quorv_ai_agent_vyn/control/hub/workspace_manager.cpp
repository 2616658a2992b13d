// The workspace hub itself: its creation, the focus field, the lookups of
// sessions and readiness, and the process-wide hub. The tabs' registry and
// routing are in workspace_manager_tabs.cpp.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/paths/defaults.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using hub_detail::nothing;

// Trimmed, every trailing "/" removed.
std::string_view trim_router_url(std::string_view url) noexcept
{
    url = common::strip_view(url);
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// Guards g_hub. get_hub holds it through a whole build, so two concurrent calls cannot each create
// a hub; it is not recursive, so nothing run by that build may call get_hub or current_hub on the
// same thread.
std::mutex g_hub_mutex;
WorkspaceHubPtr g_hub;

} // namespace

double tunnel_idle_close_seconds()
{
    const char* raw = std::getenv("PLIMO_TUNNEL_IDLE_CLOSE_SECONDS");
    double value = 0.0;
    try {
        // An unset variable is read as "0" and so leaves through the same check as a zero or a
        // negative number; "2.5" gives 2.5.
        value = common::py_float(boost::json::value(raw ? raw : "0"));
    } catch (const std::exception&) {
        return 0.0;  // not a number: no idle close
    }
    // "inf" would make a timer of an infinite duration and "nan" compares
    // false everywhere: neither is a time after which to close.
    if (!std::isfinite(value) || value <= 0.0) return 0.0;
    return value;
}

UiClient::UiClient(EmitFnPtr emit_fn, std::string viewing, std::int64_t generation, std::string id)
    : emit(std::move(emit_fn)),
      client_id(id.empty() ? common::uuid4() : std::move(id)),
      viewing_id(std::move(viewing)),
      ui_generation(generation)
{
}

// --- Construction -------------------------------------------------------------------------

std::shared_ptr<WorkspaceHub> WorkspaceHub::create(HubOptions options)
{
    // Checked before anything is built, since the pool is dereferenced below for the sign-in
    // provider.
    if (!options.executor) throw std::invalid_argument("workspace hub: no executor");
    if (options.pool == nullptr) throw std::invalid_argument("workspace hub: no worker pool");
    // Taken out before the options are moved whole into the constructor, which does not use the
    // credentials.
    auto credentials = std::move(options.credentials);
    // The shared pointer must own the hub before the callbacks below are made, as each captures a
    // weak pointer to it. The constructor could not do this wiring.
    std::shared_ptr<WorkspaceHub> hub(new WorkspaceHub(std::move(options)));
    // The provider calls back into the hub after a sign-in; it holds the hub
    // weakly, since the hub owns it.
    auth::OidcProviderOptions oidc_options;
    oidc_options.credentials = std::move(credentials);
    // Token expiry and the sign-in's waits run on the hub's clock.
    oidc_options.clock = hub->clock_;
    oidc_options.on_auth = [weak = std::weak_ptr<WorkspaceHub>(hub)]() -> asio::awaitable<void> {
        auto self = weak.lock();
        if (!self) return nothing();
        return self->after_oidc_login();
    };
    hub->oidc_ = auth::OidcProvider::create(hub->executor_, *hub->workers_, std::move(oidc_options));
    // A transport thread finds out; the loop tells the tabs.
    hub->master_watch_ = std::make_unique<mcp_os::MasterStateSubscription>(
        [weak = std::weak_ptr<WorkspaceHub>(hub), loop = hub->executor_](const fs::path& socket, bool alive) {
            // Captures nothing and takes its values as parameters, which are copied into the
            // coroutine's frame. Captures would live in this lambda object, which is gone once the
            // callback returns, before the coroutine has finished.
            auto announce = [](std::weak_ptr<WorkspaceHub> weak, fs::path socket, bool alive) -> asio::awaitable<void> {
                // Locked only when the coroutine runs, as the hub may have gone since the
                // callback; the strong pointer then keeps it alive across the await.
                auto self = weak.lock();
                if (!self) co_return;
                co_await self->announce_master_state(std::move(socket), alive);
            };
            common::spawn(loop, announce(weak, socket, alive), "ssh master status");
        });
    return hub;
}

WorkspaceHub::WorkspaceHub(HubOptions options)
    : HubSignin(std::move(options.executor), options.pool, options.ssh_store_pool,
               options.clock != nullptr ? options.clock : &common::system_clock(), std::move(options.browsers))
{
    // The base took only the executor, pools, clock and browsers, so the factory and the router
    // address are still intact here.
    session_factory_ = std::move(options.session_factory);
    std::string_view url = trim_router_url(options.router_url);
    default_router_url_ = url.empty() ? std::string(DEFAULT_MCP_ROUTER_URL) : std::string(url);
    router_url_ = default_router_url_;
    started_at_ = clock_->monotonic_seconds();
    // Read from the environment during construction, so the variable has to be set before create()
    // is called.
    idle_close_ttl_ = tunnel_idle_close_seconds();
}

WorkspaceHub::~WorkspaceHub() = default;

bool WorkspaceHub::runs_on(const HubOptions& options) const noexcept
{
    // A null SSH pool stands for the general pool, so leaving it null and naming the same pool
    // twice compare equal. Clock, credentials, browsers and session factory are not compared: a
    // difference in those alone does not make get_hub rebuild.
    const common::WorkerPool* ssh_store = options.ssh_store_pool != nullptr ? options.ssh_store_pool : options.pool;
    return executor_ == options.executor && workers_ == options.pool && ssh_store_workers_ == ssh_store;
}

std::string WorkspaceHub::focused_id() const
{
    // The value is copied out under the lock, because a reference would be read after the lock is
    // released.
    std::lock_guard guard(focused_mutex_);
    return focused_id_;
}

void WorkspaceHub::set_focused_id(std::string workspace_id)
{
    std::lock_guard guard(focused_mutex_);
    focused_id_ = std::move(workspace_id);
}

// --- Lookups and readiness ------------------------------------------------------------------

std::string WorkspaceHub::normalize_router_url(std::string_view router_url) const
{
    std::string_view url = trim_router_url(router_url);
    return url.empty() ? default_router_url_ : std::string(url);
}

// Falls back to the first session when the focus is empty or names no session: with sessions A and
// B and focus "C" the result is A. Null means that there are no sessions. The list is read without
// a lock, so this belongs on the hub's loop.
std::shared_ptr<ChatController> WorkspaceHub::focused_session() const
{
    const std::string focus = focused_id();
    if (!focus.empty()) {
        for (const auto& [id, session] : sessions_)
            if (id == focus) return session;
    }
    if (sessions_.empty()) return nullptr;
    return sessions_.front().second;
}

std::shared_ptr<BootstrapState> WorkspaceHub::state() const
{
    auto session = focused_session();
    return session ? session->state() : nullptr;
}

void WorkspaceHub::set_state(std::shared_ptr<BootstrapState> state)
{
    // Without any session the new state is dropped.
    if (auto session = focused_session()) session->set_state(std::move(state));
}

bool WorkspaceHub::ready() const
{
    // A non-empty error overrides everything else. With no sessions there is none to wait for and
    // started_ decides; otherwise only the session chosen by focused_session() counts, so another
    // one still starting does not hold readiness back.
    if (error_ && !error_->empty()) return false;
    if (sessions_.empty()) return started_;
    auto session = focused_session();
    return session && session->ready();
}

std::shared_ptr<ChatController> WorkspaceHub::session_for(std::string_view workspace_id) const
{
    std::string_view id = common::strip_view(workspace_id);
    // Only a blank id means the focused session. An unknown id gives null rather than the
    // fallback, so a message for a missing workspace does not land in another one.
    if (id.empty()) return focused_session();
    for (const auto& [key, session] : sessions_)
        if (key == id) return session;
    return nullptr;
}

std::shared_ptr<ChatController> WorkspaceHub::session_for_task(std::string_view task_id) const
{
    const std::string id(common::strip_view(task_id));
    // The first session in list order that matches wins, by its current task or by its known ones.
    // An empty id can match only a session whose current task id is empty.
    for (const auto& [key, session] : sessions_) {
        const auto& state = session->state();
        if (state && state->task_id == id) return session;
        if (!id.empty() && session->known_task_ids().contains(id)) return session;
    }
    return nullptr;
}

std::string WorkspaceHub::workspace_id_for_task(std::string_view task_id) const
{
    auto session = session_for_task(task_id);
    return session ? session->workspace_registry_id() : std::string();
}

std::function<std::string(const std::string&)> WorkspaceHub::session_workspace_lookup() const
{
    // The returned function may outlive the hub, and then answers "" just as for an unknown task.
    return [weak = weak_from_this()](const std::string& task_id) {
        auto hub = weak.lock();
        return hub ? hub->workspace_id_for_task(task_id) : std::string();
    };
}

std::optional<fs::path> WorkspaceHub::path_for_workspace(std::string_view workspace_id)
{
    auto row = get_workspace(common::strip_view(workspace_id));
    if (!row || !row->enabled || row->path.empty()) return std::nullopt;
    try {
        // Made absolute first, since a relative path with no existing part could otherwise stay
        // relative. The folder need not exist, so a result is no proof that it does.
        return fs::weakly_canonical(fs::absolute(fs::path(row->path)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --- The process-wide hub ---------------------------------------------------------------------------

WorkspaceHubPtr get_hub(std::string_view router_url, const HubOptions& options)
{
    std::string_view trimmed = trim_router_url(router_url);
    const std::string address = trimmed.empty() ? std::string(DEFAULT_MCP_ROUTER_URL) : std::string(trimmed);
    std::lock_guard guard(g_hub_mutex);
    auto build = [&] {
        // The options are copied because create() consumes them; the address argument replaces
        // their own router_url.
        HubOptions o = options;
        o.router_url = address;
        g_hub = WorkspaceHub::create(std::move(o));
        // The ui tools, below the hub, reach the process-wide one.
        mcp_os::set_ui_tool_host(g_hub);
        return g_hub;
    };
    if (!g_hub || !g_hub->runs_on(options)) return build();
    if (!router_url.empty() && !g_hub->shared() && g_hub->pool_entries().empty() &&
        g_hub->default_router_url() != address)
        return build();
    return g_hub;
}

// Null until the first get_hub; unlike that function it never builds.
WorkspaceHubPtr current_hub()
{
    std::lock_guard guard(g_hub_mutex);
    return g_hub;
}

void reset_hub_for_test()
{
    std::lock_guard guard(g_hub_mutex);
    // Drops only this reference: other holders keep the hub alive, and without them it is
    // destroyed here, under the lock.
    g_hub.reset();
}

} // namespace quorv_ai_agent_vyn::control
