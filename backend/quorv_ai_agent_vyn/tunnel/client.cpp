// TunnelClient: state, public surface, keep-alive and statistics.
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <cmath>
#include <random>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;

common::Clock::Duration seconds_of(double seconds)
{
    return std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(seconds));
}

asio::awaitable<void> until_first(asio::awaitable<void> a, asio::awaitable<void> b)
{
    std::size_t first = co_await common::race(std::move(a), std::move(b));
    (void)first;
}

TunnelClient::State::State(asio::any_io_executor executor, common::WorkerPool& worker_pool,
                           TunnelClientOptions options)
    : ex(std::move(executor)), pool(worker_pool),
      clock(options.clock ? *options.clock : common::system_clock()), registry_dir(options.registry_dir),
      callbacks(std::move(options.callbacks)), tls(options.tls), rng(std::random_device{}())
{
}

std::shared_ptr<TunnelClient> TunnelClient::create(asio::any_io_executor executor, common::WorkerPool& pool,
                                                   TunnelClientOptions options)
{
    return std::shared_ptr<TunnelClient>(new TunnelClient(std::move(executor), pool, std::move(options)));
}

TunnelClient::TunnelClient(asio::any_io_executor executor, common::WorkerPool& pool, TunnelClientOptions options)
{
    std::string router_url = options.router_url;
    while (!router_url.empty() && router_url.back() == '/')
        router_url.pop_back();
    const std::string base = http_base(router_url);
    const std::string ws = ws_url(router_url);
    // The upgrade carries the bearer token and the router sends tool calls
    // that run commands here: neither may cross the network in the clear.
    if (!common::url_may_carry_secret(base) || !common::url_may_carry_secret(ws))
        throw TunnelAddressError("router address " + router_url
                                 + " would carry the sign-in token and tool calls unencrypted; use https "
                                   "(plain http is accepted only for this machine's loopback addresses)");
    const std::string token = options.bearer_token;
    s_ = std::make_unique<State>(executor, pool, std::move(options));
    s_->router_url = std::move(router_url);
    s_->http_base = base;
    s_->ws_url = ws;
    update_token(token);
    common::HttpClientOptions http_options;
    http_options.timeouts = common::HttpTimeouts::all(std::chrono::seconds(30));
    http_options.tls = s_->tls;
    s_->http = std::make_unique<common::HttpClient>(executor, std::move(http_options));
    s_->task_ids = load_registered_tasks(s_->registry_dir);
    load_affinity_cookies(s_->http->cookies(), s_->router_url, s_->registry_dir);
}

TunnelClient::~TunnelClient() = default;

void TunnelClient::update_token(std::string_view bearer_token)
{
    s_->bearer_token = common::strip(bearer_token);
    s_->bearer_sub = jwt_sub(s_->bearer_token);
}

const std::string& TunnelClient::bearer_sub() const noexcept
{
    return s_->bearer_sub;
}

common::HttpHeaders TunnelClient::auth_headers() const
{
    common::HttpHeaders headers;
    if (!s_->bearer_token.empty())
        headers.add("Authorization", "Bearer " + s_->bearer_token);
    return headers;
}

std::set<std::string> TunnelClient::registered_task_ids() const
{
    return s_->task_ids;
}

std::optional<std::string> TunnelClient::connection_id() const
{
    return s_->connection_id;
}

std::optional<std::string> TunnelClient::pod_name() const
{
    return s_->pod_name;
}

std::string TunnelClient::worker_mcp_os_url() const
{
    if (!s_->mcp_os_url || s_->mcp_os_url->empty())
        throw std::runtime_error("mcp_os_url not received from router hello — refusing public ingress fallback");
    return *s_->mcp_os_url;
}

common::CookieJar& TunnelClient::cookies()
{
    return s_->http->cookies();
}

void TunnelClient::set_task_binder(TaskBinder binder)
{
    s_->binder = std::move(binder);
}

void TunnelClient::set_ready_listener(std::function<void(bool ready)> listener)
{
    s_->ready_listener = std::move(listener);
}

void TunnelClient::State::tell_ready(bool up)
{
    if (!ready_listener) return;
    try {
        ready_listener(up);
    } catch (const std::exception& e) {
        tunnel_log()->warn("ready listener failed: {}", e.what());
    }
}

std::size_t TunnelClient::running_tool_calls() const
{
    return s_->rpc_tasks.running();
}

std::size_t TunnelClient::queued_frames() const
{
    return s_->outbound.size();
}

void TunnelClient::enqueue(json::object frame)
{
    s_->outbound.put_nowait(std::move(frame));
}

std::shared_ptr<PendingControl> TunnelClient::expect_control(const std::string& request_id)
{
    auto record = std::make_shared<PendingControl>();
    s_->pending_control[request_id] = record;
    return record;
}

std::shared_ptr<PendingBind> TunnelClient::expect_bind(const std::string& task_id)
{
    auto record = std::make_shared<PendingBind>();
    s_->pending_binds[task_id] = record;
    return record;
}

std::shared_ptr<WatchQueue> TunnelClient::open_watch(const std::string& watch_id)
{
    auto queue = std::make_shared<WatchQueue>();
    s_->watch_queues[watch_id] = queue;
    return queue;
}

asio::awaitable<void> TunnelClient::wait_ready(double timeout_seconds)
{
    auto self = shared_from_this();
    State& s = *s_;
    if (s.stop.is_set())
        throw TunnelStoppedError();
    if (!s.ready.is_set()) {
        if (timeout_seconds < 0) {
            co_await until_first(s.ready.wait(), s.stop.wait());
        } else {
            auto either = until_first(s.ready.wait(), s.stop.wait());
            auto limit = s.clock.sleep_for(seconds_of(timeout_seconds));
            std::size_t first = co_await common::race(std::move(either), std::move(limit));
            if (first == 1)
                throw TunnelReadyTimeout("tunnel not ready within " + common::py_float_repr(timeout_seconds) + " s");
        }
    }
    if (s.stop.is_set())
        throw TunnelStoppedError();
    if (!s.mcp_os_url || s.mcp_os_url->empty())
        throw std::runtime_error("tunnel ready but mcp_os_url missing from hello");
}

void TunnelClient::stop()
{
    State& s = *s_;
    s.stop.set();
    s.ready.clear();
    s.hello.clear();
    s.fail_pending();
    s.after_hello_runs.cancel();
    // A cancelled bind ends false for the caller that started it; a
    // cancelled tool call sends no answer.
    s.bind_runs.cancel();
    s.bind_inflight.clear();
    s.rpc_tasks.cancel();
    for (const auto& waiter : std::exchange(s.pong_waiters, {}))
        waiter->set();
}

asio::awaitable<void> TunnelClient::close()
{
    auto self = shared_from_this();
    stop();
    s_->http->close();
    co_return;
}

void TunnelClient::State::fail_pending()
{
    while (!outbound.empty())
        (void)outbound.get_nowait();
    fail_waiters();
}

void TunnelClient::State::fail_waiters()
{
    for (auto& [id, record] : std::exchange(pending_control, {})) {
        record->error = json::object{{"message", "tunnel disconnected"}};
        record->event.set();
    }
    for (auto& [id, record] : std::exchange(pending_binds, {})) {
        record->ok = false;
        record->event.set();
    }
    for (auto& [id, queue] : std::exchange(watch_queues, {}))
        queue->put_nowait(json::object{{"done", true}, {"error", json::object{{"message", "tunnel disconnected"}}}});
}

// --- Keep-alive ------------------------------------------------------------------

bool TunnelClient::State::is_active() const
{
    return last_activity_ts != 0.0 && clock.wall_seconds() - last_activity_ts < ACTIVE_GRACE_SECONDS;
}

double TunnelClient::ping_interval() const
{
    return s_->is_active() ? WS_APP_PING_INTERVAL : WS_APP_PING_INTERVAL_IDLE;
}

void TunnelClient::note_activity(bool rpc)
{
    const double now = s_->clock.wall_seconds();
    s_->last_activity_ts = now;
    if (rpc)
        s_->last_rpc_ts = now;
}

double TunnelClient::probe_age() const
{
    if (s_->last_pong_ts != 0.0)
        return s_->clock.wall_seconds() - s_->last_pong_ts;
    return ping_interval() * WS_PONG_MISSED_LIMIT;
}

bool TunnelClient::ws_socket_open() const
{
    return s_->ws != nullptr && s_->ws->is_open();
}

asio::awaitable<void> TunnelClient::send_app_ping(common::WsConnection& ws)
{
    auto self = shared_from_this();
    auto guard = co_await s_->send_lock.lock();
    co_await ws.write_text(R"({"type": "ping"})");
}

asio::awaitable<bool> TunnelClient::probe_pong()
{
    auto self = shared_from_this();
    State& s = *s_;
    common::WsConnection* ws = s.ws;
    if (ws == nullptr || s.stop.is_set())
        co_return false;
    const double before = s.last_pong_ts;
    auto waiter = std::make_shared<common::AsyncEvent>();
    s.pong_waiters.push_back(waiter);
    struct Forget {
        State& s;
        std::shared_ptr<common::AsyncEvent> waiter;
        ~Forget() { std::erase(s.pong_waiters, waiter); }
    } forget{s, waiter};
    if (!s.pong_pending) {
        std::optional<std::string> failed = co_await failure_of(send_app_ping(*ws));
        if (failed)
            co_return false;
        if (s.last_pong_ts > before)
            co_return true;
    }
    auto pong = waiter->wait();
    auto limit = s.clock.sleep_for(seconds_of(PONG_PROBE_TIMEOUT_SECONDS));
    std::size_t first = co_await common::race(std::move(pong), std::move(limit));
    co_return first == 0;
}

asio::awaitable<void> TunnelClient::app_ping_loop()
{
    auto self = shared_from_this();
    State& s = *s_;
    int missed = 0;
    while (!s.stop.is_set()) {
        co_await s.clock.sleep_for(seconds_of(ping_interval()));
        if (s.stop.is_set())
            co_return;
        if (s.pong_pending) {
            ++missed;
        } else {
            missed = 0;
            s.pong_pending = true;
        }
        common::WsConnection* ws = s.ws;
        if (ws == nullptr || s.stop.is_set())
            co_return;
        std::optional<std::string> failed = co_await failure_of(send_app_ping(*ws));
        if (failed) {
            // The dying socket is the receive loop's to notice.
            s.pong_pending = false;
            co_return;
        }
        if (missed >= WS_PONG_MISSED_LIMIT) {
            ++s.pong_timeouts;
            tunnel_log()->warn(
                "tunnel app-level pong timeout after {} pings (conn={}); closing socket to force reconnect", missed,
                s.connection_id && !s.connection_id->empty() ? *s.connection_id : "?");
            ws = s.ws;
            if (ws != nullptr && !s.stop.is_set()) {
                std::optional<std::string> ignored = co_await failure_of(ws->close(1001, "pong timeout"));
                (void)ignored;
            }
            co_return;
        }
    }
}

namespace {

json::value rounded_or_null(double ts, double now, int digits)
{
    if (ts == 0.0)
        return nullptr;
    const double scale = std::pow(10.0, digits);
    return std::round((now - ts) * scale) / scale;
}

json::value optional_text(const std::optional<std::string>& v)
{
    return v ? json::value(*v) : json::value(nullptr);
}

} // namespace

json::object TunnelClient::stats() const
{
    const State& s = *s_;
    const double now = s.clock.wall_seconds();
    json::object out;
    out["up"] = s.ready.is_set();
    out["http"] = s.connection_id.has_value() && !s.connection_id->empty();
    out["connection_id"] = optional_text(s.connection_id);
    out["pod_name"] = optional_text(s.pod_name);
    out["mcp_os_url"] = optional_text(s.mcp_os_url);
    out["reconnects"] = s.reconnects;
    out["affinity_failures"] = s.affinity_failures;
    out["poison_clears"] = s.poison_clears;
    out["control_timeouts"] = s.control_timeouts;
    out["dropped_frames"] = s.dropped_frames;
    out["pong_timeouts"] = s.pong_timeouts;
    out["last_pong_age"] = rounded_or_null(s.last_pong_ts, now, 3);
    out["attempt"] = s.active_attempt;
    out["connected_at"] = s.last_conn_ts;
    out["last_close_code"] = s.last_close_code ? json::value(*s.last_close_code) : json::value(nullptr);
    out["last_close_reason"] = close_reason_text(s.last_close_reason);
    out["registered_tasks"] = static_cast<std::int64_t>(s.task_ids.size());
    out["idle"] = !s.is_active();
    out["ping_interval"] = std::round(ping_interval() * 10.0) / 10.0;
    out["last_activity_s"] = rounded_or_null(s.last_activity_ts, now, 1);
    out["last_rpc_s"] = rounded_or_null(s.last_rpc_ts, now, 1);
    out["bytes_sent"] = s.bytes_sent;
    out["bytes_recv"] = s.bytes_recv;
    return out;
}

} // namespace quorv_ai_agent_vyn::tunnel
