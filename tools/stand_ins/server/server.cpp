// The stand-ins' server: accepting, the per-connection session (plain or
// TLS) and the public Server methods. The HTTP and WebSocket serving of a
// connection lives in server_http_stream.cpp, server_response_stream.cpp and
// server_websocket_stream.cpp.
#include "stand_ins/server/server.hpp"

#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "stand_ins/server/server_detail.hpp"

namespace plimo::stand_ins {

namespace common = quorv_ai_agent_vyn::common;
namespace ssl = asio::ssl;

namespace server_detail {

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

} // namespace server_detail

using namespace server_detail;

Server::Impl::Impl(asio::any_io_executor loop, std::shared_ptr<const web::App> a, ServerOptions o)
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
        auto secure = std::make_unique<Stream::TlsStream>(std::move(socket), *tls);
        Stream stream(std::move(secure));
        std::function<void()> close = [&stream] {
            beast::error_code ec;
            stream.tcp().socket().close(ec);
        };
        closers.insert(&close);
        stream.tcp().expires_after(TLS_HANDSHAKE);
        auto [ec] = co_await stream.tls()->async_handshake(ssl::stream_base::server, use_tuple);
        if (!ec) {
            stream.tcp().expires_never();
            co_await serve_http(stream);
        }
        closers.erase(&close);
    } else {
        Stream stream(beast::tcp_stream(std::move(socket)));
        std::function<void()> close = [&stream] {
            beast::error_code ec;
            stream.tcp().socket().close(ec);
        };
        closers.insert(&close);
        co_await serve_http(stream);
        beast::error_code ec;
        stream.tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
        closers.erase(&close);
    }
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
    auto listen_on = [this, &o](std::uint16_t port) {
        tcp::endpoint ep(asio::ip::make_address(o.host), port);
        impl_->acceptor.open(ep.protocol());
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
        impl_->acceptor.bind(ep);
        impl_->acceptor.listen(asio::socket_base::max_listen_connections);
        impl_->port = impl_->acceptor.local_endpoint().port();
    };
    try {
        try {
            listen_on(o.port);
        } catch (const boost::system::system_error& e) {
            if (!o.any_port_if_taken || o.port == 0 || e.code() != asio::error::address_in_use) throw;
            boost::system::error_code ignored;
            impl_->acceptor.close(ignored);
            server_detail::log()->info("port {} is taken; listening on any free port", o.port);
            listen_on(0);
        }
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
