// The backend's HTTP server: one App served on the loopback interface, the
// server object that the program's start-up (web/app_main.hpp) and the tests
// drive.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/web/http/app.hpp"

namespace quorv_ai_agent_vyn::common {
class EventLoop;
class WorkerPool;
} // namespace quorv_ai_agent_vyn::common

namespace quorv_ai_agent_vyn::web {

struct ServerSettings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    /// Level of the HTTP server's own log ("debug", "info", "warning", ...).
    std::string log_level = "warning";
    /// How long open responses (event streams) may run on after a stop
    /// before they are cancelled.
    std::chrono::milliseconds timeout_graceful_shutdown{3000};
};

enum class StopReason { Interrupt, Terminate, Requested };

/// Bind failure or application start-up failure.
class ServerStartError : public std::runtime_error {
public:
    using runtime_error::runtime_error;
};

/// Whether the server installs SIGINT/SIGTERM handlers while it serves.
enum class SignalHandling { None, StopOnSignal };

struct HttpServerOptions {
    ServerSettings settings;
    SignalHandling signals = SignalHandling::None;
    /// The loop every handler runs on, shared with the subsystems whose
    /// state the handlers touch; null: the server runs its own. A shared loop
    /// must be running while serve() runs and must outlive the server; while
    /// it runs, the server's destructor ends the server on it and waits (so
    /// it is not to be stopped meanwhile).
    common::EventLoop* loop = nullptr;
    /// The pool handlers hand blocking work to; null: the server makes one
    /// of `worker_threads` threads. A shared pool must outlive the server.
    common::WorkerPool* workers = nullptr;
    std::size_t worker_threads = 4;
    /// An idle keep-alive connection, or a request whose head has not
    /// arrived, is closed after this long.
    std::chrono::milliseconds keep_alive_timeout{5000};
    /// A request body must arrive within this long.
    std::chrono::milliseconds body_timeout{60000};
    /// Every write of an answer (its head, a whole body, each piece of a
    /// compressed file or a streamed body, each event) must complete within
    /// this long; a plain file answer, head and body, has one deadline that
    /// only the client's taking of bytes moves on, by this long each time: a
    /// client that reads nothing for this long is dropped, and the producer
    /// of its streamed body cancelled. Writes that cannot complete because
    /// the client's buffers are full make no progress, however small.
    std::chrono::milliseconds write_timeout{60000};
    /// Open connections at which a new one takes the place of one already
    /// open: of those that have not yet sent a whole request head, the one
    /// accepted first; else, of those kept alive between requests, the one
    /// idle longest; else (every connection busy with a request) the new one
    /// is closed at once. Running out of descriptors on accept counts as
    /// reaching it. 0: the lower of 1,024 and three quarters of the
    /// descriptor limit.
    std::size_t max_connections = 0;
    /// Under pressure (from half of max_connections in use until less than
    /// a quarter is; the same against the connections open when accept last
    /// ran out of descriptors), a connection that has not sent a whole
    /// request head this long after it was accepted is closed without an
    /// answer; 0: never. Outside pressure keep_alive_timeout bounds every
    /// head, the first included.
    std::chrono::milliseconds pressure_head_timeout{2000};
    /// The largest request head (request line plus fields); 431 beyond it.
    std::size_t header_limit = 64 * 1024;
};

/// An HTTP/1.1 server running one App on one event loop thread (every
/// handler, every connection). Besides the
/// application's layers it checks the Host field of every request (only
/// 127.0.0.1, localhost, [::1] and the bound address or host name, with the
/// bound port or none; with a wildcard bind any address literal; anything
/// else is 403), answers the desktop origins' preflights, compresses, and
/// turns an escaped handler failure into 500 "Internal Server Error".
///
/// Host, route, method and launch token are checked as soon as a request's
/// head has arrived: a refused request is answered without reading its body
/// (and without "100 Continue"), and its connection closes. Framing is
/// strict: a Transfer-Encoding whose last coding is not "chunked", or more
/// than one Host field, is 400 and the connection closes; a Connection field
/// naming "close" anywhere closes the connection after the answer.
class HttpServer {
public:
    HttpServer(std::shared_ptr<const App> app, HttpServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds (an address, or a host name's first address that binds, IPv4
    /// first) and listens; returns the port. Throws ServerStartError.
    std::uint16_t bind();
    /// Runs the application's start steps, serves until stop() (or a signal),
    /// shuts down gracefully and runs the stop steps. The work runs on the
    /// event loop; the calling thread waits for it (never call it on the
    /// loop thread). Call once, after bind().
    StopReason serve();
    /// Asks serve() to stop. Thread-safe; repeated calls keep the first
    /// reason.
    void stop(StopReason reason = StopReason::Requested);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace quorv_ai_agent_vyn::web
