// The shared tunnel: opening it, its hello callbacks and sweep, the task map,
// and re-pointing tasks at the worker's tool server with deferred retries.
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap_detail.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/tool_call_ledger.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view BUSY_PHRASE = "active root run in progress";

// The deferral line goes to the root logger, as operators grep for it there.
spdlog::logger& root_log()
{
    static const auto logger = common::get_logger("root");
    return *logger;
}

// One rebind request; its answer is not used.
asio::awaitable<void> send_rebind(std::shared_ptr<AgentClient> agent, std::string task_id, std::string url)
{
    (void)co_await agent->rebind_mcp(std::move(task_id), std::move(url));
}

common::Clock::Duration seconds_of(double seconds)
{
    return std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(seconds));
}

// What both hello callbacks share: the record once the open has built it
// (weak: the record owns the tunnel, whose callbacks hold this), and the
// lock the record takes over.
struct CallbackHolder {
    std::weak_ptr<SharedTunnel> shared;
    std::shared_ptr<common::AsyncMutex> rebind_lock = std::make_shared<common::AsyncMutex>();
};

asio::awaitable<void> nothing_to_await()
{
    co_return;
}

} // namespace

struct SharedTunnel::Internals {
    asio::any_io_executor executor;
    common::Clock* clock = nullptr;
    /// task id -> URL still to apply, in the order first deferred.
    std::vector<std::pair<std::string, std::string>> deferred;
    /// The retry loop: whether one runs, and the event its end sets.
    bool retry_running = false;
    std::shared_ptr<common::AsyncEvent> retry_ended;
    common::CancellationScope retry_scope;

    std::vector<std::pair<std::string, std::string>>::iterator find_deferred(std::string_view task_id)
    {
        return std::find_if(deferred.begin(), deferred.end(), [&](const auto& e) { return e.first == task_id; });
    }
    void drop_deferred(std::string_view task_id)
    {
        auto it = find_deferred(task_id);
        if (it != deferred.end())
            deferred.erase(it);
    }
    // Drops the entry only while it still holds `url`: a newer deferral
    // that replaced it meanwhile stays for the next round.
    void drop_deferred_if(std::string_view task_id, std::string_view url)
    {
        auto it = find_deferred(task_id);
        if (it != deferred.end() && it->second == url)
            deferred.erase(it);
    }
};

// --- Rebinding a task's tool server --------------------------------------------------

bool is_busy_rebind_refusal(std::string_view error_text)
{
    return common::lower(error_text).find(BUSY_PHRASE) != std::string::npos;
}

asio::awaitable<bool> rebind_task_mcp(std::shared_ptr<AgentClient> agent, std::string task_id,
                                      std::string mcp_os_url, std::shared_ptr<BootstrapState> state,
                                      bool retry_if_busy, DeferRebind on_deferred)
{
    const std::string url = common::strip(mcp_os_url);
    if (task_id.empty() || url.empty())
        co_return false;
    auto call = send_rebind(agent, task_id, url);
    const std::optional<std::string> failed = co_await common::failure_of(std::move(call));
    if (!failed) {
        if (state)
            state->worker_mcp_os_url = url;
        bootstrap_detail::log().info("rebound task {} mcp -> {}", task_id, url);
        co_return true;
    }
    const std::string& text = *failed;
    if (retry_if_busy && is_busy_rebind_refusal(text)) {
        root_log().info("mcp rebind deferred task={} (active run; retrying in background)", task_id);
        if (on_deferred) {
            try {
                on_deferred(task_id, url);
            } catch (...) {
                // A failing deferral must not turn into a failed rebind.
            }
        }
        co_return false;
    }
    bootstrap_detail::log().warn("mcp rebind failed task={}: {}", task_id, text);
    co_return false;
}

namespace {

// The background retry of busy rebinds: rounds after 5, 10, 20 and then
// every 30 s until nothing is left. A task left bound to a stale tool server
// breaks its tool calls for good, so the loop does not give up while the
// task is tracked: it ends when every entry is rebound, failed otherwise or
// dropped with its task (the session stopped), or when the record closes.
// An episode that lasts REBIND_RETRY_STILL_FAILING_ROUNDS rounds says so
// once; the rebind that ends it says so too.
asio::awaitable<void> retry_deferred_rebinds(std::shared_ptr<SharedTunnel> self)
{
    SharedTunnel::Internals& in = *self->internals;
    // Marks the loop ended however it ends (done, cancelled), at once on a
    // normal end so that a deferral right after starts a new one.
    struct EndMark {
        SharedTunnel::Internals& in;
        std::shared_ptr<common::AsyncEvent> ended;
        bool marked = false;
        void finish()
        {
            if (std::exchange(marked, true))
                return;
            if (in.retry_ended == ended)
                in.retry_running = false;
            ended->set();
        }
        ~EndMark() { finish(); }
    } end_mark{in, in.retry_ended};

    double delay = REBIND_RETRY_BASE_DELAY_SECONDS;
    int rounds = 0;
    bool said_failing = false;
    while (!in.deferred.empty()) {
        co_await in.clock->sleep_for(seconds_of(delay));
        const auto snapshot = in.deferred;
        for (const auto& [tid, url] : snapshot) {
            if (!self->task_states.contains(tid)) {
                in.drop_deferred(tid);
                continue;
            }
            // Rebound (or untracked and tracked again) since the snapshot:
            // sending the older URL now would move the task back.
            auto current = in.find_deferred(tid);
            if (current == in.deferred.end() || current->second != url)
                continue;
            std::shared_ptr<BootstrapState> state = self->task_states.at(tid);
            auto call = send_rebind(self->agent, tid, url);
            const std::optional<std::string> failed = co_await common::failure_of(std::move(call));
            if (failed) {
                if (is_busy_rebind_refusal(*failed))
                    continue;
                bootstrap_detail::log().warn("deferred rebind failed task={}: {}", tid, *failed);
                in.drop_deferred_if(tid, url);
                continue;
            }
            if (said_failing)
                bootstrap_detail::log().info("deferred rebind done task={} mcp -> {} after {} rounds", tid, url,
                                             rounds + 1);
            else
                bootstrap_detail::log().info("deferred rebind done task={} mcp -> {}", tid, url);
            if (state)
                state->worker_mcp_os_url = url;
            in.drop_deferred_if(tid, url);
        }
        if (in.deferred.empty())
            break;
        ++rounds;
        delay = std::min(delay * 2, REBIND_RETRY_MAX_DELAY_SECONDS);
        if (rounds == REBIND_RETRY_STILL_FAILING_ROUNDS && !said_failing) {
            said_failing = true;
            std::vector<std::string> left;
            for (const auto& entry : in.deferred)
                left.push_back(entry.first);
            std::sort(left.begin(), left.end());
            std::string listed;
            for (const std::string& tid : left)
                listed += (listed.empty() ? "" : ", ") + tid;
            bootstrap_detail::log().warn("deferred rebind still failing after {} rounds: [{}] (retrying every {} s)",
                                         rounds, listed, REBIND_RETRY_MAX_DELAY_SECONDS);
        }
    }
    end_mark.finish();
}

// After every hello once the record exists: point every known non-draft
// task at the worker URL that hello announced, one at a time, under the
// rebind lock.
asio::awaitable<void> hello_sweep(std::shared_ptr<CallbackHolder> holder)
{
    std::shared_ptr<SharedTunnel> self = holder->shared.lock();
    if (!self)
        co_return;
    auto guard = co_await self->rebind_lock->lock();
    const std::string url = self->tunnel->worker_mcp_os_url();
    std::set<std::string> ids = self->tunnel->registered_task_ids();
    for (const auto& entry : self->task_states)
        ids.insert(entry.first);
    for (const std::string& id : ids) {
        if (is_draft_task_id(id))
            continue;
        std::shared_ptr<BootstrapState> state;
        if (auto it = self->task_states.find(id); it != self->task_states.end())
            state = it->second;
        (void)co_await self->rebind_task(id, url, std::move(state), true);
    }
}

} // namespace

// --- The shared tunnel ---------------------------------------------------------------

void SharedTunnel::track_task(std::shared_ptr<BootstrapState> state)
{
    if (!state)
        return;
    const std::string id = state->task_id;
    task_states[id] = std::move(state);
}

void SharedTunnel::untrack_task(std::string_view task_id)
{
    if (auto it = task_states.find(std::string(task_id)); it != task_states.end())
        task_states.erase(it);
    internals->drop_deferred(task_id);
    tunnel->unregister_task_local(task_id);
}

std::set<std::string> SharedTunnel::all_task_ids() const
{
    std::set<std::string> ids;
    for (const auto& entry : task_states)
        ids.insert(entry.first);
    return ids;
}

asio::awaitable<bool> SharedTunnel::rebind_task(std::string task_id, std::string mcp_os_url,
                                                std::shared_ptr<BootstrapState> state, bool retry_if_busy)
{
    auto self = shared_from_this();
    DeferRebind on_deferred;
    if (retry_if_busy)
        on_deferred = [self](const std::string& tid, const std::string& url) { self->defer_rebind(tid, url); };
    const bool rebound = co_await rebind_task_mcp(agent, task_id, std::move(mcp_os_url), std::move(state),
                                                  retry_if_busy, std::move(on_deferred));
    if (rebound)
        internals->drop_deferred(task_id);
    co_return rebound;
}

void SharedTunnel::defer_rebind(const std::string& task_id, const std::string& mcp_os_url)
{
    const std::string id = common::strip(task_id);
    if (id.empty())
        return;
    Internals& in = *internals;
    std::string url = common::strip(mcp_os_url);
    if (auto it = in.find_deferred(id); it != in.deferred.end())
        it->second = std::move(url);
    else
        in.deferred.emplace_back(id, std::move(url));
    if (in.retry_running)
        return;
    in.retry_running = true;
    in.retry_ended = std::make_shared<common::AsyncEvent>();
    in.retry_scope.spawn(in.executor, retry_deferred_rebinds(shared_from_this()), "deferred mcp rebinds");
}

std::vector<std::pair<std::string, std::string>> SharedTunnel::deferred_rebinds() const
{
    return internals->deferred;
}

asio::awaitable<void> SharedTunnel::close()
{
    auto self = shared_from_this();
    try {
        tunnel->stop();
    } catch (const std::exception&) {
    }
    try {
        co_await tunnel->close();
    } catch (const std::exception&) {
    }
    try {
        co_await agent->close();
    } catch (const std::exception&) {
    }
    Internals& in = *internals;
    if (in.retry_running) {
        std::shared_ptr<common::AsyncEvent> ended = in.retry_ended;
        in.retry_scope.cancel();
        try {
            co_await ended->wait();
        } catch (const std::exception&) {
        }
    }
    in.retry_running = false;
    in.retry_ended.reset();
}

// --- Opening -----------------------------------------------------------------------

namespace {

std::string model_text(const json::value& model)
{
    if (const auto* s = model.if_string())
        return std::string(*s);
    return common::dumps(model);
}

std::string choose_model(const json::array& models)
{
    for (const json::value& model : models)
        if (const auto* s = model.if_string(); s && *s == "auto")
            return "auto";
    return model_text(models.front());
}

tunnel::TunnelCallbacks make_callbacks(const std::shared_ptr<CallbackHolder>& holder,
                                       std::function<std::string(const std::string&)> session_workspace_id)
{
    tunnel::TunnelCallbacks callbacks;
    // Plain lambdas that return a coroutine of a free function: the
    // coroutine must not live on in a lambda's captures.
    callbacks.on_connection_id = [holder](std::string connection_id) {
        if (auto shared = holder->shared.lock(); shared && shared->agent)
            shared->agent->set_connection_id(connection_id);
        return nothing_to_await();
    };
    callbacks.on_hello = [holder] { return hello_sweep(holder); };
    callbacks.record_call = [](const std::string& task_id, const std::string& run_id, const std::string& tool_name,
                               const json::value& arguments) {
        record_call(task_id, run_id, tool_name, arguments);
    };
    callbacks.workspace_id_for_task = [lookup = std::move(session_workspace_id)](
                                          const std::string& task_id, const std::filesystem::path& root) {
        std::string id;
        if (lookup) {
            try {
                id = lookup(task_id);
            } catch (const std::exception&) {
                id.clear();
            }
        }
        if (id.empty())
            id = load_or_create_workspace_id(root).workspace_id;
        return id;
    };
    return callbacks;
}

asio::awaitable<void> run_tunnel(std::shared_ptr<tunnel::TunnelClient> client)
{
    co_await client->run_forever();
}

} // namespace

asio::awaitable<std::shared_ptr<SharedTunnel>> open_shared_tunnel(asio::any_io_executor executor,
                                                                  common::WorkerPool& pool,
                                                                  SharedTunnelOptions options)
{
    if (common::strip(options.bearer_token).empty())
        throw AuthRequiredError("auth_required: sign in (OIDC) before connecting to the cloud router");
    const std::string external_url = external_mcp_os_url(options.router_url);
    common::Clock& clock = options.clock ? *options.clock : common::system_clock();
    auto holder = std::make_shared<CallbackHolder>();

    tunnel::TunnelClientOptions tunnel_options;
    tunnel_options.router_url = options.router_url;
    tunnel_options.bearer_token = options.bearer_token;
    tunnel_options.registry_dir = options.registry_dir;
    tunnel_options.callbacks = make_callbacks(holder, std::move(options.session_workspace_id));
    tunnel_options.tls = options.tls;
    tunnel_options.clock = &clock;
    std::shared_ptr<tunnel::TunnelClient> client =
        tunnel::TunnelClient::create(executor, pool, std::move(tunnel_options));
    common::spawn(executor, run_tunnel(client), "shared tunnel run_forever");

    std::shared_ptr<ApiClient> api;
    std::shared_ptr<SharedTunnel> shared;
    std::exception_ptr failure;
    try {
        co_await client->wait_ready(-1);
        ApiClientOptions api_options;
        api_options.tls = options.tls;
        api = std::make_shared<ApiClient>(executor, options.router_url, options.bearer_token, api_options);
        auto agent = std::make_shared<AgentClient>(api, client->connection_id().value_or(""));
        json::array models = co_await agent->list_models();
        if (models.empty())
            throw std::runtime_error("no enabled models from Agent ListModels");
        std::string model_id = choose_model(models);
        const std::string worker_url = client->worker_mcp_os_url();
        bootstrap_detail::log().info("tunnel pod={} worker_mcp={} external={}", client->pod_name().value_or("(none)"),
                                     worker_url, external_url);

        shared = std::make_shared<SharedTunnel>();
        shared->tunnel = client;
        shared->agent = std::move(agent);
        shared->model_id = std::move(model_id);
        shared->mcp_router_os_url = external_url;
        shared->rebind_lock = holder->rebind_lock;
        shared->internals = std::make_shared<SharedTunnel::Internals>();
        shared->internals->executor = executor;
        shared->internals->clock = &clock;
        holder->shared = shared;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled open (the caller's time bound) cleans up all the same.
        co_await asio::this_coro::reset_cancellation_state();
        try {
            client->stop();
            co_await client->close();
            if (api)
                co_await api->aclose();
        } catch (const std::exception&) {
        }
        std::rethrow_exception(failure);
    }
    co_return shared;
}

} // namespace quorv_ai_agent_vyn::control
