// The stand-ins' WebSocket serving over plain TCP connections.
#include <boost/beast/core/tcp_stream.hpp>

#include "stand_ins/server/server_websocket.ipp"

namespace plimo::stand_ins {

template asio::awaitable<void> Server::Impl::serve_websocket<boost::beast::tcp_stream>(
    boost::beast::tcp_stream& stream, server_detail::http::request<server_detail::http::string_body>& msg, web::Request& request,
    const WebSocketRoute& route);

} // namespace plimo::stand_ins
