// WebSocket tunnel client to the cloud router.
//
// One TunnelClient per signed-in user and router holds the tunnel: before
// every connection attempt a GET of the router's "/health" primes the
// ingress's sticky-routing (affinity) cookie, the upgrade carries the bearer
// token and the cookies the jar holds for the router's host, JSON frames go
// both ways, the router's hello makes the tunnel ready once the known tasks
// are bound again, app-level pings prove the whole path alive, and a lost
// connection is retried with a doubling, jittered back-off.
//
// What the tunnel's users share besides the client (its fixed values,
// errors, waiting records, address helpers and state files) is in
// client_shared.hpp.
//
// Thread-safety: a TunnelClient is loop-only (the executor given to create);
// the free functions are reentrant and thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_shared.hpp"

namespace quorv_ai_agent_vyn::tunnel {

// --- The client ----------------------------------------------------------------

/// Awaited by the client on its loop; an exception they throw is logged.
struct TunnelCallbacks {
    /// After each hello with a connection id, before the re-binding.
    std::function<boost::asio::awaitable<void>(std::string connection_id)> on_connection_id;
    /// After each hello once the client is ready.
    std::function<boost::asio::awaitable<void>()> on_hello;
    /// The router reports that another client took the task.
    std::function<boost::asio::awaitable<void>(std::string task_id)> on_task_evicted;
    /// The router hands a task back to this connection.
    std::function<boost::asio::awaitable<void>(std::string task_id)> on_task_rebound;
    /// Before a tool call runs: the tool-call ledger's entry (task id, run
    /// id, tool name, arguments). On the loop; a failure is ignored.
    std::function<void(const std::string& task_id, const std::string& run_id, const std::string& tool_name,
                       const boost::json::value& arguments)>
        record_call;
    /// The workspace id a browser tool call of `task_id` works in, its root
    /// being `root`: that of the chat session that owns the task, else the
    /// one kept in the workspace's control directory; "" for none. On the
    /// loop; a failure counts as none.
    std::function<std::string(const std::string& task_id, const std::filesystem::path& root)> workspace_id_for_task;
};

/// Binds one task on the live connection; true when bound. Replaces
/// register_task in the re-binding after each hello (tests).
using TaskBinder = std::function<boost::asio::awaitable<bool>(std::string task_id)>;

struct TunnelClientOptions {
    /// The router's base URL as configured.
    std::string router_url;
    /// The signed-in user's access token ("" for none).
    std::string bearer_token;
    /// The machine state directory, where the two files lie.
    std::filesystem::path registry_dir;
    TunnelCallbacks callbacks;
    /// Trust of the router's TLS certificate (HTTPS and WSS).
    common::TlsOptions tls;
    /// Time of every wait and timestamp; null: the system clock.
    common::Clock* clock = nullptr;
};

class TunnelClient;

/// One watch of a task's UI events over the tunnel (watch_ui_events): the
/// router's control_event frames in arrival order. The first next() waits
/// up to WATCH_READY_TIMEOUT_SECONDS for the tunnel to be ready (its errors
/// pass unchanged, nothing is sent), then sends the start frame (a control
/// "watch_ui_events" with {task_id, after_seq, watch_id}). Once started, the
/// watch always ends with a control_cancel frame carrying its id: at its
/// normal end, on a failure, when the consumer's next() is cancelled, on
/// close() and on destruction, whichever comes first.
///
/// Loop-only, like its client; one consumer at a time. Holds its client.
class [[nodiscard]] TunnelWatch {
public:
    TunnelWatch(TunnelWatch&& other) noexcept;
    TunnelWatch& operator=(TunnelWatch&& other) noexcept;
    /// Ends the watch (close()).
    ~TunnelWatch();
    TunnelWatch(const TunnelWatch&) = delete;
    TunnelWatch& operator=(const TunnelWatch&) = delete;

    /// The next event value (never null; items without one, the router's
    /// keep-alives, are skipped), or nullopt once the router ended the watch
    /// ("done") and from then on. Throws TaskEvictedError when another
    /// client took the task, RouterControlError for the router's error or a
    /// lost connection ("tunnel disconnected"); the watch is ended then.
    boost::asio::awaitable<std::optional<boost::json::value>> next();
    /// Ends the watch: unregisters it and queues its control_cancel frame
    /// (once; nothing for a watch never started). Idempotent.
    void close() noexcept;

    [[nodiscard]] const std::string& watch_id() const noexcept { return watch_id_; }
    [[nodiscard]] const std::string& task_id() const noexcept { return task_id_; }
    [[nodiscard]] std::int64_t after_seq() const noexcept { return after_seq_; }

private:
    // Only the client opens a watch (watch_ui_events), on itself.
    friend class TunnelClient;
    TunnelWatch(std::shared_ptr<TunnelClient> client, std::string task_id, std::int64_t after_seq);

    std::shared_ptr<TunnelClient> client_;
    std::string watch_id_;
    std::string task_id_;
    std::int64_t after_seq_ = 0;
    std::shared_ptr<WatchQueue> queue_;
    bool ended_ = false;
};

class TunnelClient : public std::enable_shared_from_this<TunnelClient> {
public:
    /// A client on `executor` (its loop) that encodes tool-call responses on
    /// `pool`; it does not connect before run_forever. Restores the task
    /// list and the affinity cookie when the flag is on. Throws
    /// TunnelAddressError for a router address whose tunnel or HTTP side
    /// would cross the network in the clear (http or ws to a host that is
    /// not loopback); no request is made then.
    [[nodiscard]] static std::shared_ptr<TunnelClient> create(boost::asio::any_io_executor executor,
                                                              common::WorkerPool& pool,
                                                              TunnelClientOptions options);
    ~TunnelClient();
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    /// The connection loop: warm-up, upgrade, frames, back-off, until stop.
    /// Started once by the owner in the background; never throws an
    /// ordinary error.
    boost::asio::awaitable<void> run_forever();

    /// Returns once the tunnel is ready (hello processed, known tasks bound
    /// again); `timeout_seconds` < 0 waits without a limit. Throws
    /// TunnelReadyTimeout when the limit passes, TunnelStoppedError when the
    /// client is or becomes stopped, std::runtime_error "tunnel ready but
    /// mcp_os_url missing from hello" without a tool-server URL.
    boost::asio::awaitable<void> wait_ready(double timeout_seconds);

    /// Ends the client for good without waiting: fails every waiter with
    /// "tunnel disconnected", cancels the re-binding, wakes liveness probes;
    /// the connection loop closes the socket and returns.
    void stop();
    /// stop(), then closes the HTTP client.
    boost::asio::awaitable<void> close();
    /// Told on the loop, without waiting, each time the tunnel becomes
    /// ready (true) and each time a ready connection is lost (false); a
    /// stop tells nothing. Replaces the listener before; an empty function
    /// removes it. What it throws is logged and dropped.
    void set_ready_listener(std::function<void(bool ready)> listener);

    /// Replaces the token (and its subject) from the next attempt on; the
    /// live connection is kept.
    void update_token(std::string_view bearer_token);
    [[nodiscard]] const std::string& bearer_sub() const noexcept;
    /// {"Authorization": "Bearer <token>"}, or none without a token.
    [[nodiscard]] common::HttpHeaders auth_headers() const;

    [[nodiscard]] std::set<std::string> registered_task_ids() const;
    [[nodiscard]] std::optional<std::string> connection_id() const;
    [[nodiscard]] std::optional<std::string> pod_name() const;
    /// The tool-server URL of the latest hello that carried one; throws
    /// std::runtime_error "mcp_os_url not received from router hello —
    /// refusing public ingress fallback" before that.
    [[nodiscard]] std::string worker_mcp_os_url() const;

    /// The app-ping interval: 10 s while active, 30 s idle.
    [[nodiscard]] double ping_interval() const;
    /// Records meaningful traffic (with `rpc`: an incoming tool call).
    void note_activity(bool rpc = false);
    /// Seconds since the last pong; before the first pong of a connection
    /// ping_interval() * WS_PONG_MISSED_LIMIT.
    [[nodiscard]] double probe_age() const;
    /// A connection is current and its socket not known to be closed.
    [[nodiscard]] bool ws_socket_open() const;
    /// One liveness round trip: true when a pong arrives within
    /// PONG_PROBE_TIMEOUT_SECONDS (an outstanding app ping's pong counts).
    boost::asio::awaitable<bool> probe_pong();
    /// The 23 figures /health shows and /metrics exports in part.
    [[nodiscard]] boost::json::object stats() const;

    /// Puts a frame on the one outbound queue; it goes out on the live
    /// connection, or on the next one that opens. Never waits. Frames still
    /// queued when a connection ends were meant for it and are discarded;
    /// frames queued after that (a watch's cancel, the answer of a tool call
    /// ending during the back-off) wait, also through attempts that fail.
    void enqueue(boost::json::object frame);
    /// Files the waiters of the bind, control and watch code; a lost
    /// connection answers each with "tunnel disconnected".
    std::shared_ptr<PendingControl> expect_control(const std::string& request_id);
    std::shared_ptr<PendingBind> expect_bind(const std::string& task_id);
    std::shared_ptr<WatchQueue> open_watch(const std::string& watch_id);
    /// Replaces register_task as the way each known task is bound again
    /// after a hello (an empty function restores it); for tests.
    void set_task_binder(TaskBinder binder);
    /// Binds every known task again, at most REREGISTER_CONCURRENCY at once,
    /// in ascending id order.
    boost::asio::awaitable<void> reregister_all();

    /// Binds `task_id` (trimmed) to the live connection: true when bound.
    /// A task bound on the current connection is checked, not bound again:
    /// a pong younger than half the ping interval, else one probe; a failed
    /// probe closes the socket (1001 "pre-run probe failed") and waits up
    /// to PONG_REARM_TIMEOUT_SECONDS for the next connection's re-binding.
    /// Otherwise the task joins the re-bind set (and the saved task list),
    /// waits up to HELLO_WAIT_TIMEOUT_SECONDS for a connection and sends up
    /// to BIND_RETRY_ATTEMPTS bind frames ("platform" and "shell" of this
    /// host), each waiting BIND_ACK_TIMEOUT_SECONDS for its bind_ack; an
    /// acknowledged bind is followed by a best-effort POST /api/v1/register.
    /// Concurrent calls for one id share one bind, and a caller's
    /// cancellation never cancels it (the caller that started it gets false
    /// when stop cancels it; callers that joined get the cancellation). A
    /// failed bind is false, never an exception: blank id, stopped client,
    /// no connection in time, every attempt refused or unanswered.
    boost::asio::awaitable<bool> register_task(std::string task_id);
    /// Forgets `task_id` (trimmed): no more re-binding after hellos, gone
    /// from the saved task list. Nothing for an unknown id. Nothing is sent;
    /// a bind in flight runs on.
    void unregister_task_local(std::string_view task_id);
    /// One control request to the router once the tunnel is ready (waiting
    /// at most CONTROL_TIMEOUT_SECONDS; the ready wait's errors pass
    /// unchanged): its result object ({} for a result that is not one).
    /// Throws RouterControlError for the router's non-empty error (a text
    /// wrapped as {"message": text}) and for a lost connection ("tunnel
    /// disconnected"), TunnelTimeoutError "control <method> timed out"
    /// when no answer comes within CONTROL_TIMEOUT_SECONDS (counted in
    /// control_timeouts).
    boost::asio::awaitable<boost::json::object> control(std::string method, boost::json::object params);
    /// The UI events of `task_id` from `after_seq` on, streamed by the
    /// router over the tunnel (see TunnelWatch). Nothing happens until the
    /// first next().
    [[nodiscard]] TunnelWatch watch_ui_events(std::string task_id, std::int64_t after_seq = 0);

    /// Tool calls being executed (requests not yet answered or cancelled).
    [[nodiscard]] std::size_t running_tool_calls() const;
    /// Frames waiting in the outbound queue.
    [[nodiscard]] std::size_t queued_frames() const;

    /// The cookie jar of the client's HTTP client.
    [[nodiscard]] common::CookieJar& cookies();

    struct State;
    struct BindFlight;

private:
    TunnelClient(boost::asio::any_io_executor executor, common::WorkerPool& pool, TunnelClientOptions options);

    boost::asio::awaitable<void> connect_once(std::int64_t attempt, double& delay);
    boost::asio::awaitable<common::HttpHeaders> warm_affinity();
    boost::asio::awaitable<void> recv_loop(common::WsConnection& ws);
    boost::asio::awaitable<void> send_loop(common::WsConnection& ws);
    boost::asio::awaitable<void> keepalive();
    boost::asio::awaitable<void> app_ping_loop();
    boost::asio::awaitable<void> send_app_ping(common::WsConnection& ws);
    boost::asio::awaitable<double> reconnect_wait(double delay);
    void teardown(bool drop_queued);
    boost::asio::awaitable<void> handle_message(const std::string& raw);
    boost::asio::awaitable<void> after_hello(std::int64_t hello_gen);
    boost::asio::awaitable<void> after_hello_steps(std::int64_t hello_gen);
    struct RebindPass;
    boost::asio::awaitable<void> rebind_worker(std::shared_ptr<RebindPass> pass);
    boost::asio::awaitable<void> run_bind(std::shared_ptr<BindFlight> flight, std::string task_id);
    boost::asio::awaitable<bool> register_task_impl(std::string task_id);
    boost::asio::awaitable<void> http_register(std::string task_id, std::string platform, std::string shell);
    boost::asio::awaitable<void> post_registration(common::HttpRequest request, std::string task_id);
    boost::asio::awaitable<void> run_rpc_request(boost::json::object msg);
    boost::asio::awaitable<boost::json::object> dispatch_rpc(boost::json::object& msg, std::string task_id);
    boost::asio::awaitable<void> dispatch_into(boost::json::object& msg, std::string task_id,
                                               boost::json::object& answer);
    // A watch starts and ends its queue on the client that opened it; no one
    // else may.
    friend class TunnelWatch;
    boost::asio::awaitable<std::shared_ptr<WatchQueue>> start_watch(std::string watch_id, std::string task_id,
                                                                     std::int64_t after_seq);
    void end_watch(const std::string& watch_id, const std::shared_ptr<WatchQueue>& queue);

    std::unique_ptr<State> s_;
};

} // namespace quorv_ai_agent_vyn::tunnel
