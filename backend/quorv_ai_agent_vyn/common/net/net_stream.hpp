// What the HTTP and WebSocket clients share below HTTP: parsing their URLs,
// opening a TCP or TLS connection with its time limit, the TLS trust setup,
// one stream type for both kinds of connection, and turning socket errors
// into HttpError texts.
//
// Loop-only, like the clients.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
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

    // A read or write takes its caller's handler behind one handler type, so
    // that the TLS and TCP operations below it are compiled once, in
    // net_stream.cpp, rather than again for every operation of every caller
    // (each of the WebSocket and HTTP operations' steps is one). TLS moves
    // only the first non-empty buffer of a sequence, as the TLS stream itself
    // does; TCP gets the sequence's first MAX_BUFFERS buffers, and a longer
    // sequence is moved in part, as a read or write of a stream may be.
    //
    // The handler's executor is held beside it as an any_io_executor: the TLS
    // stream posts completions, which needs an executor that can be asked to
    // never block, and the executor of an erased handler cannot (in this
    // release of Asio). Its allocator and cancellation slot are the caller's.
    class IoHandler {
    public:
        using executor_type = asio::any_io_executor;
        using Erased = asio::any_completion_handler<void(beast::error_code, std::size_t)>;
        using allocator_type = Erased::allocator_type;
        using cancellation_slot_type = Erased::cancellation_slot_type;

        template <class Handler>
        IoHandler(Handler&& handler, const executor_type& fallback)
            : executor_(asio::get_associated_executor(handler, fallback)), handler_(std::forward<Handler>(handler))
        {
        }

        executor_type get_executor() const noexcept { return executor_; }
        allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }
        cancellation_slot_type get_cancellation_slot() const noexcept { return handler_.get_cancellation_slot(); }

        void operator()(beast::error_code ec, std::size_t bytes) { std::move(handler_)(ec, bytes); }

    private:
        executor_type executor_;
        Erased handler_;
    };
    static constexpr std::size_t MAX_BUFFERS = 16;
    // The taken buffers, held by value (a buffer sequence of their own).
    template <class Buffer>
    struct Buffers {
        std::array<Buffer, MAX_BUFFERS> items{};
        std::size_t count = 0;

        const Buffer* begin() const noexcept { return items.data(); }
        const Buffer* end() const noexcept { return items.data() + count; }
    };

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers<asio::mutable_buffer>& b) { start_read(b, IoHandler(std::move(handler), get_executor())); },
            token, take_buffers<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers<asio::const_buffer>& b) { start_write(b, IoHandler(std::move(handler), get_executor())); },
            token, take_buffers<asio::const_buffer>(buffers));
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
    template <class Buffer, class Sequence>
    static Buffers<Buffer> take_buffers(const Sequence& sequence)
    {
        Buffers<Buffer> taken;
        auto end = asio::buffer_sequence_end(sequence);
        for (auto it = asio::buffer_sequence_begin(sequence); it != end && taken.count < MAX_BUFFERS; ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0)
                taken.items[taken.count++] = buffer;
        }
        return taken;
    }

    void start_read(const Buffers<asio::mutable_buffer>& buffers, IoHandler handler);
    void start_write(const Buffers<asio::const_buffer>& buffers, IoHandler handler);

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
