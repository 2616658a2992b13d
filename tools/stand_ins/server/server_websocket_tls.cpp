// The stand-ins' WebSocket serving over TLS connections.
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "stand_ins/server/server_websocket.ipp"

namespace plimo::stand_ins {

// Beast takes its WebSocket teardown for ssl_stream from websocket/ssl.hpp, so that include has to
// stay for this instantiation to close a connection over TLS.
template asio::awaitable<void> Server::Impl::serve_websocket<boost::beast::ssl_stream<boost::beast::tcp_stream>>(
    boost::beast::ssl_stream<boost::beast::tcp_stream>& stream, server_detail::http::request<server_detail::http::string_body>& msg, web::Request& request,
    const WebSocketRoute& route);

} // namespace plimo::stand_ins
