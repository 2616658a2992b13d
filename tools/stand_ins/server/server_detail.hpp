// Private to the stand-ins' server: the state behind Server and the
// connection code, shared by the translation units that implement it. The
// HTTP and WebSocket serving is written once, for the one stream type that
// carries both plain and TLS connections (the clients' NetStream, whose reads
// and writes reach TCP or TLS through one erased handler type, so the TLS
// machinery is not compiled again here), in one unit per part of the serving.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/net/net_stream.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "stand_ins/server/server.hpp"

namespace plimo::stand_ins {

namespace server_detail {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t MAX_BODY = std::size_t{64} << 20;
inline constexpr std::uint32_t MAX_HEAD = 1 << 20;
// Incoming WebSocket messages up to the size the tunnel allows (64 MiB).
inline constexpr std::size_t MAX_MESSAGE = std::size_t{64} << 20;
inline constexpr auto IDLE_CONNECTION = std::chrono::seconds(60);
inline constexpr auto TLS_HANDSHAKE = std::chrono::seconds(10);

// The stream a connection is served over, plain or TLS.
using Stream = quorv_ai_agent_vyn::common::net::NetStream;

std::shared_ptr<spdlog::logger> log();
web::Request to_request(const http::request<http::string_body>& msg, const asio::any_io_executor& ex);
void fill_head(http::response_header<>& head, int status, const web::Headers& headers);

} // namespace server_detail

struct Server::Impl {
    Impl(asio::any_io_executor loop, std::shared_ptr<const web::App> a, ServerOptions o);

    asio::any_io_executor ex;
    std::shared_ptr<const web::App> app;
    ServerOptions opt;
    std::optional<asio::ssl::context> tls;
    server_detail::tcp::acceptor acceptor;
    Interceptor interceptor;
    std::vector<WebSocketRoute> ws_routes;
    quorv_ai_agent_vyn::common::CancellationScope sessions;
    // How to close each live connection's socket, for stop().
    std::set<std::function<void()>*> closers;
    std::uint16_t port = 0;
    bool stopped = false;

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(server_detail::tcp::socket socket);
    // Defined in server_http.ipp, compiled for the connection stream.
    template <class Stream>
    asio::awaitable<void> serve_http(Stream& stream);
    // Defined in server_response.ipp, compiled for the connection stream.
    template <class Stream>
    asio::awaitable<bool> write_response(Stream& stream, const web::Request& request, web::Response& response,
                                         bool keep_alive);
    // Defined in server_websocket.ipp, compiled for the connection stream.
    template <class Stream>
    asio::awaitable<void> serve_websocket(Stream& stream,
                                          server_detail::http::request<server_detail::http::string_body>& msg,
                                          web::Request& request, const WebSocketRoute& route);
};

} // namespace plimo::stand_ins
