/*
 * Runs a WebSocket client connection over a NetStream, from the opening handshake to one recorded
 * ending. ws_connect opens the stream, upgrades it and starts the keepalive task; WsConnection
 * then forwards to a shared Impl. Writes, pings and the close take one lock in turn, while reads
 * run beside them without it. The first failure or close is stored in `ended` by end_with, which
 * also cancels the tasks and closes the socket, and later reads, writes and pings throw that same
 * record.
 */
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"

namespace quorv_ai_agent_vyn::common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using SteadyClock = std::chrono::steady_clock;

std::string_view ws_close_code_meaning(int code) noexcept
{
    switch (code) {
    case 1000: return "normal closure";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status received";
    case 1006: return "abnormal closure, no close frame received";
    case 1007: return "invalid frame payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension";
    case 1011: return "internal error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1014: return "bad gateway";
    case 1015: return "TLS handshake";
    default: break;
    }
    // Codes not listed fall to their range: 3500 is "registered", 4001 "private use", and 1004 or
    // 2999 "unknown".
    if (code >= 3000 && code <= 3999)
        return "registered";
    if (code >= 4000 && code <= 4999)
        return "private use";
    return "unknown";
}

namespace {

// Code 1001 with reason "bye" and no detail gives "websocket closed: code 1001 (going away),
// reason 'bye'".
std::string closed_text(int code, const std::string& reason, std::string_view detail)
{
    std::string text = "websocket closed: code " + std::to_string(code) + " (" +
                       std::string(ws_close_code_meaning(code)) + ")";
    if (!reason.empty())
        text += ", reason '" + reason + "'";
    if (!detail.empty())
        text += ": " + std::string(detail);
    return text;
}

} // namespace

// The base class is built before the members, so closed_text still reads `reason` before it is
// moved into reason_.
WsClosedError::WsClosedError(int code, std::string reason, std::string_view detail)
    : HttpError(HttpErrorKind::WebSocketClosed, closed_text(code, reason, detail)), code_(code),
      reason_(std::move(reason))
{
}

// Shared, so that close() and a running keepalive step can hold the state while they wait. read(),
// write() and send_ping() hold no share of their own: the WsConnection must live until they
// complete.
struct WsConnection::Impl : std::enable_shared_from_this<WsConnection::Impl> {
    Impl(net::NetStream stream, WsConnectOptions opts, std::string url_text)
        : ws(std::move(stream)), options(std::move(opts)), url(std::move(url_text))
    {
    }

    websocket::stream<net::NetStream> ws;
    WsConnectOptions options;
    std::string url;
    AsyncMutex write_mutex;
    beast::flat_buffer read_buffer;
    std::optional<WsClosedError> ended;
    // A close reason decided here before the socket goes (1009, 1011).
    std::optional<WsClosedError> pending_end;
    std::function<void(std::string_view)> on_pong;
    CancellationScope tasks;
    // Time of the oldest ping with no pong since, not of the latest one. Any pong clears it,
    // whatever its payload.
    std::optional<SteadyClock::time_point> unanswered_ping_since;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;

    // Records how the connection ended (once) and returns that.
    const WsClosedError& end_with(const beast::error_code& ec)
    {
        // The first cause wins: closing the socket below makes pending operations fail too, and
        // their errors must not replace it.
        if (ended)
            return *ended;
        if (pending_end) {
            ended = pending_end;
        } else if (ec == websocket::error::closed) {
            const auto& r = ws.reason();
            // A close frame without a status code is reported as 1005.
            int code = r.code == websocket::close_code::none ? 1005 : r.code;
            ended.emplace(code, std::string(r.reason.data(), r.reason.size()));
        } else if (ec == websocket::error::message_too_big) {
            ended.emplace(1009, "", "incoming message over " + std::to_string(options.max_message_bytes) + " bytes");
        } else {
            // An empty `ec` comes from close() when it gives up waiting for the write lock.
            ended.emplace(1006, "", ec ? ec.message() : std::string_view("connection dropped"));
        }
        // `ended` is already set at this point, so an operation that fails because of the cancel
        // or the closed socket finds the real cause.
        tasks.cancel();
        ws.next_layer().close();
        return *ended;
    }

    [[noreturn]] void fail(const beast::error_code& ec)
    {
        // An abort counts as the caller's cancellation only if no ending is known. Otherwise it is
        // the effect of a socket closed here, and the recorded close is thrown instead.
        if (ec == asio::error::operation_aborted && !ended && !pending_end) {
            // The caller was cancelled mid-operation; the stream's state is
            // unknown, so the connection cannot be used any more.
            end_with(ec);
            throw boost::system::system_error(ec);
        }
        throw end_with(ec);
    }

    // `data` is only viewed, so its bytes must stay valid until the awaited call completes.
    asio::awaitable<void> write(std::string_view data, bool text)
    {
        if (ended)
            throw *ended;
        // Taken at once when free: no coroutine frame on the common path.
        std::optional<AsyncMutex::Guard> guard = write_mutex.try_lock();
        if (!guard) {
            auto waited = co_await write_mutex.lock();
            guard.emplace(std::move(waited));
        }
        // Checked again because the connection may have ended while this coroutine waited for the
        // lock.
        if (ended)
            throw *ended;
        // Text or binary is a setting of the stream, not of one write, so it must be set under the
        // lock that also covers the write.
        ws.text(text);
        auto [ec, n] = co_await ws.async_write(asio::buffer(data.data(), data.size()),
                                               asio::as_tuple(asio::use_awaitable));
        if (ec)
            fail(ec);
        sent += n;
    }

    asio::awaitable<void> send_ping(std::string_view payload)
    {
        if (ended)
            throw *ended;
        // Taken at once when free: no coroutine frame on the common path.
        std::optional<AsyncMutex::Guard> guard = write_mutex.try_lock();
        if (!guard) {
            auto waited = co_await write_mutex.lock();
            guard.emplace(std::move(waited));
        }
        if (ended)
            throw *ended;
        // A control frame holds at most 125 payload bytes, so a longer payload is cut: of 200
        // bytes the first 125 are sent.
        auto cut = payload.substr(0, websocket::ping_data::static_capacity);
        websocket::ping_data data(cut.data(), cut.size());
        auto [ec] = co_await ws.async_ping(data, asio::as_tuple(asio::use_awaitable));
        if (ec)
            fail(ec);
        // Set only when empty. Restarting the clock with each ping would keep the age below the
        // limit for ever whenever the interval is shorter than the limit.
        if (!unanswered_ping_since)
            unanswered_ping_since = SteadyClock::now();
    }

    // Holds only a weak pointer while it sleeps; a strong one would keep the Impl, which owns this
    // task, alive through its own task.
    static asio::awaitable<void> keepalive(std::weak_ptr<Impl> weak, std::chrono::milliseconds interval,
                                           std::chrono::milliseconds limit)
    {
        for (;;) {
            co_await sleep_for(interval);
            auto self = weak.lock();
            if (!self || self->ended)
                co_return;
            // Checked once per interval, so the limit is rounded up to a wake-up. With an interval
            // of 20 s and a limit of 30 s, a ping sent at 20 s has age 20 s at the second wake-up
            // and about 40 s at the third, which ends the connection.
            if (self->unanswered_ping_since && SteadyClock::now() - *self->unanswered_ping_since >= limit) {
                // The reason is stored before the socket closes, so the read or write that fails
                // next reports 1011 and not 1006. `ended` stays empty until then.
                self->pending_end.emplace(1011, "", "keepalive ping unanswered for " +
                                                        std::to_string(limit.count()) + " ms");
                self->ws.next_layer().close();
                co_return;
            }
            try {
                co_await self->send_ping({});
            } catch (const HttpError&) {
                co_return;
            }
        }
    }
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::WsConnection(WsConnection&&) noexcept = default;
// The connection being replaced is dropped without a closing handshake; await close() first if the
// peer should get one.
WsConnection& WsConnection::operator=(WsConnection&& other) noexcept
{
    if (this != &other) {
        if (impl_ && !impl_->ended)
            impl_->end_with(asio::error::operation_aborted);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

// A destructor cannot await, so the socket is closed with no close frame. Ending it explicitly
// matters because a keepalive step may still share the Impl. A moved-from object has no impl_ and
// is skipped.
WsConnection::~WsConnection()
{
    if (impl_ && !impl_->ended)
        impl_->end_with(asio::error::operation_aborted);
}

// Returns one whole message. Only one read may run at a time, since they would share read_buffer
// and the stream's read side.
asio::awaitable<WsMessage> WsConnection::read()
{
    auto& s = *impl_;
    if (s.ended)
        throw *s.ended;
    // clear() keeps the capacity for the next message. It also has to precede shrink_to_fit, which
    // keeps whatever is still stored.
    s.read_buffer.clear();
    // A buffer grown by a huge message is not kept for the small ones after.
    if (s.read_buffer.capacity() > (1u << 20))
        s.read_buffer.shrink_to_fit();
    auto [ec, n] = co_await s.ws.async_read(s.read_buffer, asio::as_tuple(asio::use_awaitable));
    if (ec)
        s.fail(ec);
    s.received += n;
    WsMessage message;
    message.kind = s.ws.got_text() ? WsMessageKind::Text : WsMessageKind::Binary;
    message.data = beast::buffers_to_string(s.read_buffer.data());
    co_return message;
}

asio::awaitable<void> WsConnection::write_text(std::string_view text) { return impl_->write(text, true); }
asio::awaitable<void> WsConnection::write_binary(std::string_view data) { return impl_->write(data, false); }
asio::awaitable<void> WsConnection::ping(std::string_view payload) { return impl_->send_ping(payload); }
void WsConnection::set_pong_handler(std::function<void(std::string_view)> handler) { impl_->on_pong = std::move(handler); }
bool WsConnection::is_open() const noexcept { return impl_ && !impl_->ended; }
std::uint64_t WsConnection::bytes_received() const noexcept { return impl_->received; }
std::uint64_t WsConnection::bytes_sent() const noexcept { return impl_->sent; }

// Waits up to close_timeout for the lock and then as long again for the closing handshake, so 5 s
// can become about 10 s. A failed handshake is recorded, not thrown.
asio::awaitable<void> WsConnection::close(int code, std::string_view reason)
{
    // Keeps the state alive across the waits below, even if the WsConnection goes away meanwhile.
    auto self = impl_;
    if (self->ended)
        co_return;
    const auto limit = self->options.close_timeout;
    std::optional<AsyncMutex::Guard> guard;
    try {
        std::string what = "websocket close";
        auto lock = self->write_mutex.lock();
        guard.emplace(co_await with_timeout(std::move(lock), limit, std::move(what)));
    } catch (const TimeoutError&) {
        // A write the peer does not take keeps the lock: give up on the
        // handshake and drop the connection.
        self->end_with({});
        co_return;
    }
    if (self->ended)
        co_return;
    websocket::close_reason why;
    why.code = static_cast<std::uint16_t>(code);
    auto cut = reason.substr(0, websocket::reason_string::static_capacity);
    why.reason.assign(cut.data(), cut.size());
    auto [ec] = co_await self->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
    // On success the record takes code and reason from the stream's ws.reason(), not from the
    // arguments passed in.
    if (!ec || ec == websocket::error::closed)
        self->end_with(websocket::error::closed);
    else
        self->end_with(ec);
}

// Options and URL are taken by value, so they live in the coroutine frame until the connection is
// made.
asio::awaitable<WsConnection> ws_connect(asio::any_io_executor ex, std::string url_text, WsConnectOptions options)
{
    const auto url = net::parse_url(url_text, true);
    const std::string what = "websocket " + url.text();
    const auto started = SteadyClock::now();
    // A context is built for each connection. It may go when this function returns, because the
    // SSL object holds its own reference to the OpenSSL context.
    std::shared_ptr<asio::ssl::context> tls;
    if (url.tls)
        tls = net::make_tls_context(options.tls);
    auto stream = co_await net::open_stream(ex, url, tls.get(), options.resolve, options.open_timeout, what);

    const auto limit = options.open_timeout;
    // open_timeout covers both stages: of 10 s, 3 s spent in open_stream leave 7 s for the
    // upgrade. With nothing left, 1 ms keeps the limit positive, so the handshake still ends in
    // the normal time-out path.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - (SteadyClock::now() - started));
    if (left <= std::chrono::milliseconds(0))
        left = std::chrono::milliseconds(1);
    auto impl = std::make_shared<WsConnection::Impl>(std::move(stream), options, url.text());
    auto& ws = impl->ws;
    ws.read_message_max(options.max_message_bytes);
    ws.auto_fragment(false);
    // No idle limit and no Beast pings: the keepalive coroutine does that work.
    websocket::stream_base::timeout timeouts{left, websocket::stream_base::none(), false};
    ws.set_option(timeouts);
    HttpHeaders extra = options.headers;
    // Captures a copy because the stream stores the decorator. set() replaces a field of the same
    // name, so the caller's headers can override the User-Agent, and of a repeated name the last
    // value stays.
    ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "plimo/" PLIMO_VERSION);
        for (const auto& [name, value] : extra)
            req.set(name, value);
    }));
    // A raw pointer, since the callback is stored in the Impl's own stream and a shared one would
    // form a cycle.
    WsConnection::Impl* raw = impl.get();
    // Beast calls this only while a read is in progress, so a caller relying on keepalive must
    // keep reading; without a read, pongs go unseen and the ping counts as unanswered.
    ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong)
            return;
        raw->unanswered_ping_since.reset();
        if (raw->on_pong)
            raw->on_pong(std::string_view(payload.data(), payload.size()));
    });

    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, url.host_header(), url.target,
                                            asio::as_tuple(asio::use_awaitable));
    // The server answered, but not with an upgrade. The error carries status, headers and the body
    // received; its text quotes only the first 200 bytes of that body.
    if (ec == websocket::error::upgrade_declined) {
        HttpHeaders headers;
        for (const auto& f : response)
            headers.add(std::string(f.name_string()), std::string(f.value()));
        int status = static_cast<int>(response.result_int());
        std::string reason(response.reason());
        if (reason.empty())
            reason = std::string(beast::http::obsolete_reason(response.result()));
        std::string body = response.body();
        std::string text = what + ": upgrade refused with HTTP " + std::to_string(status) + " " + reason;
        if (!body.empty())
            text += ": " + body.substr(0, 200);
        ws.next_layer().close();
        throw WsUpgradeError(status, std::move(body), std::move(headers), text);
    }
    if (ec == beast::error::timeout) {
        ws.next_layer().close();
        // Names the full open_timeout, not the part that was left for this stage.
        throw HttpTimeoutError(HttpPhase::Connect, limit,
                               what + ": opening handshake timed out after " + std::to_string(limit.count()) + " ms");
    }
    if (ec) {
        ws.next_layer().close();
        // Reported as the ReadHeaders phase, so a peer that hangs up here is described as closing
        // without a complete response.
        net::throw_io_error(ec, HttpPhase::ReadHeaders, limit, what, url.authority());
    }
    // From here on the stream's handshake limit governs the closing handshake, so it is changed to
    // close_timeout.
    websocket::stream_base::timeout after{options.close_timeout, websocket::stream_base::none(), false};
    ws.set_option(after);
    if (options.ping_interval.count() > 0) {
        // Without a ping_timeout the limit is twice the interval: 20 s gives 40 s. An interval of
        // zero or less starts no keepalive at all.
        auto limit_ping = options.ping_timeout.count() > 0 ? options.ping_timeout : options.ping_interval * 2;
        impl->tasks.spawn(ex, WsConnection::Impl::keepalive(impl, options.ping_interval, limit_ping), "websocket keepalive");
    }
    co_return WsConnection(std::move(impl));
}

// Connects with the default WsConnectOptions; the URL is moved into the other overload's frame.
asio::awaitable<WsConnection> ws_connect(asio::any_io_executor ex, std::string url)
{
    WsConnectOptions options;
    auto connecting = ws_connect(std::move(ex), std::move(url), std::move(options));
    co_return co_await std::move(connecting);
}

} // namespace quorv_ai_agent_vyn::common
