// The stand-ins' answers over plain TCP connections.
#include <boost/beast/core/tcp_stream.hpp>

#include "stand_ins/server/server_response.ipp"

namespace plimo::stand_ins {

// The body of write_response comes from the included .ipp; this explicit instantiation emits it
// for tcp_stream, so callers in other units can link to it.
template asio::awaitable<bool> Server::Impl::write_response<boost::beast::tcp_stream>(boost::beast::tcp_stream& stream,
                                                                  const web::Request& request,
                                                                  web::Response& response, bool keep_alive);

} // namespace plimo::stand_ins
