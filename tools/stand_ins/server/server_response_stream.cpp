// The stand-ins' answers over the connection stream (plain or TLS).
#include "stand_ins/server/server_response.ipp"

namespace plimo::stand_ins {

template asio::awaitable<bool> Server::Impl::write_response<server_detail::Stream>(server_detail::Stream& stream,
                                                                                    const web::Request& request,
                                                                                    web::Response& response,
                                                                                    bool keep_alive);

} // namespace plimo::stand_ins
