// The stand-ins' WebSocket serving over the connection stream (plain or TLS).
#include "stand_ins/server/server_websocket.ipp"

namespace plimo::stand_ins {

template asio::awaitable<void> Server::Impl::serve_websocket<server_detail::Stream>(
    server_detail::Stream& stream, server_detail::http::request<server_detail::http::string_body>& msg,
    web::Request& request, const WebSocketRoute& route);

} // namespace plimo::stand_ins
