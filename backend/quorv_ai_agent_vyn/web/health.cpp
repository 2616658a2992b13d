/*
 * Answers the /health and /metrics requests from a set of optional callbacks. A callback that is
 * not set counts as "nothing to report", so both replies can be built while parts of the program
 * are absent. The health reply is JSON and includes the result of a search engine test, which runs
 * on a worker pool and is shared between requests. The metrics reply is plain text built block by
 * block, and a block whose source throws is cut short without losing the others.
 */
#include "quorv_ai_agent_vyn/web/health.hpp"

#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/json_text.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

// A missing or null entry counts as 0, a bool as 0 or 1, and a fraction is cut towards zero, so
// 2.9 gives 2. Other types throw, which ends the tunnel block in metrics_text.
std::int64_t stat_int(const boost::json::object& stats, std::string_view key)
{
    const boost::json::value* v = stats.if_contains(key);
    if (!v || v->is_null()) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_bool()) return v->get_bool() ? 1 : 0;
    if (v->is_double()) {
        double d = v->get_double();
        // Converting infinity or NaN to an integer is undefined in C++, so this check must come
        // before the cast.
        if (!std::isfinite(d)) throw std::invalid_argument("metrics: stats entry is not finite");
        return static_cast<std::int64_t>(d);
    }
    throw std::invalid_argument("metrics: stats entry is not a number");
}

// Follows the same rules as stat_int but keeps fractions, and lets infinity and NaN through
// because no integer cast follows.
double stat_float(const boost::json::object& stats, std::string_view key)
{
    const boost::json::value* v = stats.if_contains(key);
    if (!v || v->is_null()) return 0.0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_bool()) return v->get_bool() ? 1.0 : 0.0;
    throw std::invalid_argument("metrics: stats entry is not a number");
}

// Writes the type line and then the sample, as in "# TYPE plimo_up gauge" followed by "plimo_up
// 1". The value is inserted as it is, so it must already be a formatted number.
void add_metric(std::string& out, std::string_view name, std::string_view kind, std::string_view value)
{
    out.append("# TYPE ").append(name).append(" ").append(kind).append("\n");
    out.append(name).append(" ").append(value).append("\n");
}

template <class T>
std::string itext(T v)
{
    return std::to_string(v);
}

bool has_tunnel(const HealthSources& s)
{
    // The first test is whether the callback is set at all; calling an empty std::function would
    // throw.
    return s.has_tunnel && s.has_tunnel();
}

// A source that throws gives no statistics instead of failing the request, so /health can still
// report the tunnel as up with null beside it.
std::optional<boost::json::object> tunnel_stats_or_none(const HealthSources& s)
{
    if (!has_tunnel(s) || !s.tunnel_stats) return std::nullopt;
    try {
        return s.tunnel_stats();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Both an unset source and an absent value become null. An empty string stays an empty string.
boost::json::value optional_text(const std::function<std::optional<std::string>()>& source)
{
    if (!source) return nullptr;
    auto v = source();
    if (!v) return nullptr;
    return boost::json::value(*v);
}

// The search engine's state as /health sees it. Loop-only. Ripgrep may run
// in the smoke test, so it never runs on the loop, and never more than once
// at a time however many requests ask.
class SearchEngineCheck {
public:
    asio::awaitable<bool> works(const HealthSources& s, common::WorkerPool& workers)
    {
        // Taken before the test starts, so the time a pass may be reused counts from its start and
        // not from its end.
        const auto now = std::chrono::steady_clock::now();
        // Only a pass is reused. After a failure the next request tests again, so a recovery shows
        // at once.
        if (passed_at_ && now - *passed_at_ < s.search_engine_pass_reuse) co_return true;
        // The local copy keeps the run alive for this waiter after the starter has cleared
        // running_.
        if (std::shared_ptr<Run> running = running_) {
            co_await running->done.wait();
            co_return running->ok;
        }
        auto run = std::make_shared<Run>();
        // Nothing suspends between the check above and this line, so on a single loop two requests
        // cannot both start a test.
        running_ = run;
        // An exception becomes false here, so the code after the wait still runs and the waiters
        // are released.
        auto smoke_test = [&s]() -> bool {
            try {
                s.verify_search_engine();
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
        // Not interruptible once started (run_on_pool): the result is always
        // recorded and handed to the waiters, even if this request is gone.
        run->ok = co_await common::run_on_pool(workers, std::move(smoke_test));
        if (run->ok) {
            passed_at_ = now;
        } else {
            passed_at_.reset();
        }
        // The result is stored before the event is set, because waiters read it as soon as they
        // wake. Clearing running_ first means a later request starts afresh instead of joining a
        // finished run.
        running_.reset();
        run->done.set();
        co_return run->ok;
    }

private:
    // Shared by the request that started the test and those waiting for it, so whichever finishes
    // last frees it.
    struct Run {
        common::AsyncEvent done;
        bool ok = false;
    };
    std::optional<std::chrono::steady_clock::time_point> passed_at_;
    std::shared_ptr<Run> running_;
};

asio::awaitable<boost::json::object> health_reply(const HealthSources& s, SearchEngineCheck& search_engine,
                                                  common::WorkerPool& workers)
{
    // Asked once, so that "tunnel" and "auth_anonymous" cannot contradict each other within one
    // reply.
    bool tunnel = has_tunnel(s);
    auto stats = tunnel_stats_or_none(s);

    // Stays "error" when no check is configured, not only when the check fails.
    std::string rg_status = "error";
    if (s.verify_search_engine) {
        const bool works = co_await search_engine.works(s, workers);
        if (works) rg_status = "ok";
    }

    // Without a focused stream the default values are reported, so the fields of "stream_stats"
    // are present either way.
    StreamStats ss;
    if (s.focused_stream_stats) {
        if (auto focused = s.focused_stream_stats()) ss = *focused;
    }
    boost::json::object stream;
    stream["seq_gaps"] = ss.seq_gaps;
    stream["seq_gap_events"] = ss.seq_gap_events;
    stream["watch_transport"] = ss.watch_transport;
    stream["watch_reconnects"] = ss.watch_reconnects;
    stream["last_event_seq"] = ss.last_event_seq;

    // The steady clock is not moved by changes to the system time; the result is cut to whole
    // seconds.
    auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started_at);
    boost::json::value workspace = optional_text(s.workspace_id);
    // For the workspace alone an empty id is reported as null.
    if (workspace.is_string() && workspace.get_string().empty()) workspace = nullptr;

    boost::json::object reply;
    reply["ok"] = s.ready ? s.ready() : true;
    reply["version"] = s.version;
    reply["uptime_s"] = static_cast<std::int64_t>(uptime.count());
    reply["tunnel"] = tunnel;
    reply["tunnel_stats"] = stats ? boost::json::value(*stats) : boost::json::value(nullptr);
    reply["stream_stats"] = std::move(stream);
    reply["auth_anonymous"] = !tunnel;
    reply["task_id"] = optional_text(s.task_id);
    reply["model_id"] = optional_text(s.model_id);
    reply["workspace_id"] = std::move(workspace);
    reply["rg_status"] = rg_status;
    reply["error"] = optional_text(s.error);
    co_return reply;
}

} // namespace

// One object for the whole process, created on the first call. The reference can be written
// through, and metrics_text prints what the counters hold at that moment.
UiStats& ui_stats() noexcept
{
    static UiStats stats;
    return stats;
}

asio::awaitable<std::string> metrics_text(const HealthSources& s)
{
    std::string out;
    bool tunnel = has_tunnel(s);
    add_metric(out, "plimo_up", "gauge", (s.ready ? s.ready() : true) ? "1" : "0");
    add_metric(out, "plimo_tunnel_up", "gauge", tunnel ? "1" : "0");

    if (tunnel && s.tunnel_stats) {
        // A failure ends the block; the lines already written stay.
        try {
            if (auto stats = s.tunnel_stats()) {
                // The value is read before add_metric is entered, so a bad entry leaves no
                // half-written metric. If "dropped_frames" were a string, the three metrics before
                // it would stay and the rest of the block would be missing.
                add_metric(out, "plimo_tunnel_reconnects_total", "counter", itext(stat_int(*stats, "reconnects")));
                add_metric(out, "plimo_tunnel_poison_clears_total", "counter",
                           itext(stat_int(*stats, "poison_clears")));
                add_metric(out, "plimo_tunnel_control_timeouts_total", "counter",
                           itext(stat_int(*stats, "control_timeouts")));
                add_metric(out, "plimo_tunnel_dropped_frames_total", "counter",
                           itext(stat_int(*stats, "dropped_frames")));
                add_metric(out, "plimo_tunnel_registered_tasks", "gauge",
                           itext(stat_int(*stats, "registered_tasks")));
                add_metric(out, "plimo_tunnel_pong_timeouts_total", "counter",
                           itext(stat_int(*stats, "pong_timeouts")));
                add_metric(out, "plimo_tunnel_last_pong_age_seconds", "gauge",
                           common::py_float_repr(stat_float(*stats, "last_pong_age")));
            }
        } catch (const std::exception&) {
        }
    }

    out.append("# TYPE plimo_ui_sse_sessions gauge\n");
    try {
        std::vector<UiSessionStats> sessions;
        // Asked for before any sample is added. If it throws, the session figures are left out and
        // the counters further down are still written.
        if (s.ui_sessions) sessions = co_await s.ui_sessions();
        out.append("plimo_ui_sse_sessions ").append(itext(sessions.size())).append("\n");
        std::int64_t ring = 0, ring_bytes = 0, queue = 0;
        // The figures are totals over all sessions: rings of 3 and 5 items are reported as 8.
        for (const auto& one : sessions) {
            ring += one.ring;
            ring_bytes += one.ring_bytes;
            queue += one.queue;
        }
        add_metric(out, "plimo_ui_ring_items", "gauge", itext(ring));
        add_metric(out, "plimo_ui_ring_bytes", "gauge", itext(ring_bytes));
        add_metric(out, "plimo_ui_queue_items", "gauge", itext(queue));
    } catch (const std::exception&) {
    }

    const UiStats& ui = ui_stats();
    add_metric(out, "plimo_ui_sse_connections_total", "counter", itext(ui.sse_connections));
    add_metric(out, "plimo_ui_events_total", "counter", itext(ui.events_total));
    add_metric(out, "plimo_ui_stt_sessions", "gauge", itext(ui.stt_sessions));
    co_return out;
}

void add_health_routes(App& app, std::shared_ptr<const HealthSources> sources)
{
    // Created once per registration and captured by the handler, so all /health requests share one
    // remembered pass and one running test.
    auto search_engine = std::make_shared<SearchEngineCheck>();
    app.add_route(Method::Get, "/health", [sources, search_engine](Request& request) -> asio::awaitable<Response> {
        // The search engine test must not run on the loop, so a request without a pool is treated
        // as a programming error.
        if (!request.workers) throw std::logic_error("health: request without a worker pool");
        boost::json::object reply = co_await health_reply(*sources, *search_engine, *request.workers);
        co_return Response::json(reply);
    });
    app.add_route(Method::Get, "/metrics", [sources](Request&) -> asio::awaitable<Response> {
        // Reads the sources only and does not start the search engine test, so frequent polling
        // does not cause ripgrep runs.
        co_return Response::text(co_await metrics_text(*sources), 200, "text/plain; version=0.0.4");
    });
}

} // namespace quorv_ai_agent_vyn::web
