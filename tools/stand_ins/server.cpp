#include "stand_ins/server.hpp"

#include <array>
#include <chrono>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/logging.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t MAX_BODY = std::size_t{64} << 20;
constexpr std::uint32_t MAX_HEAD = 1 << 20;
// Incoming WebSocket messages up to the size the tunnel allows (64 MiB).
constexpr std::size_t MAX_MESSAGE = std::size_t{64} << 20;
constexpr auto IDLE_CONNECTION = std::chrono::seconds(60);
constexpr auto TLS_HANDSHAKE = std::chrono::seconds(10);

std::shared_ptr<spdlog::logger> log()
{
    static auto logger = common::get_logger("plimo.stand_ins.server");
    return logger;
}

web::Request to_request(const http::request<http::string_body>& msg, const asio::any_io_executor& ex)
{
    web::Request request;
    request.method_text = std::string(msg.method_string());
    request.method = web::parse_method(request.method_text);
    request.target = std::string(msg.target());
    std::size_t q = request.target.find('?');
    request.path = web::percent_decode(std::string_view(request.target).substr(0, q));
    if (q != std::string::npos) request.raw_query = request.target.substr(q + 1);
    request.version = msg.version() == 10 ? 10 : 11;
    for (const auto& field : msg) request.headers.emplace_back(field.name_string(), field.value());
    request.body = msg.body();
    request.loop = ex;
    return request;
}

void fill_head(http::response_header<>& head, int status, const web::Headers& headers)
{
    head.version(11);
    head.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : headers) head.insert(name, value);
}

// Completes when the peer closes or resets the connection; bytes it sends
// meanwhile are dropped (a streamed answer ends its connection).
asio::awaitable<void> watch_disconnect(tcp::socket& socket)
{
    std::array<char, 512> scratch;
    while (true) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

template <class Stream>
class ChunkWriter final : public web::StreamWriter {
public:
    explicit ChunkWriter(Stream& stream) : stream_(stream) {}

    asio::awaitable<void> write(std::string_view data) override
    {
        if (data.empty()) co_return;
        co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())),
                                   asio::use_awaitable);
    }

    asio::awaitable<void> finish()
    {
        co_await asio::async_write(stream_, http::make_chunk_last(), asio::use_awaitable);
    }

private:
    Stream& stream_;
};

template <class WebSocket>
class Peer final : public WebSocketPeer {
public:
    explicit Peer(WebSocket& ws) : ws_(&ws) {}

    asio::awaitable<std::optional<std::string>> read() override
    {
        if (!ws_) co_return std::nullopt;
        auto [ec, n] = co_await ws_->async_read(buffer_, use_tuple);
        if (ec) {
            if (ws_ && ec == websocket::error::closed) {
                peer_code_ = ws_->reason().code;
                peer_reason_ = std::string(ws_->reason().reason.c_str());
            }
            co_return std::nullopt;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        co_return text;
    }

    asio::awaitable<void> write(std::string text) override
    {
        if (!ws_) throw boost::system::system_error(asio::error::not_connected, "websocket write");
        ws_->text(true);
        co_await ws_->async_write(asio::buffer(text), asio::use_awaitable);
    }

    asio::awaitable<void> close(std::uint16_t code, std::string reason) override
    {
        if (!ws_) co_return;
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        auto [ec] = co_await ws_->async_close(why, use_tuple);
        (void)ec;
    }

    void drop() override
    {
        if (!ws_) return;
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).socket().close(ec);
    }

    std::pair<std::uint16_t, std::string> peer_close() const override { return {peer_code_, peer_reason_}; }

    // The stream goes with the session that owns it; later calls do nothing.
    void detach() noexcept { ws_ = nullptr; }

private:
    WebSocket* ws_;
    beast::flat_buffer buffer_;
    std::uint16_t peer_code_ = 1006;
    std::string peer_reason_;
};

} // namespace

struct Server::Impl {
    Impl(asio::any_io_executor loop, std::shared_ptr<const web::App> a, ServerOptions o)
        : ex(std::move(loop)), app(std::move(a)), opt(std::move(o)), acceptor(ex)
    {
        if (opt.tls) {
            tls.emplace(ssl::context::tls_server);
            try {
                tls->use_certificate_chain_file(opt.tls->certificate.string());
                tls->use_private_key_file(opt.tls->private_key.string(), ssl::context::pem);
            } catch (const boost::system::system_error& e) {
                throw ServerError("load TLS certificate " + opt.tls->certificate.string() + ": " + e.what());
            }
        }
    }

    asio::any_io_executor ex;
    std::shared_ptr<const web::App> app;
    ServerOptions opt;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor;
    Interceptor interceptor;
    std::vector<WebSocketRoute> ws_routes;
    common::CancellationScope sessions;
    // How to close each live connection's socket, for stop().
    std::set<std::function<void()>*> closers;
    std::uint16_t port = 0;
    bool stopped = false;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(tcp::socket socket);
    template <class Stream>
    asio::awaitable<void> serve_http(Stream& stream);
    template <class Stream>
    asio::awaitable<bool> write_response(Stream& stream, const web::Request& request, web::Response& response,
                                         bool keep_alive);
    template <class Stream>
    asio::awaitable<void> serve_websocket(Stream& stream, http::request<http::string_body>& msg,
                                          web::Request& request, const WebSocketRoute& route);
};

asio::awaitable<void> Server::Impl::accept_loop()
{
    while (!stopped) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            log()->warn("accept failed error={}", ec.message());
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        sessions.spawn(ex, session(std::move(socket)), "stand-in connection");
    }
}

asio::awaitable<void> Server::Impl::session(tcp::socket socket)
{
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        std::function<void()> close = [&stream] {
            beast::error_code ec;
            beast::get_lowest_layer(stream).socket().close(ec);
        };
        closers.insert(&close);
        beast::get_lowest_layer(stream).expires_after(TLS_HANDSHAKE);
        auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
        if (!ec) {
            beast::get_lowest_layer(stream).expires_never();
            co_await serve_http(stream);
        }
        closers.erase(&close);
    } else {
        beast::tcp_stream stream(std::move(socket));
        std::function<void()> close = [&stream] {
            beast::error_code ec;
            stream.socket().close(ec);
        };
        closers.insert(&close);
        co_await serve_http(stream);
        beast::error_code ec;
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        closers.erase(&close);
    }
}

template <class Stream>
asio::awaitable<void> Server::Impl::serve_http(Stream& stream)
{
    beast::flat_buffer buffer;
    while (!stopped) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(MAX_HEAD);
        parser.body_limit(MAX_BODY);
        beast::get_lowest_layer(stream).expires_after(IDLE_CONNECTION);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        beast::get_lowest_layer(stream).expires_never();
        http::request<http::string_body> msg = parser.release();
        web::Request request = to_request(msg, ex);

        std::optional<web::Response> response;
        try {
            if (interceptor) response = co_await interceptor(request);
        } catch (const std::exception& e) {
            log()->error("interceptor failed path={} error={}", request.path, e.what());
            response = web::Response::text("Internal Server Error", 500);
        }
        if (!response && websocket::is_upgrade(msg)) {
            for (const auto& route : ws_routes) {
                if (route.path != request.path) continue;
                if (route.admit) response = route.admit(request);
                if (!response) {
                    co_await serve_websocket(stream, msg, request, route);
                    co_return;
                }
                break;
            }
        }
        if (!response) {
            try {
                response = co_await app->dispatch(request);
            } catch (const std::exception& e) {
                log()->error("handler failed method={} path={} error={}", request.method_text, request.path,
                             e.what());
                response = web::Response::text("Internal Server Error", 500);
            }
        }
        if (!co_await write_response(stream, request, *response, msg.keep_alive())) co_return;
    }
}

template <class Stream>
asio::awaitable<bool> Server::Impl::write_response(Stream& stream, const web::Request& request,
                                                   web::Response& response, bool keep_alive)
{
    if (!response.stream) {
        http::response<http::string_body> res;
        fill_head(res.base(), response.status, response.headers);
        const bool bodyless = response.status == 204 || response.status == 304 || response.status < 200;
        if (!bodyless) res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        if (request.method == web::Method::Head || bodyless) {
            http::response_serializer<http::string_body> sr(res);
            auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
            co_return !ec && keep_alive;
        }
        res.body() = std::move(response.body);
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        co_return !ec && keep_alive;
    }

    // A streamed body ends its connection.
    http::response<http::empty_body> res;
    fill_head(res.base(), response.status, response.headers);
    res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec || request.method == web::Method::Head) co_return false;

    ChunkWriter<Stream> writer(stream);
    // The producer keeps its failure to itself, to be sorted below once the
    // disconnect watch has been cancelled.
    std::exception_ptr failure;
    auto produce = [&]() -> asio::awaitable<void> {
        try {
            co_await response.stream(writer);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    std::size_t first = co_await common::race(produce(), watch_disconnect(beast::get_lowest_layer(stream).socket()));
    const bool finished = first == 0 && !failure;
    bool drop = false;
    if (failure && first == 0) {
        try {
            std::rethrow_exception(failure);
        } catch (const DropConnection&) {
            drop = true;
        } catch (const boost::system::system_error& e) {
            log()->debug("stream ended path={} error={}", request.path, e.what());
        } catch (const std::exception& e) {
            log()->error("stream failed path={} error={}", request.path, e.what());
        }
    }
    if (drop) {
        // A chunk head announcing more bytes than ever come: the client sees
        // the body end inside a chunk.
        static constexpr std::string_view cut = "400\r\ncut short";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cut.data(), cut.size()), use_tuple);
        (void)wec;
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
    } else if (finished) {
        auto [fec] = co_await asio::co_spawn(ex, writer.finish(), use_tuple);
        (void)fec;
    }
    co_return false;
}

template <class Stream>
asio::awaitable<void> Server::Impl::serve_websocket(Stream& stream, http::request<http::string_body>& msg,
                                                    web::Request& request, const WebSocketRoute& route)
{
    websocket::stream<Stream&> ws(stream);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    ws.read_message_max(MAX_MESSAGE);
    auto [ec] = co_await ws.async_accept(msg, use_tuple);
    if (ec) co_return;
    auto peer = std::make_shared<Peer<websocket::stream<Stream&>>>(ws);
    try {
        co_await route.serve(request, peer);
    } catch (const std::exception& e) {
        log()->debug("websocket ended path={} error={}", request.path, e.what());
    }
    peer->detach();
}

Server::Server(asio::any_io_executor loop, std::shared_ptr<const web::App> app, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(loop), std::move(app), std::move(options)))
{
}

Server::~Server() = default;

void Server::set_interceptor(Interceptor interceptor)
{
    impl_->interceptor = std::move(interceptor);
}

void Server::add_websocket_route(WebSocketRoute route)
{
    impl_->ws_routes.push_back(std::move(route));
}

std::uint16_t Server::bind()
{
    const auto& o = impl_->opt;
    try {
        tcp::endpoint ep(asio::ip::make_address(o.host), o.port);
        impl_->acceptor.open(ep.protocol());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(ep);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor.local_endpoint().port();
    } catch (const boost::system::system_error& e) {
        throw ServerError("bind " + o.host + ":" + std::to_string(o.port) + ": " + e.code().message());
    }
    return impl_->port;
}

void Server::start()
{
    common::spawn(impl_->ex, impl_->accept_loop(), "stand-in accept loop");
}

void Server::stop()
{
    impl_->stopped = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    auto closers = impl_->closers;
    for (auto* close : closers) (*close)();
    impl_->sessions.cancel();
}

std::size_t Server::open_connections() const noexcept
{
    return impl_->closers.size();
}

std::uint16_t Server::port() const noexcept
{
    return impl_->port;
}

std::string Server::origin() const
{
    std::string host = impl_->opt.host.find(':') != std::string::npos ? "[" + impl_->opt.host + "]" : impl_->opt.host;
    return std::string(impl_->opt.tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

} // namespace plimo::stand_ins
