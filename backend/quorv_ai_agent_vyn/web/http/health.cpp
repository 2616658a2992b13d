#include "quorv_ai_agent_vyn/web/http/health.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

namespace quorv_ai_agent_vyn::web {

namespace {

std::int64_t stat_int(const boost::json::object& stats, std::string_view key)
{
    const boost::json::value* v = stats.if_contains(key);
    if (!v || v->is_null()) return 0;
    if (v->is_int64()) return v->get_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
    if (v->is_bool()) return v->get_bool() ? 1 : 0;
    if (v->is_double()) {
        double d = v->get_double();
        if (!std::isfinite(d)) throw std::invalid_argument("metrics: stats entry is not finite");
        return static_cast<std::int64_t>(d);
    }
    throw std::invalid_argument("metrics: stats entry is not a number");
}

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
    return s.has_tunnel && s.has_tunnel();
}

std::optional<boost::json::object> tunnel_stats_or_none(const HealthSources& s)
{
    if (!has_tunnel(s) || !s.tunnel_stats) return std::nullopt;
    try {
        return s.tunnel_stats();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Appends `text` as a JSON string, as the answer's JSON writer writes it.
void append_text(std::string& out, std::string_view text)
{
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    });
    if (!plain) {
        append_json_body(out, boost::json::value(boost::json::string_view(text.data(), text.size())));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void append_int(std::string& out, std::int64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_bool(std::string& out, bool value)
{
    out += value ? "true" : "false";
}

// A text source's value, or null when it has none (or is not wired).
// `empty_is_null`: an empty text counts as none.
void append_optional_text(std::string& out, const std::function<std::optional<std::string>()>& source,
                          bool empty_is_null = false)
{
    std::optional<std::string> value;
    if (source) value = source();
    if (!value || (empty_is_null && value->empty())) {
        out += "null";
        return;
    }
    append_text(out, *value);
}

// The search engine's state as /health sees it. Loop-only. Ripgrep may run
// in the smoke test, so it never runs on the loop, and never more than once
// at a time however many requests ask.
class SearchEngineCheck {
public:
    // True when a recent pass stands (this check's own, or the engine's
    // record of one): the answer needs no run. The engine's is asked every
    // time, not reused: it may be withdrawn (a pass kept from an earlier
    // start whose test again has failed), and the next answer must say so.
    bool passed_recently(const HealthSources& s)
    {
        const auto now = std::chrono::steady_clock::now();
        if (passed_at_ && now - *passed_at_ < s.search_engine_pass_reuse) return true;
        return s.search_engine_passed && s.search_engine_passed();
    }

    asio::awaitable<bool> works(const HealthSources& s, common::WorkerPool& workers)
    {
        const auto now = std::chrono::steady_clock::now();
        if (passed_at_ && now - *passed_at_ < s.search_engine_pass_reuse) co_return true;
        if (std::shared_ptr<Run> running = running_) {
            co_await running->done.wait();
            co_return running->ok;
        }
        auto run = std::make_shared<Run>();
        running_ = run;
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
        running_.reset();
        run->done.set();
        co_return run->ok;
    }

private:
    struct Run {
        common::AsyncEvent done;
        bool ok = false;
    };
    std::optional<std::chrono::steady_clock::time_point> passed_at_;
    std::shared_ptr<Run> running_;
};

// The /health answer. Its JSON text is written member by member, in the
// order of the reply, straight into the body: the answer is asked for far
// more often than anything in it changes, and a JSON object built per request
// would cost more than everything else about it.
asio::awaitable<Response> health_answer(const HealthSources& s, std::string_view version_text,
                                        SearchEngineCheck& search_engine, common::WorkerPool& workers)
{
    const bool tunnel = has_tunnel(s);
    const auto stats = tunnel_stats_or_none(s);

    bool rg_ok = false;
    if (s.verify_search_engine) {
        if (search_engine.passed_recently(s)) {
            rg_ok = true;
        } else {
            rg_ok = co_await search_engine.works(s, workers);
        }
    }

    StreamStats ss;
    if (s.focused_stream_stats) {
        if (auto focused = s.focused_stream_stats()) ss = *focused;
    }
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - s.started_at);

    std::string out;
    out.reserve(384);
    out += "{\"ok\":";
    append_bool(out, s.ready ? s.ready() : true);
    out += ",\"version\":";
    out += version_text;
    out += ",\"uptime_s\":";
    append_int(out, static_cast<std::int64_t>(uptime.count()));
    out += ",\"tunnel\":";
    append_bool(out, tunnel);
    out += ",\"tunnel_stats\":";
    if (stats) {
        append_json_body(out, *stats);
    } else {
        out += "null";
    }
    out += ",\"stream_stats\":{\"seq_gaps\":";
    append_int(out, ss.seq_gaps);
    out += ",\"seq_gap_events\":";
    append_int(out, ss.seq_gap_events);
    out += ",\"watch_transport\":";
    append_text(out, ss.watch_transport);
    out += ",\"watch_reconnects\":";
    append_int(out, ss.watch_reconnects);
    out += ",\"last_event_seq\":";
    append_int(out, ss.last_event_seq);
    out += "},\"auth_anonymous\":";
    append_bool(out, !tunnel);
    out += ",\"task_id\":";
    append_optional_text(out, s.task_id);
    out += ",\"model_id\":";
    append_optional_text(out, s.model_id);
    out += ",\"workspace_id\":";
    append_optional_text(out, s.workspace_id, true);
    out += ",\"rg_status\":";
    out += rg_ok ? "\"ok\"" : "\"error\"";
    out += ",\"error\":";
    append_optional_text(out, s.error);
    out += '}';
    co_return Response::text(std::move(out), 200, "application/json");
}

} // namespace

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
        if (s.ui_sessions) sessions = co_await s.ui_sessions();
        out.append("plimo_ui_sse_sessions ").append(itext(sessions.size())).append("\n");
        std::int64_t ring = 0, ring_bytes = 0, queue = 0;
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
    auto search_engine = std::make_shared<SearchEngineCheck>();
    // The version never changes: its JSON text is written once.
    std::string version_text;
    append_text(version_text, sources->version);
    app.add_route(Method::Get, "/health",
                  [sources, search_engine, version_text](Request& request) -> asio::awaitable<Response> {
                      if (!request.workers) throw std::logic_error("health: request without a worker pool");
                      co_return co_await health_answer(*sources, version_text, *search_engine, *request.workers);
                  });
    app.add_route(Method::Get, "/metrics", [sources](Request&) -> asio::awaitable<Response> {
        co_return Response::text(co_await metrics_text(*sources), 200, "text/plain; version=0.0.4");
    });
}

} // namespace quorv_ai_agent_vyn::web
