// What the HTTP and WebSocket clients share below HTTP: parsing their URLs,
// opening a TCP or TLS connection with its time limit, the TLS trust setup,
// one stream type for both kinds of connection, and turning socket errors
// into HttpError texts.
//
// Loop-only, like the clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"

namespace quorv_ai_agent_vyn::common::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

/// An absolute http(s) or ws(s) URL taken apart.
struct Url {
    std::string scheme;  // lower case
    bool tls = false;
    std::string host;    // without IPv6 brackets, lower case
    std::uint16_t port = 0;
    bool default_port = true;
    std::string target;  // path (at least "/") and query; no fragment
    std::string path;    // path only

    /// scheme://host[:port]: what "same origin" compares.
    std::string origin() const;
    /// The Host header value.
    std::string host_header() const;
    /// host:port, IPv6 in brackets.
    std::string authority() const;
    /// origin() + target.
    std::string text() const;
};

/// Parses `url`, whose scheme must be http/https (`websocket` false) or
/// ws/wss (`websocket` true). HttpError InvalidUrl otherwise.
Url parse_url(std::string_view url, bool websocket);

/// A TLS client context: peer verification against the system trust store
/// plus the extra CAs of `options`. HttpError Tls when an extra CA cannot be
/// loaded.
std::shared_ptr<asio::ssl::context> make_tls_context(const TlsOptions& options);

/// A plain or TLS connection behind one stream type (an AsyncStream).
class NetStream {
public:
    using executor_type = asio::any_io_executor;
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;

    explicit NetStream(beast::tcp_stream tcp) : tcp_(std::make_unique<beast::tcp_stream>(std::move(tcp))) {}
    explicit NetStream(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}

    NetStream(NetStream&&) noexcept = default;
    NetStream& operator=(NetStream&&) noexcept = default;

    executor_type get_executor() noexcept { return tcp().get_executor(); }
    /// The TCP layer, for time limits (expires_after / expires_never).
    beast::tcp_stream& tcp() noexcept { return tls_ ? beast::get_lowest_layer(*tls_) : *tcp_; }
    bool is_tls() const noexcept { return tls_ != nullptr; }
    TlsStream* tls() noexcept { return tls_.get(); }
    /// Closes the socket at once (no TLS close_notify).
    void close() noexcept;
    bool is_open() noexcept { return tcp().socket().is_open(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                if (tls_)
                    tls_->async_read_some(b, std::move(handler));
                else
                    tcp_->async_read_some(b, std::move(handler));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (tls_)
                    tls_->async_write_some(b, std::move(handler));
                else
                    tcp_->async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

    // How Beast drops this stream type at once (a failed or cancelled close).
    friend void beast_close_socket(NetStream& s) { s.close(); }

    // The WebSocket stream's closing step for this stream type.
    friend void teardown(beast::role_type role, NetStream& s, beast::error_code& ec)
    {
        using beast::websocket::teardown;
        if (s.tls_)
            teardown(role, *s.tls_, ec);
        else
            teardown(role, *s.tcp_, ec);
    }

    template <class Handler>
    friend void async_teardown(beast::role_type role, NetStream& s, Handler&& handler)
    {
        using beast::websocket::async_teardown;
        if (s.tls_)
            async_teardown(role, *s.tls_, std::forward<Handler>(handler));
        else
            async_teardown(role, *s.tcp_, std::forward<Handler>(handler));
    }

private:
    // Heap-held so a NetStream can move while the socket keeps its address.
    std::unique_ptr<beast::tcp_stream> tcp_;
    std::unique_ptr<TlsStream> tls_;
};

/// Resolves `url`'s host (or asks `resolve`), connects, and for a TLS URL
/// does the handshake with SNI and host-name verification, all within
/// `limit`. `what` opens every error text ("GET https://x/y"). Errors:
/// HttpError Resolve / Connect / Tls, HttpTimeoutError (Connect).
asio::awaitable<NetStream> open_stream(asio::any_io_executor ex, const Url& url, asio::ssl::context* tls,
                                       const HttpResolveHook& resolve, std::chrono::milliseconds limit,
                                       std::string_view what);

/// Throws the HttpError for an I/O failure `ec` in `phase` (with the limit
/// that applied) of the exchange `what` with `peer`: time-outs, resets and
/// ends of stream, TLS and parser errors each get their kind and text.
/// operation_aborted (the caller was cancelled) is rethrown as it is.
[[noreturn]] void throw_io_error(const beast::error_code& ec, HttpPhase phase, std::chrono::milliseconds limit,
                                 std::string_view what, std::string_view peer);

/// Whether `ec` means the peer went away (end of stream, reset, TLS cut).
bool is_peer_gone(const beast::error_code& ec) noexcept;

} // namespace quorv_ai_agent_vyn::common::net
