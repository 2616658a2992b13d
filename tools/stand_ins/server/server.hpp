// The stand-ins' HTTP server: one web::App on loopback, plain or TLS, with a
// hook that runs before routing (recording, scripted answers, delays) and
// WebSocket routes. Unlike the backend's server it adds nothing to what the
// application answers: no Host check, no cross-origin layer, no compression,
// so that the stand-ins look like the cloud services they replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace plimo::stand_ins {

namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;

struct TlsFiles {
    std::filesystem::path certificate;
    std::filesystem::path private_key;
};

/// One accepted WebSocket connection. Loop-only. One read and one write
/// (close included) may be outstanding at a time.
class WebSocketPeer {
public:
    virtual ~WebSocketPeer() = default;
    /// The next message, text or binary; nullopt once the connection ended.
    virtual asio::awaitable<std::optional<std::string>> read() = 0;
    /// Sends one text message. Throws boost::system::system_error when the
    /// connection is gone.
    virtual asio::awaitable<void> write(std::string text) = 0;
    /// Sends one binary message; same errors as write().
    virtual asio::awaitable<void> write_binary(std::string data) = 0;
    /// Sends a close frame with `code` and `reason`; errors are ignored.
    virtual asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
    /// Ends the TCP connection without a close frame.
    virtual void drop() = 0;
    /// The close code and reason the peer sent, once read() has returned
    /// nullopt (code 1006 when none arrived).
    virtual std::pair<std::uint16_t, std::string> peer_close() const = 0;
};

struct WebSocketRoute {
    /// The decoded request path that upgrades.
    std::string path;
    /// An answer given instead of the upgrade, or nullopt to accept it.
    std::function<std::optional<web::Response>(const web::Request&)> admit;
    /// Runs the connection; it ends when this returns.
    std::function<asio::awaitable<void>(web::Request&, std::shared_ptr<WebSocketPeer>)> serve;
};

/// Runs before routing for every request (upgrades included): an answer to
/// give instead of the route's, or nullopt.
using Interceptor = std::function<asio::awaitable<std::optional<web::Response>>(web::Request&)>;

/// Thrown by a streamed body to end its connection abruptly: the server sends
/// the head of a chunk that never completes and closes the socket.
class DropConnection : public std::runtime_error {
public:
    DropConnection() : std::runtime_error("drop connection") {}
};

/// Bind or TLS set-up failure.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    /// With `port` taken, bind any free port instead of failing: a port
    /// remembered from an earlier run is a wish, not a requirement.
    bool any_port_if_taken = false;
    std::optional<TlsFiles> tls;
};

/// Serves one application on an event loop. Construction, the setters and
/// bind() happen before start(); start() and stop() may be called from any
/// thread, everything else runs on the loop.
class Server {
public:
    Server(asio::any_io_executor loop, std::shared_ptr<const web::App> app, ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void set_interceptor(Interceptor interceptor);
    void add_websocket_route(WebSocketRoute route);

    /// Binds and listens; returns the port. Throws ServerError (a taken
    /// port too, unless the options allow any other).
    std::uint16_t bind();
    /// Starts accepting on the loop.
    void start();
    /// Loop-only: closes the listener and every connection.
    void stop();

    /// Loop-only: connections whose session has not ended yet.
    std::size_t open_connections() const noexcept;
    std::uint16_t port() const noexcept;
    /// "http://127.0.0.1:PORT" or "https://..." once bound.
    std::string origin() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace plimo::stand_ins
