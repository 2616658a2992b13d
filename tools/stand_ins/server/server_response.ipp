// Writing one answer on a stand-in connection, for one stream type: plain
// bodies, and streamed bodies raced against the client going away. Included
// by server_response_stream.cpp only.
#pragma once

#include <array>
#include <exception>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>

#include "stand_ins/server/server_detail.hpp"

namespace plimo::stand_ins {

namespace server_detail {

using namespace asio::experimental::awaitable_operators;

// Completes when the peer closes or resets the connection; bytes it sends
// meanwhile are dropped (a streamed answer ends its connection).
inline asio::awaitable<void> watch_disconnect(tcp::socket& socket)
{
    std::array<char, 512> scratch;
    while (true) {
        auto [ec, n] = co_await socket.async_receive(asio::buffer(scratch), use_tuple);
        if (ec) co_return;
    }
}

template <class Stream>
class ChunkWriter final : public web::StreamWriter {
public:
    /// `raw`: the length was declared, the bytes go out unframed.
    ChunkWriter(Stream& stream, bool raw) : stream_(stream), raw_(raw) {}

    asio::awaitable<void> write(std::string_view data) override
    {
        if (data.empty()) co_return;
        if (raw_) {
            co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), asio::use_awaitable);
            co_return;
        }
        co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data.data(), data.size())),
                                   asio::use_awaitable);
    }

    asio::awaitable<void> finish()
    {
        if (raw_) co_return;
        co_await asio::async_write(stream_, http::make_chunk_last(), asio::use_awaitable);
    }

private:
    Stream& stream_;
    bool raw_;
};

} // namespace server_detail

template <class Stream>
asio::awaitable<bool> Server::Impl::write_response(Stream& stream, const web::Request& request,
                                                   web::Response& response, bool keep_alive)
{
    using namespace server_detail;
    if (!response.stream) {
        http::response<http::string_body> res;
        fill_head(res.base(), response.status, response.headers);
        const bool bodyless = response.status == 204 || response.status == 304 || response.status < 200;
        if (!bodyless) res.content_length(response.body.size());
        res.keep_alive(keep_alive);
        if (request.method == web::Method::Head || bodyless) {
            http::response_serializer<http::string_body> sr(res);
            auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
            co_return !ec && keep_alive;
        }
        res.body() = std::move(response.body);
        auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
        co_return !ec && keep_alive;
    }

    // A streamed body ends its connection. One that declares its length
    // (Content-Length among its headers) is sent unframed.
    http::response<http::empty_body> res;
    fill_head(res.base(), response.status, response.headers);
    const bool declared = res.base().find(http::field::content_length) != res.base().end();
    if (!declared) res.chunked(true);
    res.keep_alive(false);
    http::response_serializer<http::empty_body> sr(res);
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    if (ec || request.method == web::Method::Head) co_return false;

    ChunkWriter<Stream> writer(stream, declared);
    // The producer keeps its failure to itself, to be sorted below once the
    // disconnect watch has been cancelled.
    std::exception_ptr failure;
    auto produce = [&]() -> asio::awaitable<void> {
        try {
            co_await response.stream(writer);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    std::size_t first = co_await quorv_ai_agent_vyn::common::race(produce(), watch_disconnect(stream.tcp().socket()));
    const bool finished = first == 0 && !failure;
    bool drop = false;
    if (failure && first == 0) {
        try {
            std::rethrow_exception(failure);
        } catch (const DropConnection&) {
            drop = true;
        } catch (const boost::system::system_error& e) {
            log()->debug("stream ended path={} error={}", request.path, e.what());
        } catch (const std::exception& e) {
            log()->error("stream failed path={} error={}", request.path, e.what());
        }
    }
    if (drop) {
        // A chunk head announcing more bytes than ever come: the client sees
        // the body end inside a chunk.
        static constexpr std::string_view cut = "400\r\ncut short";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cut.data(), cut.size()), use_tuple);
        (void)wec;
        beast::error_code ignored;
        stream.tcp().socket().close(ignored);
    } else if (finished) {
        auto [fec] = co_await asio::co_spawn(ex, writer.finish(), use_tuple);
        (void)fec;
    }
    co_return false;
}

} // namespace plimo::stand_ins
