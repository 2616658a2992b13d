// The fields of TunnelClient, shared by its source files. Private to the
// module; loop-only like the client.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::tunnel {

using common::is_cancellation;
std::shared_ptr<spdlog::logger> tunnel_log();
common::Clock::Duration seconds_of(double seconds);
using common::failure_of;
// common::race without the index: ends when the first of the two ends.
boost::asio::awaitable<void> until_first(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b);

// One bind of a task shared by every register_task waiting for it.
struct TunnelClient::BindFlight {
    common::AsyncEvent done;
    bool finished = false;
    bool cancelled = false;
    bool result = false;
    std::exception_ptr error;
};

struct TunnelClient::State {
    State(boost::asio::any_io_executor executor, common::WorkerPool& worker_pool, TunnelClientOptions options);

    // Discards queued frames and wakes every waiter with "tunnel
    // disconnected", without yielding.
    void fail_pending();
    // fail_pending without the discarding.
    void fail_waiters();
    // Activity younger than ACTIVE_GRACE_SECONDS.
    bool is_active() const;
    // Tells the ready listener, if any, of a change of readiness.
    void tell_ready(bool up);

    boost::asio::any_io_executor ex;
    common::WorkerPool& pool;
    common::Clock& clock;
    std::filesystem::path registry_dir;
    TunnelCallbacks callbacks;
    common::TlsOptions tls;
    std::mt19937_64 rng;

    // Endpoints and credentials.
    std::string router_url;
    std::string http_base;
    std::string ws_url;
    std::string bearer_token;
    std::string bearer_sub;
    std::unique_ptr<common::HttpClient> http;

    // What the router's hellos said; the last two outlive a connection.
    std::optional<std::string> connection_id;
    std::optional<std::string> pod_name;
    std::optional<std::string> mcp_os_url;

    // Tasks and waiters.
    std::set<std::string> task_ids;
    TaskBinder binder;
    // Per task, the connection on which its last bind was acknowledged.
    std::map<std::string, std::string> bind_conn_by_tid;
    // The one running bind per task id.
    std::map<std::string, std::shared_ptr<BindFlight>> bind_inflight;
    std::map<std::string, std::shared_ptr<PendingBind>> pending_binds;
    std::map<std::string, std::shared_ptr<PendingControl>> pending_control;
    std::map<std::string, std::shared_ptr<WatchQueue>> watch_queues;
    std::vector<std::shared_ptr<common::AsyncEvent>> pong_waiters;

    common::AsyncEvent stop;
    // Set when a connection has ended (its teardown ran), cleared when the
    // next one opens.
    common::AsyncEvent conn_ended;
    common::AsyncEvent hello;
    common::AsyncEvent ready;
    std::function<void(bool)> ready_listener;
    common::AsyncQueue<boost::json::object> outbound;
    // Keeps each socket write whole: the send loop and the app ping.
    common::AsyncMutex send_lock;
    // After-hello runs, binds and tool calls (stop cancels them).
    common::CancellationScope after_hello_runs;
    common::CancellationScope bind_runs;
    common::CancellationScope rpc_tasks;
    // The open connection, owned by the connection loop's frame.
    common::WsConnection* ws = nullptr;

    // Counters and timestamps (wall-clock seconds, 0.0 = never).
    std::int64_t active_attempt = 0;
    std::int64_t reconnects = 0;
    std::int64_t affinity_failures = 0;
    std::int64_t poison_clears = 0;
    std::int64_t hello_gen = 0;
    std::int64_t control_timeouts = 0;
    std::int64_t dropped_frames = 0;
    std::int64_t pong_timeouts = 0;
    std::int64_t bytes_sent = 0;
    std::int64_t bytes_recv = 0;
    double last_conn_ts = 0.0;
    std::optional<std::int64_t> last_close_code;
    std::string last_close_reason;
    double last_pong_ts = 0.0;
    bool pong_pending = false;
    double last_activity_ts = 0.0;
    double last_rpc_ts = 0.0;
};

} // namespace quorv_ai_agent_vyn::tunnel
