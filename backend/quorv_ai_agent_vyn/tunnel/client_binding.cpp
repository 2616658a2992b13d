// TunnelClient: binding a task to the live connection, with the liveness
// check of an already bound task, the one shared bind per task id and the
// best-effort HTTP registration after each acknowledged bind.
#include <boost/asio/error.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/host_platform.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

bool bound_on_current(const TunnelClient::State& s, const std::string& tid)
{
    if (!s.connection_id || s.connection_id->empty())
        return false;
    auto it = s.bind_conn_by_tid.find(tid);
    return it != s.bind_conn_by_tid.end() && it->second == *s.connection_id;
}

[[noreturn]] void throw_cancelled()
{
    throw boost::system::system_error(asio::error::operation_aborted);
}

// The outcome of a finished bind for the caller that started it.
bool outcome_of(const TunnelClient::BindFlight& flight)
{
    if (flight.error)
        std::rethrow_exception(flight.error);
    return !flight.cancelled && flight.result;
}

} // namespace

asio::awaitable<bool> TunnelClient::register_task(std::string task_id)
{
    auto self = shared_from_this();
    State& s = *s_;
    const std::string tid = common::strip(task_id);
    if (tid.empty())
        co_return false;

    // A task bound on this connection is not bound again, but a run must not
    // start on a socket that died quietly: prove the connection alive.
    if (bound_on_current(s, tid) && ws_socket_open()) {
        bool alive = probe_age() < ping_interval() * PONG_PROBE_AGE_FRACTION;
        if (!alive)
            alive = co_await probe_pong();
        if (alive) {
            note_activity();
            co_return true;
        }
        tunnel_log()->info("pre-run pong probe failed task={}; recycling tunnel", tid);
        const std::optional<std::string> saved = s.connection_id;
        if (common::WsConnection* ws = s.ws) {
            std::optional<std::string> ignored = co_await failure_of(ws->close(1001, "pre-run probe failed"));
            (void)ignored;
        }
        // The ready wait is for the next connection: until the closed one
        // has been torn down, the tunnel still counts as ready.
        const double deadline = s.clock.monotonic_seconds() + PONG_REARM_TIMEOUT_SECONDS;
        if (!s.conn_ended.is_set()) {
            auto ended = s.conn_ended.wait();
            auto limit = s.clock.sleep_for(seconds_of(PONG_REARM_TIMEOUT_SECONDS));
            std::size_t first = co_await common::race(std::move(ended), std::move(limit));
            (void)first;
        }
        try {
            co_await wait_ready(std::max(0.0, deadline - s.clock.monotonic_seconds()));
        } catch (const boost::system::system_error& e) {
            if (is_cancellation(e))
                throw;
        } catch (const std::exception&) {
        }
        if (s.connection_id == saved) {
            tunnel_log()->info("pre-run recycle did not re-establish tunnel; deferring bind task={}", tid);
            co_return false;
        }
        if (bound_on_current(s, tid)) {
            note_activity();
            co_return true;
        }
    }
    if (s.stop.is_set())
        co_return false;

    // Concurrent binds of one task would share its one acknowledgement slot:
    // every caller waits for the same bind instead.
    if (auto it = s.bind_inflight.find(tid); it != s.bind_inflight.end() && !it->second->finished) {
        std::shared_ptr<BindFlight> joined = it->second;
        co_await joined->done.wait();
        if (joined->cancelled)
            throw_cancelled();
        co_return outcome_of(*joined);
    }
    auto flight = std::make_shared<BindFlight>();
    s.bind_inflight[tid] = flight;
    s.bind_runs.spawn(s.ex, run_bind(flight, tid), "tunnel bind");
    try {
        co_await flight->done.wait();
    } catch (const boost::system::system_error& e) {
        // This caller gave up waiting; the bind runs on for later callers.
        if (!is_cancellation(e) || !flight->finished)
            throw;
    }
    co_return outcome_of(*flight);
}

asio::awaitable<void> TunnelClient::run_bind(std::shared_ptr<BindFlight> flight, std::string task_id)
{
    auto self = shared_from_this();
    try {
        flight->result = co_await register_task_impl(task_id);
    } catch (const boost::system::system_error& e) {
        if (is_cancellation(e))
            flight->cancelled = true;
        else
            flight->error = std::current_exception();
    } catch (...) {
        flight->error = std::current_exception();
    }
    flight->finished = true;
    // A newer bind that replaced this entry stays.
    if (auto it = s_->bind_inflight.find(task_id); it != s_->bind_inflight.end() && it->second == flight)
        s_->bind_inflight.erase(it);
    flight->done.set();
}

asio::awaitable<bool> TunnelClient::register_task_impl(std::string task_id)
{
    State& s = *s_;
    if (s.stop.is_set())
        co_return false;
    // The task stays in the re-bind set whatever this bind gives.
    if (s.task_ids.insert(task_id).second)
        save_registered_tasks(s.registry_dir, s.task_ids);
    if (!s.connection_id || s.connection_id->empty()) {
        auto hello = s.hello.wait();
        auto limit = s.clock.sleep_for(seconds_of(HELLO_WAIT_TIMEOUT_SECONDS));
        std::size_t first = co_await common::race(std::move(hello), std::move(limit));
        if (first == 1) {
            tunnel_log()->warn("hello timeout waiting for tunnel before bind task={}", task_id);
            co_return false;
        }
    }
    if (s.stop.is_set() || !s.connection_id || s.connection_id->empty())
        co_return false;

    const std::string platform(mcp_os::host_platform());
    const std::string shell(mcp_os::default_shell());
    std::string last_error;
    for (int attempt = 1; attempt <= BIND_RETRY_ATTEMPTS; ++attempt) {
        if (s.stop.is_set())
            co_return false;
        std::shared_ptr<PendingBind> record = expect_bind(task_id);
        // Through the queue, never straight onto the socket: an attempt made
        // while the tunnel is down goes out with the next connection.
        enqueue(json::object{{"type", "bind"}, {"task_id", task_id}, {"platform", platform}, {"shell", shell}});
        auto acked = record->event.wait();
        auto limit = s.clock.sleep_for(seconds_of(BIND_ACK_TIMEOUT_SECONDS));
        std::size_t first = co_await common::race(std::move(acked), std::move(limit));
        if (first == 0 && record->ok) {
            s.bind_conn_by_tid[task_id] = s.connection_id.value_or("");
            co_await http_register(task_id, platform, shell);
            co_return true;
        }
        if (first == 1) {
            if (auto it = s.pending_binds.find(task_id); it != s.pending_binds.end() && it->second == record)
                s.pending_binds.erase(it);
            last_error = "bind_ack timeout";
            tunnel_log()->warn("bind_ack timeout task={} attempt={}/{}", task_id, attempt, BIND_RETRY_ATTEMPTS);
        } else {
            last_error = "bind_ack ok=False";
            tunnel_log()->warn("bind_ack ok=False task={} attempt={}/{}", task_id, attempt, BIND_RETRY_ATTEMPTS);
        }
        if (attempt < BIND_RETRY_ATTEMPTS)
            co_await s.clock.sleep_for(seconds_of(BIND_RETRY_DELAY_SECONDS));
    }
    tunnel_log()->warn("register_task failed task={} after {} attempts ({})", task_id, BIND_RETRY_ATTEMPTS,
                       last_error);
    co_return false;
}

asio::awaitable<void> TunnelClient::http_register(std::string task_id, std::string platform, std::string shell)
{
    State& s = *s_;
    json::object body;
    body["task_id"] = task_id;
    body["connection_id"] = s.connection_id ? json::value(*s.connection_id) : json::value(nullptr);
    body["platform"] = platform;
    body["shell"] = shell;
    common::HttpRequest request;
    request.method = "POST";
    request.url = s.http_base + "/api/v1/register";
    request.headers = auth_headers();
    request.headers.add("Content-Type", "application/json");
    request.body = common::dumps(body);
    // Only a debug line either way: the tunnel bind is what counts.
    auto post = post_registration(std::move(request), task_id);
    std::optional<std::string> failure = co_await failure_of(std::move(post));
    if (failure)
        tunnel_log()->debug("http register secondary failed task={}: {}", task_id, *failure);
}

asio::awaitable<void> TunnelClient::post_registration(common::HttpRequest request, std::string task_id)
{
    common::HttpResponse response = co_await s_->http->request(std::move(request));
    bool ok = false;
    if (response.status == 200) {
        json::value parsed = response.body.empty() ? json::value(nullptr) : common::loads(response.body);
        if (!common::py_truthy(parsed))
            parsed = json::object{};
        if (!parsed.is_object())
            throw std::runtime_error("answer is not a JSON object");
        ok = common::member_flag(parsed.get_object(), "ok");
    }
    if (!ok)
        tunnel_log()->debug("http register secondary miss task={} status={} (ws bind ok)", task_id, response.status);
}

void TunnelClient::unregister_task_local(std::string_view task_id)
{
    State& s = *s_;
    const std::string tid = common::strip(task_id);
    if (tid.empty() || s.task_ids.erase(tid) == 0)
        return;
    s.bind_conn_by_tid.erase(tid);
    save_registered_tasks(s.registry_dir, s.task_ids);
}

} // namespace quorv_ai_agent_vyn::tunnel
