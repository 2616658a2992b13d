// The server's writes of HTTP answers and of raw bytes on a connection's
// stream. Beast's write operations, and the stream's transfer operations
// beneath them, are instantiated here once; the parts that write call these
// instead of instantiating them again each (they were most of those parts'
// compile time).
#include <cstddef>
#include <span>
#include <tuple>

#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"

namespace quorv_ai_agent_vyn::web::server_detail {

asio::awaitable<WriteResult> write_message(beast::tcp_stream& stream, http::response<http::string_body>& message)
{
    co_return co_await http::async_write(stream, message, use_tuple);
}

asio::awaitable<WriteResult> write_header(beast::tcp_stream& stream, http::response<http::empty_body>& message)
{
    http::response_serializer<http::empty_body> serializer(message);
    co_return co_await http::async_write_header(stream, serializer, use_tuple);
}

asio::awaitable<WriteResult> write_buffers(beast::tcp_stream& stream, std::span<const asio::const_buffer> buffers)
{
    co_return co_await asio::async_write(stream, buffers, use_tuple);
}

} // namespace quorv_ai_agent_vyn::web::server_detail
