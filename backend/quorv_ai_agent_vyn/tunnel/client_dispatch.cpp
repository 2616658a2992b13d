// TunnelClient: the dispatcher of incoming frames, the hello's follow-up and
// the re-binding of every known task.
#include <charconv>
#include <cmath>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_state.hpp"

namespace quorv_ai_agent_vyn::tunnel {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// A JSON value as a number: numbers and booleans as they are; text when the
// whole of it, white space (common::is_space) around it aside, is one
// optionally signed decimal number or "inf", "infinity" or "nan" in any case,
// within the double range; nothing for anything else.
std::optional<double> to_real(const json::value& v)
{
    switch (v.kind()) {
    case json::kind::bool_:
        return v.get_bool() ? 1.0 : 0.0;
    case json::kind::int64:
        return static_cast<double>(v.get_int64());
    case json::kind::uint64:
        return static_cast<double>(v.get_uint64());
    case json::kind::double_:
        return v.get_double();
    case json::kind::string: {
        std::string_view t = common::strip_view(std::string_view(v.get_string().data(), v.get_string().size()));
        bool negative = false;
        if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
            negative = t.front() == '-';
            t.remove_prefix(1);
        }
        if (t.empty() || t.front() == '+' || t.front() == '-')
            return std::nullopt;
        double out = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        if (ec != std::errc() || end != t.data() + t.size())
            return std::nullopt;
        return negative ? -out : out;
    }
    default:
        return std::nullopt;
    }
}

} // namespace

asio::awaitable<void> TunnelClient::handle_message(const std::string& raw)
{
    State& s = *s_;
    json::value parsed = common::loads(raw);
    if (!parsed.is_object())
        throw std::runtime_error("frame is not a JSON object: " + common::cp_truncate(raw, 200));
    json::object& msg = parsed.get_object();
    const std::string type = common::member_text(msg, "type");

    if (type == "hello") {
        s.connection_id = common::member_text(msg, "connection_id");
        if (std::string pod = common::member_text(msg, "pod_name", {.blank = common::Blank::strip}); !pod.empty())
            s.pod_name = std::move(pod);
        if (std::string url = common::member_text(msg, "mcp_os_url", {.blank = common::Blank::strip}); !url.empty())
            s.mcp_os_url = std::move(url);
        if (const json::value* soft = msg.if_contains("soft_wait_seconds"); soft && !soft->is_null()) {
            if (auto seconds = to_real(*soft))
                mcp_os::set_soft_wait_seconds(*seconds);
        }
        s.hello.set();
        const std::int64_t gen = ++s.hello_gen;
        // The re-binding runs beside the dispatcher: its acknowledgements
        // arrive through this same dispatcher.
        s.after_hello_runs.spawn(s.ex, after_hello(gen), "tunnel after_hello");
    } else if (type == "bind_ack") {
        const std::string tid = common::member_text(msg, "task_id", {.blank = common::Blank::strip});
        const bool ok = common::member_flag(msg, "ok");
        std::string err = common::member_text(msg, "error");
        if (err.empty())
            err = common::member_text(msg, "message");
        if (!ok && !err.empty())
            tunnel_log()->warn("bind_ack task={} ok=False error={}", tid, err);
        else
            tunnel_log()->debug("bind_ack task={} ok={}", tid, ok ? "True" : "False");
        if (auto it = s.pending_binds.find(tid); it != s.pending_binds.end()) {
            auto record = it->second;
            s.pending_binds.erase(it);
            record->ok = ok;
            record->event.set();
        }
    } else if (type == "task_evicted" || type == "task_rebound") {
        const std::string tid = common::member_text(msg, "task_id", {.blank = common::Blank::strip});
        if (tid.empty())
            co_return;
        const bool evicted = type == "task_evicted";
        if (evicted)
            tunnel_log()->warn("task evicted by another client task={}", tid);
        else
            tunnel_log()->info("task ownership rebound to this connection task={}", tid);
        const auto& hook = evicted ? s.callbacks.on_task_evicted : s.callbacks.on_task_rebound;
        if (hook) {
            auto call = hook(tid);
            std::optional<std::string> failed = co_await failure_of(std::move(call));
            if (failed)
                tunnel_log()->debug("{} handler failed: {}", evicted ? "on_task_evicted" : "on_task_rebound", *failed);
        }
    } else if (type == "control_response") {
        const std::string rid = common::member_text(msg, "id");
        auto it = s.pending_control.find(rid);
        if (it == s.pending_control.end())
            co_return;
        auto record = it->second;
        s.pending_control.erase(it);
        const json::value* error = msg.if_contains("error");
        const json::value* result = msg.if_contains("result");
        record->error = error ? *error : json::value(nullptr);
        record->result = result ? *result : json::value(nullptr);
        record->event.set();
    } else if (type == "control_event") {
        auto it = s.watch_queues.find(common::member_text(msg, "watch_id"));
        if (it == s.watch_queues.end())
            co_return;
        note_activity();
        it->second->put_nowait(std::move(msg));
    } else if (type == "pong") {
        s.last_pong_ts = s.clock.wall_seconds();
        s.pong_pending = false;
        for (const auto& waiter : std::vector(s.pong_waiters))
            waiter->set();
    } else if (type == "rpc_request") {
        // Each call runs beside the dispatcher: os tools block a worker for
        // as long as they take, and other frames keep flowing meanwhile.
        note_activity(true);
        s.rpc_tasks.spawn(s.ex, run_rpc_request(std::move(msg)), "tunnel rpc_request");
    }
    // A missing or unknown type is ignored without a trace.
}

asio::awaitable<void> TunnelClient::after_hello(std::int64_t hello_gen)
{
    auto self = shared_from_this();
    std::optional<std::string> failed = co_await failure_of(after_hello_steps(hello_gen));
    if (failed)
        tunnel_log()->warn("after_hello failed: {}", *failed);
}

asio::awaitable<void> TunnelClient::after_hello_steps(std::int64_t hello_gen)
{
    State& s = *s_;
    if (s.callbacks.on_connection_id && s.connection_id && !s.connection_id->empty()) {
        auto call = s.callbacks.on_connection_id(*s.connection_id);
        co_await std::move(call);
    }
    // Failed binds do not hold readiness back.
    if (!s.task_ids.empty())
        co_await reregister_all();
    // A newer hello, or the end of this connection, made this run stale.
    if (s.hello_gen != hello_gen || s.stop.is_set())
        co_return;
    if (!s.connection_id || s.connection_id->empty() || !s.mcp_os_url || s.mcp_os_url->empty()) {
        tunnel_log()->warn("after_hello incomplete — not marking ready");
        co_return;
    }
    s.ready.set();
    s.tell_ready(true);
    if (s.callbacks.on_hello) {
        auto call = s.callbacks.on_hello();
        co_await std::move(call);
    }
}

struct TunnelClient::RebindPass {
    std::vector<std::string> ids;
    std::vector<bool> bound;
    std::size_t next = 0;
    std::size_t running = 0;
    common::AsyncEvent done;
};

asio::awaitable<void> TunnelClient::reregister_all()
{
    auto self = shared_from_this();
    State& s = *s_;
    auto pass = std::make_shared<RebindPass>();
    pass->ids.assign(s.task_ids.begin(), s.task_ids.end()); // sorted
    pass->bound.assign(pass->ids.size(), false);
    if (pass->ids.empty())
        co_return;
    // Four binds in flight: one after another would add a round trip per
    // task before readiness, all at once a burst of binds on a backlog.
    pass->running = std::min<std::size_t>(REREGISTER_CONCURRENCY, pass->ids.size());
    common::CancellationScope workers;
    for (std::size_t i = 0; i < pass->running; ++i)
        workers.spawn(s.ex, rebind_worker(pass), "tunnel rebind");
    co_await pass->done.wait();
    const auto failed = std::count(pass->bound.begin(), pass->bound.end(), false);
    if (failed != 0)
        tunnel_log()->warn("reregister_all: {}/{} tasks failed to bind", failed, pass->ids.size());
}

asio::awaitable<void> TunnelClient::rebind_worker(std::shared_ptr<RebindPass> pass)
{
    auto self = shared_from_this();
    State& s = *s_;
    while (pass->next < pass->ids.size()) {
        const std::size_t i = pass->next++;
        const std::string tid = pass->ids[i];
        bool ok = false;
        std::string failure;
        try {
            if (s.binder) {
                auto bind = s.binder(tid);
                ok = co_await std::move(bind);
            } else {
                ok = co_await register_task(tid);
            }
        } catch (const boost::system::system_error& e) {
            if (is_cancellation(e))
                throw;
            failure = e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!failure.empty())
            tunnel_log()->warn("reregister task {} failed: {}", tid, failure);
        else if (!ok)
            tunnel_log()->warn("reregister task {} returned ok=False", tid);
        pass->bound[i] = ok;
    }
    if (--pass->running == 0)
        pass->done.set();
}

} // namespace quorv_ai_agent_vyn::tunnel
