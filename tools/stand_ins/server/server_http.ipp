// The HTTP side of a stand-in connection, for one stream type: reading
// requests, routing them, and the hand-over to a WebSocket route. Included by
// server_http_stream.cpp only.
#pragma once

#include <exception>
#include <optional>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "stand_ins/server/server_detail.hpp"

namespace plimo::stand_ins {

template <class Stream>
asio::awaitable<void> Server::Impl::serve_http(Stream& stream)
{
    using namespace server_detail;
    beast::flat_buffer buffer;
    while (!stopped) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(MAX_HEAD);
        parser.body_limit(MAX_BODY);
        stream.tcp().expires_after(IDLE_CONNECTION);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
        if (ec) co_return;
        stream.tcp().expires_never();
        http::request<http::string_body> msg = parser.release();
        web::Request request = to_request(msg, ex);

        std::optional<web::Response> response;
        try {
            if (interceptor) response = co_await interceptor(request);
        } catch (const std::exception& e) {
            log()->error("interceptor failed path={} error={}", request.path, e.what());
            response = web::Response::text("Internal Server Error", 500);
        }
        if (!response && beast::websocket::is_upgrade(msg)) {
            for (const auto& route : ws_routes) {
                if (route.path != request.path) continue;
                if (route.admit) response = route.admit(request);
                if (!response) {
                    co_await serve_websocket(stream, msg, request, route);
                    co_return;
                }
                break;
            }
        }
        if (!response) {
            try {
                response = co_await app->dispatch(request);
            } catch (const std::exception& e) {
                log()->error("handler failed method={} path={} error={}", request.method_text, request.path,
                             e.what());
                response = web::Response::text("Internal Server Error", 500);
            }
        }
        if (!co_await write_response(stream, request, *response, msg.keep_alive())) co_return;
    }
}

} // namespace plimo::stand_ins
