// The stand-ins' HTTP serving over plain TCP connections.
#include <boost/beast/core/tcp_stream.hpp>

#include "stand_ins/server/server_http.ipp"

namespace plimo::stand_ins {

template asio::awaitable<void> Server::Impl::serve_http<boost::beast::tcp_stream>(boost::beast::tcp_stream& stream);

} // namespace plimo::stand_ins
