// GET /health and GET /metrics, and the process-wide UI counters.
//
// The figures come from subsystems that plug in through HealthSources; a
// source left empty reports the state of a backend without that subsystem
// (no tunnel, no focused session, no UI sessions, no search engine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::web {

/// Process-wide UI counters, all 0 at start and never reset. Touched only on
/// the event loop thread.
struct UiStats {
    std::uint64_t sse_connections = 0;
    std::uint64_t sse_replays = 0;
    std::uint64_t sse_repairs = 0;
    std::uint64_t events_total = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t stt_sessions = 0;
};
UiStats& ui_stats() noexcept;

/// The event-watch figures of the focused chat session.
struct StreamStats {
    std::int64_t seq_gaps = 0;
    std::int64_t seq_gap_events = 0;
    std::string watch_transport = "sse";
    std::int64_t watch_reconnects = 0;
    std::int64_t last_event_seq = 0;
};

/// The queue and ring figures of one UI event session.
struct UiSessionStats {
    std::int64_t ring = 0;
    std::int64_t ring_bytes = 0;
    std::int64_t queue = 0;
};

/// Where /health and /metrics read their figures. Every source runs on the
/// event loop and must not block, except `verify_search_engine`, which runs
/// on the worker pool.
struct HealthSources {
    std::string version;
    /// When the workspace hub came to be (uptime counts from here).
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();
    std::function<bool()> ready;                                   // empty: true
    std::function<std::optional<std::string>()> error;             // empty: none
    std::function<bool()> has_tunnel;                              // empty: false
    /// The tunnel client's statistics; nullopt (or a throw) gives null.
    std::function<std::optional<boost::json::object>()> tunnel_stats;
    std::function<std::optional<StreamStats>()> focused_stream_stats;
    std::function<std::optional<std::string>()> task_id;
    std::function<std::optional<std::string>()> model_id;
    std::function<std::optional<std::string>()> workspace_id;
    /// The UI hub's sessions (awaited); a throw leaves the UI block short.
    std::function<asio::awaitable<std::vector<UiSessionStats>>()> ui_sessions;
    /// The search engine's smoke test: returns when it works, throws when
    /// not. Empty: no engine yet, reported as "error". It runs on the worker
    /// pool, one run at a time: requests that arrive while it runs share its
    /// result. A pass is reused on the loop for `search_engine_pass_reuse`;
    /// a failure never is.
    std::function<void()> verify_search_engine;
    /// True when a recent pass of the smoke test stands, so that
    /// `verify_search_engine` would return at once without running anything.
    /// Runs on the event loop and never blocks. Empty: never.
    std::function<bool()> search_engine_passed;
    std::chrono::steady_clock::duration search_engine_pass_reuse = std::chrono::seconds(1);
};

/// Adds GET /health and GET /metrics to `app`.
void add_health_routes(App& app, std::shared_ptr<const HealthSources> sources);

/// The /metrics exposition (Prometheus text 0.0.4) from the sources.
asio::awaitable<std::string> metrics_text(const HealthSources& sources);

} // namespace quorv_ai_agent_vyn::web
