// The stand-ins' HTTP serving over the connection stream (plain or TLS).
#include "stand_ins/server/server_http.ipp"

namespace plimo::stand_ins {

template asio::awaitable<void> Server::Impl::serve_http<server_detail::Stream>(server_detail::Stream& stream);

} // namespace plimo::stand_ins
