/*
 * Plays the router's end of the tunnel, the WebSocket over which clients bind tasks, watch events
 * and answer tool calls. For each connection serve() runs a reader and a writer side by side: the
 * reader records a frame and hands it to handle(), while what is to be sent waits in the
 * connection's outbox, so frames leave in the order they were queued. A bind ties a task to a
 * connection, and call_tool() uses that tie to send its request and then waits until the reader
 * settles the call or the connection ends. The hub's tables are shared by all connections and used
 * without a lock, so its methods must not run at the same time on different threads.
 */
#include "stand_ins/router/tunnel.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "stand_ins/router/frames.hpp"
#include "stand_ins/json_fields.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> tunnel_log()
{
    static auto logger = common::get_logger("plimo.stand_ins.tunnel");
    return logger;
}

} // namespace

// One entry of an outbox. text is the payload of a Text or Binary entry and the reason of a Close;
// code matters for Close alone.
struct TunnelHub::Outgoing {
    enum class Kind { Text, Binary, Close, Drop };
    Kind kind = Kind::Text;
    std::string text;
    std::uint16_t code = 1000;
};

// A tool call waiting for its answer, shared by the table and the waiting coroutine. settled is
// set both by an answer and by a lost connection, so the waiter has to look at response and
// disconnected to tell them apart.
struct TunnelHub::PendingCall {
    std::string connection_id;
    common::AsyncEvent settled;
    std::optional<json::object> response;
    bool disconnected = false;
};

// The state of one open connection. Background tasks hold it through a weak_ptr, so they do not
// keep it alive after serve() has let it go.
struct TunnelHub::Connection {
    std::string id;
    asio::any_io_executor ex;
    std::shared_ptr<WebSocketPeer> peer;
    common::AsyncQueue<Outgoing> outbox;
    // Late binds and watches: they end with the connection.
    common::CancellationScope tasks;
    // An entry here means that the watch is running. Erasing it is how a watch is told to stop.
    std::map<std::string, std::shared_ptr<Subscription>> watches;

    // Only queues the frame and returns at once; write_loop does the sending.
    void put(const json::value& frame) { outbox.put_nowait(Outgoing{.text = encode_frame(frame)}); }
};

std::string_view bind_reply_name(BindReply reply) noexcept
{
    switch (reply) {
    case BindReply::Ok:
        return "ok";
    case BindReply::Refuse:
        return "refuse";
    case BindReply::Late:
        return "late";
    case BindReply::Silent:
        return "silent";
    }
    return "ok";
}

std::optional<BindReply> parse_bind_reply(std::string_view name) noexcept
{
    // Compares with the names given above, so the two directions cannot drift apart. A new
    // enumerator has to be added to this list as well, or its name will not be recognised.
    for (auto reply : {BindReply::Ok, BindReply::Refuse, BindReply::Late, BindReply::Silent}) {
        if (bind_reply_name(reply) == name) return reply;
    }
    return std::nullopt;
}

TunnelHub::TunnelHub(RouterStandIn& router, Recorder& recorder, std::function<std::string()> origin)
    : router_(router), recorder_(recorder), origin_(std::move(origin))
{
}

TunnelHub::~TunnelHub() = default;

WebSocketRoute TunnelHub::route()
{
    // Both callbacks capture this, so the hub must outlive the route. admit returns nullopt to let
    // a request in and a response to refuse it.
    return WebSocketRoute{
        .path = std::string(TUNNEL_PATH),
        .admit = [this](const web::Request& request) -> std::optional<web::Response> {
            if (router_.authorized(request)) return std::nullopt;
            return web::Response::json(json::object{{"error", json::object{{"message", "unauthorized"}}}}, 401);
        },
        .serve = [this](web::Request& request, std::shared_ptr<WebSocketPeer> peer) -> asio::awaitable<void> {
            co_await serve(request, std::move(peer));
        },
    };
}

void TunnelHub::queue_bind_reply(BindReply reply)
{
    // One queue for all connections: the next bind takes the front entry, whichever connection it
    // comes from.
    bind_replies_.push_back(reply);
}

void TunnelHub::queue_control_reply(std::string method, json::value result, json::value error)
{
    control_replies_[std::move(method)].push_back(ControlReply{std::move(result), std::move(error), false});
}

void TunnelHub::queue_silent_control(std::string method)
{
    // Queued in line with the normal replies for the method. Its null result and error are not
    // sent, since the silent flag ends the handling first.
    control_replies_[std::move(method)].push_back(ControlReply{nullptr, nullptr, true});
}

// An empty id selects all connections. The result counts the outboxes that took an entry, not the
// frames delivered. make runs once per connection, because the writer moves the text out of its
// entry.
std::size_t TunnelHub::enqueue_matching(const std::string& connection_id, const std::function<Outgoing()>& make)
{
    std::size_t n = 0;
    for (const auto& conn : connections_) {
        if (!connection_id.empty() && conn->id != connection_id) continue;
        conn->outbox.put_nowait(make());
        ++n;
    }
    return n;
}

std::size_t TunnelHub::send(const json::value& frame, const std::string& connection_id)
{
    std::string text = encode_frame(frame);
    return enqueue_matching(connection_id, [&] { return Outgoing{.text = text}; });
}

// Sends the data as it is, without encode_frame, so a test can also send text that is no valid
// frame.
std::size_t TunnelHub::send_raw(std::string data, bool binary, const std::string& connection_id)
{
    const auto kind = binary ? Outgoing::Kind::Binary : Outgoing::Kind::Text;
    return enqueue_matching(connection_id, [&] { return Outgoing{.kind = kind, .text = data}; });
}

std::size_t TunnelHub::close(std::uint16_t code, std::string reason, const std::string& connection_id)
{
    // The close waits in the outbox like a frame, so what was queued earlier is written first. The
    // same holds for drop.
    return enqueue_matching(connection_id,
                            [&] { return Outgoing{.kind = Outgoing::Kind::Close, .text = reason, .code = code}; });
}

std::size_t TunnelHub::drop(const std::string& connection_id)
{
    return enqueue_matching(connection_id, [] { return Outgoing{.kind = Outgoing::Kind::Drop}; });
}

std::vector<std::string> TunnelHub::connection_ids() const
{
    std::vector<std::string> ids;
    for (const auto& conn : connections_) ids.push_back(conn->id);
    return ids;
}

asio::awaitable<void> TunnelHub::serve(web::Request&, std::shared_ptr<WebSocketPeer> peer)
{
    auto conn = std::make_shared<Connection>();
    conn->id = "conn-" + common::uuid4();
    conn->ex = co_await asio::this_coro::executor;
    conn->peer = peer;
    connections_.push_back(conn);
    // Nothing suspends between adding the connection to the list and this step, so the hello is
    // the first frame in its outbox.
    if (options_.send_hello)
        conn->put(hello_frame(conn->id, router_.pod_name(), origin_() + "/mcp/" + conn->id,
                              options_.soft_wait_seconds));
    // The writer never ends by itself: the connection ends when the reader
    // sees it close (or fails), and the writer is cancelled then.
    std::exception_ptr failure;
    try {
        co_await common::race(read_loop(conn), write_loop(conn));
    } catch (...) {
        // Kept and rethrown at the end, so that the cleanup and the close record below also happen
        // when a loop fails.
        failure = std::current_exception();
    }
    conn->tasks.cancel();
    conn->watches.clear();
    std::erase(connections_, conn);
    // Removes just the ties that still point here. A task that has since been bound to another
    // connection keeps its new tie.
    std::erase_if(binds_, [&](const auto& bind) { return bind.second == conn->id; });
    // Wakes the tool calls that wait on this connection instead of leaving them to run into their
    // timeout. The entries stay in the table, because call_tool removes its own.
    for (auto& [id, call] : pending_calls_) {
        if (call->connection_id != conn->id) continue;
        call->disconnected = true;
        call->settled.set();
    }
    auto [code, reason] = peer->peer_close();
    recorder_.add(RecordedClose{.connection_id = conn->id, .code = code, .reason = std::move(reason)});
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> TunnelHub::read_loop(std::shared_ptr<Connection> conn)
{
    while (true) {
        std::optional<std::string> text = co_await conn->peer->read();
        // No text means that the connection has closed. Returning ends the race in serve(), which
        // then cancels the writer.
        if (!text) co_return;
        json::object frame;
        try {
            frame = decode_frame(*text);
        } catch (const FrameError& e) {
            tunnel_log()->warn("tunnel frame ignored connection={} error={}", conn->id, e.what());
            // A frame that cannot be decoded costs just that frame: it is logged, not recorded,
            // and the connection stays open.
            continue;
        }
        // Recorded before it is handled, because handling an rpc_response moves the content out of
        // the frame.
        recorder_.add(RecordedFrame{.connection_id = conn->id, .frame = frame});
        try {
            handle(conn, frame);
        } catch (const std::exception& e) {
            tunnel_log()->warn("tunnel frame not handled connection={} error={}", conn->id, e.what());
        }
    }
}

asio::awaitable<void> TunnelHub::write_loop(std::shared_ptr<Connection> conn)
{
    while (true) {
        Outgoing item = co_await conn->outbox.get();
        switch (item.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
            bool failed = false;
            try {
                if (item.kind == Outgoing::Kind::Binary)
                    co_await conn->peer->write_binary(std::move(item.text));
                else
                    co_await conn->peer->write(std::move(item.text));
            } catch (const boost::system::system_error& e) {
                // This error is how a cancelled write ends. It has to go on up, or the writer
                // would take its own cancellation for a broken connection and keep looping.
                if (e.code() == asio::error::operation_aborted) throw;
                failed = true;
            }
            // A broken connection: make sure the reader sees the end too.
            if (failed) conn->peer->drop();
            break;
        }
        case Outgoing::Kind::Close:
            // The loop goes on after a close or a drop; it is the reader that notices the end and
            // finishes the connection.
            co_await conn->peer->close(item.code, std::move(item.text));
            break;
        case Outgoing::Kind::Drop:
            conn->peer->drop();
            break;
        }
    }
}

asio::awaitable<void> TunnelHub::watch_loop(std::weak_ptr<Connection> weak, std::string watch_id,
                                            std::shared_ptr<Subscription> sub)
{
    while (true) {
        {
            // The strong reference lives only inside this block, so a sleeping watch does not keep
            // its connection alive.
            auto conn = weak.lock();
            // A restart cut the watch; its connection is dropped with it.
            if (!conn || !conn->watches.contains(watch_id) || sub->cut) co_return;
            // Events are sent before the ending is looked at, so the ending frame comes after all
            // events taken so far.
            for (auto& event : router_.take_events(*sub)) conn->put(control_event_frame(watch_id, std::move(event)));
            if (sub->ending) {
                // The ending message's members (done, evicted, error, ...)
                // follow the frame's own.
                json::object frame{{"type", "control_event"}, {"watch_id", watch_id}};
                // A member of the ending message named like one of the frame's own, such as
                // "type", would overwrite it.
                for (const auto& [key, value] : *sub->ending) frame[key] = value;
                conn->put(frame);
                conn->watches.erase(watch_id);
                co_return;
            }
        }
        std::size_t first = co_await common::race(sub->wake.wait(), common::sleep_for(router_.keepalive_interval()));
        // race returns the index of the wait that finished first. 1 is the timer, so nothing
        // happened for a whole interval and a control_event with a null event goes out as a sign
        // of life.
        if (first == 1) {
            auto conn = weak.lock();
            // Checked again, because the connection or the watch may have ended during the wait.
            if (!conn || !conn->watches.contains(watch_id)) co_return;
            conn->put(control_event_frame(watch_id, nullptr));
        }
        // Cleared before the next round takes events. An event that arrives later sets it again,
        // so no wake-up is lost.
        sub->wake.clear();
    }
}

asio::awaitable<void> TunnelHub::late_bind_ack(std::weak_ptr<Connection> weak, std::string task_id,
                                               std::chrono::milliseconds delay)
{
    co_await common::sleep_for(delay);
    if (auto conn = weak.lock()) {
        // The tie is made together with the late ack. Until then call_tool reports the task as
        // Unbound, unless an earlier bind still holds.
        conn->put(bind_ack_frame(task_id, true));
        binds_[task_id] = conn->id;
    }
}

std::string TunnelHub::bound_connection(const std::string& task_id) const
{
    auto it = binds_.find(task_id);
    return it == binds_.end() ? std::string() : it->second;
}

asio::awaitable<ToolCallOutcome> TunnelHub::call_tool(std::string task_id, std::string run_id, std::string server_id,
                                                      std::string name, json::object arguments,
                                                      std::chrono::milliseconds timeout)
{
    const std::string connection_id = bound_connection(task_id);
    auto conn = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& c) { return !connection_id.empty() && c->id == connection_id; });
    if (conn == connections_.end()) co_return ToolCallOutcome{.status = ToolCallOutcome::Status::Unbound};
    const std::int64_t rpc_id = next_rpc_id_++;
    auto call = std::make_shared<PendingCall>();
    call->connection_id = connection_id;
    // Entered before the request is queued, so the answer finds its call however fast it comes.
    // The id comes from one counter for the whole hub, so calls on different connections do not
    // share one.
    pending_calls_[rpc_id] = call;
    // Gone however the wait ends, cancellation included.
    struct Forget {
        std::map<std::int64_t, std::shared_ptr<PendingCall>>& calls;
        std::int64_t id;
        ~Forget() { calls.erase(id); }
    } forget{pending_calls_, rpc_id};
    json::object params{{"name", name}, {"arguments", std::move(arguments)}};
    (*conn)->put(rpc_request_frame(task_id, server_id, run_id, rpc_id, "tools/call", std::move(params)));
    // The timer goes quietly when the answer comes first, as it does on
    // every call: a losing sleep would raise an exception a call.
    try {
        co_await common::with_timeout(call->settled.wait(), timeout, "tool call");
    } catch (const common::TimeoutError&) {
    }
    ToolCallOutcome outcome;
    // The outcome is read from the call itself, not from how the wait ended. An answer takes
    // precedence over a disconnect, and when neither is there the time has run out.
    if (call->response) {
        outcome.status = ToolCallOutcome::Status::Answered;
        outcome.response = std::move(*call->response);
    } else {
        outcome.status =
            call->disconnected ? ToolCallOutcome::Status::Disconnected : ToolCallOutcome::Status::TimedOut;
    }
    co_return outcome;
}

// An rpc_response settles the call with its JSON-RPC id when it carries a
// result object or an error object. Anything else is logged and ignored, and
// the call goes on waiting.
void TunnelHub::take_rpc_response(const Connection& conn, json::object& frame)
{
    auto* rpc = frame.if_contains("jsonrpc");
    if (!rpc || !rpc->is_object()) {
        tunnel_log()->warn("rpc_response ignored connection={}: jsonrpc is not an object", conn.id);
        return;
    }
    json::object& answer = rpc->as_object();
    const auto* id = answer.if_contains("id");
    if (!id || !id->is_int64()) {
        tunnel_log()->warn("rpc_response ignored connection={}: id is not an integer", conn.id);
        return;
    }
    auto it = pending_calls_.find(id->as_int64());
    // The id alone is not enough: the answer must come over the connection the call was sent on.
    // An answer that arrives after the timeout also ends here, because its entry has been removed.
    if (it == pending_calls_.end() || it->second->connection_id != conn.id) {
        tunnel_log()->warn("rpc_response ignored connection={}: no tool call with id {}", conn.id, id->as_int64());
        return;
    }
    const auto* result = answer.if_contains("result");
    const auto* error = answer.if_contains("error");
    if (!(result && result->is_object()) && !(error && error->is_object())) {
        tunnel_log()->warn("rpc_response ignored connection={} id={}: neither a result nor an error object", conn.id,
                    id->as_int64());
        return;
    }
    // Moved: a tool result can be tens of megabytes.
    it->second->response = std::move(answer);
    // Set after the response is in place, because the waiter reads the response as soon as it
    // wakes.
    it->second->settled.set();
}

void TunnelHub::handle(const std::shared_ptr<Connection>& conn, json::object& frame)
{
    const std::string type = text_of(frame, "type");
    if (type == "bind") {
        // The id is stripped of surrounding blanks before it is used, so the ack and the tie carry
        // the stripped form.
        std::string task_id = common::strip(text_of(frame, "task_id"));
        BindReply reply = BindReply::Ok;
        if (!bind_replies_.empty()) {
            reply = bind_replies_.front();
            bind_replies_.pop_front();
        }
        switch (reply) {
        case BindReply::Ok:
            conn->put(bind_ack_frame(task_id, true));
            // A later bind of the same task replaces this entry, so tool calls go to the
            // connection that bound last.
            binds_[task_id] = conn->id;
            break;
        case BindReply::Refuse:
            // An earlier tie of the task is left as it was.
            conn->put(bind_ack_frame(task_id, false, "bind refused"));
            break;
        case BindReply::Late:
            // Runs in the connection's scope, so the late ack is cancelled when the connection
            // ends first.
            conn->tasks.spawn(conn->ex, late_bind_ack(conn, task_id, options_.late_bind_delay), "late bind_ack");
            break;
        case BindReply::Silent:
            break;
        }
    } else if (type == "ping") {
        if (!options_.drop_pongs) conn->put(pong_frame());
    } else if (type == "control") {
        std::string id = text_of(frame, "id");
        std::string method = text_of(frame, "method");
        json::object params;
        // Parameters that are missing or not an object count as an empty object.
        if (const auto* p = frame.if_contains("params"); p && p->is_object()) params = p->as_object();
        if (method == "watch_ui_events") {
            std::string watch_id = text_of(params, "watch_id");
            // Without a watch_id of its own the watch goes by the id of the control frame, and
            // control_cancel has to name that id.
            if (watch_id.empty()) watch_id = id;
            std::int64_t after_seq = 0;
            if (const auto* a = params.if_contains("after_seq"); a && a->is_int64()) after_seq = a->as_int64();
            auto sub = router_.subscribe(text_of(params, "task_id"), after_seq);
            // Entered before the loop is spawned, because watch_loop ends at once when it does not
            // find its entry.
            conn->watches[watch_id] = sub;
            conn->tasks.spawn(conn->ex, watch_loop(conn, watch_id, sub), "tunnel watch");
            // A watch gets no control_response; its control_event frames are the answer.
            return;
        }
        // The answer when nothing is queued for the method: an empty result object and no error.
        json::value result = json::object{};
        json::value error = nullptr;
        if (auto it = control_replies_.find(method); it != control_replies_.end() && !it->second.empty()) {
            ControlReply reply = std::move(it->second.front());
            it->second.pop_front();
            if (reply.silent) return;
            result = std::move(reply.result);
            error = std::move(reply.error);
        }
        conn->put(control_response_frame(id, std::move(result), std::move(error)));
    } else if (type == "rpc_response") {
        take_rpc_response(*conn, frame);
    } else if (type == "control_cancel") {
        auto it = conn->watches.find(text_of(frame, "id"));
        if (it != conn->watches.end()) {
            // The subscription is held here because erasing the entry drops the table's reference.
            // Waking it makes the loop notice the missing entry now and not at the next
            // keep-alive.
            auto sub = it->second;
            conn->watches.erase(it);
            sub->wake.set();
        }
    }
    // Frames of other types are only recorded.
}

} // namespace plimo::stand_ins
