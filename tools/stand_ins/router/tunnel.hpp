// The router stand-in's tunnel: the WebSocket endpoint at /ws/tunnel. It
// greets each connection with a hello, acknowledges and remembers binds,
// answers pings and control requests, streams watched tasks' events as
// control_event frames, sends tool calls to the connection that bound a task
// and matches their rpc_response frames by JSON-RPC id, and lets tests send
// any frame, close with any code or drop the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "stand_ins/router/recorder.hpp"
#include "stand_ins/router/router.hpp"
#include "stand_ins/server/server.hpp"

namespace plimo::stand_ins {

inline constexpr std::string_view TUNNEL_PATH = "/ws/tunnel";

/// How the next bind is answered.
enum class BindReply {
    /// bind_ack with ok true at once.
    Ok,
    /// bind_ack with ok false and an error.
    Refuse,
    /// bind_ack with ok true after TunnelOptions::late_bind_delay.
    Late,
    /// No bind_ack at all.
    Silent,
};
std::string_view bind_reply_name(BindReply reply) noexcept;
std::optional<BindReply> parse_bind_reply(std::string_view name) noexcept;

struct TunnelOptions {
    /// Greet each new connection with a hello.
    bool send_hello = true;
    /// The hello's soft_wait_seconds, when set.
    std::optional<double> soft_wait_seconds;
    /// Leave pings unanswered.
    bool drop_pongs = false;
    std::chrono::milliseconds late_bind_delay{1000};
};

/// How a tool call sent over the tunnel ended.
struct ToolCallOutcome {
    enum class Status {
        /// The client answered; `response` is its JSON-RPC answer.
        Answered,
        /// No open connection has bound the task.
        Unbound,
        /// No answer within the time limit.
        TimedOut,
        /// The connection ended before it answered.
        Disconnected,
    };
    Status status = Status::Unbound;
    /// {"id", "result"} or {"id", "error"} as the client sent it.
    boost::json::object response;
};

/// Loop-only, except construction.
class TunnelHub {
public:
    /// `origin`: the router's origin, for the hello's mcp_os_url.
    TunnelHub(RouterStandIn& router, Recorder& recorder, std::function<std::string()> origin);
    ~TunnelHub();
    TunnelHub(const TunnelHub&) = delete;
    TunnelHub& operator=(const TunnelHub&) = delete;

    /// The WebSocket route to add to the router's server.
    WebSocketRoute route();

    void set_options(TunnelOptions options) { options_ = std::move(options); }
    const TunnelOptions& options() const noexcept { return options_; }
    /// Binds are answered with the queued replies in order, then with Ok.
    void queue_bind_reply(BindReply reply);
    /// The next control request of `method` is answered with this result
    /// and error (null: none); others get an empty result.
    void queue_control_reply(std::string method, boost::json::value result, boost::json::value error = nullptr);
    /// The next control request of `method` gets no answer at all.
    void queue_silent_control(std::string method);

    /// Sends `frame` on the connection `connection_id` names, or on every
    /// connection when it is empty; returns how many connections took it.
    std::size_t send(const boost::json::value& frame, const std::string& connection_id = {});
    /// Sends `data` as it is, as a text or a binary message (malformed and
    /// oversized messages for the client's tests).
    std::size_t send_raw(std::string data, bool binary, const std::string& connection_id = {});
    /// Closes with `code` and `reason` after the frames already queued.
    std::size_t close(std::uint16_t code, std::string reason, const std::string& connection_id = {});
    /// Ends the TCP connection without a close frame.
    std::size_t drop(const std::string& connection_id = {});
    /// Open connections, oldest first.
    std::vector<std::string> connection_ids() const;
    /// The open connection whose bind of `task_id` was acknowledged last, or
    /// empty.
    std::string bound_connection(const std::string& task_id) const;
    /// Acknowledged binds of open connections: task id → connection id.
    const std::map<std::string, std::string>& binds() const noexcept { return binds_; }

    /// Sends a tools/call rpc_request for `task_id` to the connection that
    /// bound it and waits at most `timeout` for the matching rpc_response.
    asio::awaitable<ToolCallOutcome> call_tool(std::string task_id, std::string run_id, std::string server_id,
                                               std::string name, boost::json::object arguments,
                                               std::chrono::milliseconds timeout);

private:
    struct Connection;
    struct Outgoing;
    struct PendingCall;
    asio::awaitable<void> serve(web::Request& request, std::shared_ptr<WebSocketPeer> peer);
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn);
    asio::awaitable<void> write_loop(std::shared_ptr<Connection> conn);
    asio::awaitable<void> watch_loop(std::weak_ptr<Connection> conn, std::string watch_id,
                                     std::shared_ptr<Subscription> sub);
    asio::awaitable<void> late_bind_ack(std::weak_ptr<Connection> conn, std::string task_id,
                                        std::chrono::milliseconds delay);
    void handle(const std::shared_ptr<Connection>& conn, boost::json::object& frame);
    void take_rpc_response(const Connection& conn, boost::json::object& frame);
    std::size_t enqueue_matching(const std::string& connection_id, const std::function<Outgoing()>& make);

    RouterStandIn& router_;
    Recorder& recorder_;
    std::function<std::string()> origin_;
    TunnelOptions options_;
    std::deque<BindReply> bind_replies_;
    struct ControlReply {
        boost::json::value result;
        boost::json::value error;
        bool silent = false;
    };
    std::map<std::string, std::deque<ControlReply>> control_replies_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::string> binds_;
    std::map<std::int64_t, std::shared_ptr<PendingCall>> pending_calls_;
    std::int64_t next_rpc_id_ = 1;
};

} // namespace plimo::stand_ins
