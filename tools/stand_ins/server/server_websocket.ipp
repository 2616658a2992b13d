// The WebSocket side of a stand-in connection, for one stream type: the
// upgrade and the peer a route serves. Included by server_websocket_stream.cpp
// only.
#pragma once

#include <string>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "stand_ins/server/server_detail.hpp"

namespace plimo::stand_ins {

namespace server_detail {

namespace websocket = beast::websocket;

template <class WebSocket>
class Peer final : public WebSocketPeer {
public:
    explicit Peer(WebSocket& ws) : ws_(&ws) {}

    asio::awaitable<std::optional<std::string>> read() override
    {
        if (!ws_) co_return std::nullopt;
        auto [ec, n] = co_await ws_->async_read(buffer_, use_tuple);
        if (ec) {
            if (ws_ && ec == websocket::error::closed) {
                peer_code_ = ws_->reason().code;
                peer_reason_ = std::string(ws_->reason().reason.c_str());
            }
            co_return std::nullopt;
        }
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        co_return text;
    }

    asio::awaitable<void> write(std::string text) override
    {
        if (!ws_) throw boost::system::system_error(asio::error::not_connected, "websocket write");
        ws_->text(true);
        co_await ws_->async_write(asio::buffer(text), asio::use_awaitable);
    }

    asio::awaitable<void> write_binary(std::string data) override
    {
        if (!ws_) throw boost::system::system_error(asio::error::not_connected, "websocket write");
        ws_->binary(true);
        co_await ws_->async_write(asio::buffer(data), asio::use_awaitable);
    }

    asio::awaitable<void> close(std::uint16_t code, std::string reason) override
    {
        if (!ws_) co_return;
        websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
        auto [ec] = co_await ws_->async_close(why, use_tuple);
        (void)ec;
    }

    void drop() override
    {
        if (!ws_) return;
        beast::error_code ec;
        ws_->next_layer().tcp().socket().close(ec);
    }

    std::pair<std::uint16_t, std::string> peer_close() const override { return {peer_code_, peer_reason_}; }

    // The stream goes with the session that owns it; later calls do nothing.
    void detach() noexcept { ws_ = nullptr; }

private:
    WebSocket* ws_;
    beast::flat_buffer buffer_;
    std::uint16_t peer_code_ = 1006;
    std::string peer_reason_;
};

} // namespace server_detail

template <class Stream>
asio::awaitable<void> Server::Impl::serve_websocket(Stream& stream,
                                                    server_detail::http::request<server_detail::http::string_body>& msg,
                                                    web::Request& request, const WebSocketRoute& route)
{
    using namespace server_detail;
    websocket::stream<Stream&> ws(stream);
    websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    ws.set_option(timeouts);
    ws.read_message_max(MAX_MESSAGE);
    auto [ec] = co_await ws.async_accept(msg, use_tuple);
    if (ec) co_return;
    auto peer = std::make_shared<Peer<websocket::stream<Stream&>>>(ws);
    try {
        co_await route.serve(request, peer);
    } catch (const std::exception& e) {
        log()->debug("websocket ended path={} error={}", request.path, e.what());
    }
    peer->detach();
}

} // namespace plimo::stand_ins
