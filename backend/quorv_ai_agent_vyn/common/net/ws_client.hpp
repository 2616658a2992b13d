// The outgoing WebSocket client (ws:// and wss://).
//
// ws_connect opens a connection (TLS verified as by the HTTP client, extra
// upgrade headers such as Authorization and Cookie) and hands back a
// WsConnection: read() for the next message, write_text()/write_binary(),
// ping(), close(). Pings from the peer are answered automatically; pongs are
// reported to the pong handler. An incoming message over the size limit
// closes the connection with 1009.
//
// How a connection ended is a WsClosedError carrying the close code and
// reason the peer sent (1005 when its close frame had no code), 1006 when
// the TCP connection ended without a close frame, 1009 for an oversized
// message, 1011 when automatic pings went unanswered. Failures to connect
// are the HTTP client's errors (http_errors.hpp); a refused upgrade is a
// WsUpgradeError with the HTTP status and body.
//
// Thread-safety: loop-only (the executor given to ws_connect). One
// coroutine reads at a time; any number may write: writes, pings and the
// close are serialised inside. Control frames (pongs, the peer's close) are
// only processed while a read is waiting, so a connection that expects them
// keeps one read outstanding.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"

namespace quorv_ai_agent_vyn::common {

/// The standard meaning of a close code ("service restart" for 1012,
/// "private use" for 4000-4999).
std::string_view ws_close_code_meaning(int code) noexcept;

/// The connection ended. The text holds the code, its meaning and the
/// reason: "websocket closed: code 1012 (service restart), reason 'bye'".
class WsClosedError : public HttpError {
public:
    WsClosedError(int code, std::string reason, std::string_view detail = {});
    int code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    int code_;
    std::string reason_;
};

/// The server answered the upgrade with another status than 101. The text
/// holds the status and its reason phrase ("... refused with HTTP 503
/// Service Unavailable").
class WsUpgradeError : public HttpError {
public:
    WsUpgradeError(int status, std::string body, HttpHeaders headers, const std::string& what)
        : HttpError(HttpErrorKind::UpgradeRefused, what), status_(status), body_(std::move(body)),
          headers_(std::move(headers))
    {
    }
    int status() const noexcept { return status_; }
    const std::string& body() const noexcept { return body_; }
    const HttpHeaders& headers() const noexcept { return headers_; }

private:
    int status_;
    std::string body_;
    HttpHeaders headers_;
};

struct WsConnectOptions {
    /// Extra headers of the upgrade request.
    HttpHeaders headers;
    /// Resolution, TCP connect, TLS and the upgrade together.
    std::chrono::milliseconds open_timeout{30000};
    /// The closing handshake (close()).
    std::chrono::milliseconds close_timeout{10000};
    std::size_t max_message_bytes = 64 * 1024 * 1024;
    /// Automatic protocol pings every `ping_interval` (0: none); when a ping
    /// stays unanswered longer than `ping_timeout`, the connection is dropped
    /// and ends with 1011.
    std::chrono::milliseconds ping_interval{0};
    std::chrono::milliseconds ping_timeout{0};
    TlsOptions tls;
    HttpResolveHook resolve;
};

enum class WsMessageKind { Text, Binary };

struct WsMessage {
    WsMessageKind kind = WsMessageKind::Text;
    std::string data;
};

class WsConnection {
public:
    WsConnection(WsConnection&&) noexcept;
    WsConnection& operator=(WsConnection&&) noexcept;
    /// Drops the TCP connection when it is still open (no close frame).
    ~WsConnection();

    /// The next message. Throws WsClosedError once the connection has ended
    /// (and on every later call).
    boost::asio::awaitable<WsMessage> read();
    boost::asio::awaitable<void> write_text(std::string_view text);
    boost::asio::awaitable<void> write_binary(std::string_view data);
    /// Sends a protocol ping (payload at most 125 bytes).
    boost::asio::awaitable<void> ping(std::string_view payload = {});
    /// Called with the payload of each pong received.
    void set_pong_handler(std::function<void(std::string_view)> handler);
    /// The closing handshake with `code` and `reason` (at most 123 bytes),
    /// bounded by the close time limit; the TCP connection is closed
    /// afterwards in any case. Never throws for a connection already gone.
    boost::asio::awaitable<void> close(int code = 1000, std::string_view reason = {});

    bool is_open() const noexcept;
    /// Bytes and messages received and sent so far (payload bytes).
    std::uint64_t bytes_received() const noexcept;
    std::uint64_t bytes_sent() const noexcept;

    struct Impl;

private:
    // A connection exists only once its handshake is done: ws_connect is the
    // one road to one.
    friend boost::asio::awaitable<WsConnection> ws_connect(boost::asio::any_io_executor, std::string,
                                                           WsConnectOptions);
    explicit WsConnection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

/// Opens `url` (ws:// or wss://). Errors: HttpError (InvalidUrl, Resolve,
/// Connect, Tls, Timeout of phase Connect, EarlyEnd, Protocol) and
/// WsUpgradeError.
boost::asio::awaitable<WsConnection> ws_connect(boost::asio::any_io_executor executor, std::string url,
                                                WsConnectOptions options);
/// The same with default options. (No default argument: GCC 12 destroys a
/// defaulted aggregate argument of a coroutine twice inside co_await.)
boost::asio::awaitable<WsConnection> ws_connect(boost::asio::any_io_executor executor, std::string url);

} // namespace quorv_ai_agent_vyn::common
