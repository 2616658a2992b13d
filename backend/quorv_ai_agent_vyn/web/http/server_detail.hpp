// What the parts of the HTTP server share: the connection, the server's
// state and the helpers more than one part uses. The parts: server.cpp
// (start-up, serving, shutdown), server_accept.cpp (the accept loop, the
// connection cap and pressure), server_session.cpp (a connection's requests,
// read and judged), server_respond.cpp (whole and streamed answers),
// server_send_file.cpp (file answers), server_stream_writer.* (the
// streamed body's writer) and server_write.cpp (the writes they share). Not
// for others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"

namespace quorv_ai_agent_vyn::web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace server_detail {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t DEFAULT_MAX_CONNECTIONS = 1024;
constexpr std::size_t NO_DESCRIPTOR_CAP = std::numeric_limits<std::size_t>::max();

// The server's own records: failed requests, bind and shutdown.
std::shared_ptr<spdlog::logger> server_log();

void fill_head(http::response_header<>& head, unsigned version, int status, const Headers& headers);

// True when the handler set a field that the server's framing writes too.
bool sets_framing_field(const Headers& headers);

// The head of a whole answer, byte for byte as the HTTP library writes it
// (the status line with the standard reason, the fields in order, then
// Content-Length, then Connection where the version needs it said), for
// answers whose fields hold no framing field of their own.
void write_head(std::string& out, unsigned version, int status, const Headers& headers,
                std::optional<std::size_t> content_length, bool keep_alive);

// The writes every part shares (server_write.cpp), each compiled once rather
// than in every part that writes: a whole answer; the head of an answer
// whose body follows apart (or of one without a body); bytes as they are,
// all of them. Each completes with the error and the bytes written.
using WriteResult = std::tuple<beast::error_code, std::size_t>;
asio::awaitable<WriteResult> write_message(beast::tcp_stream& stream, http::response<http::string_body>& message);
asio::awaitable<WriteResult> write_header(beast::tcp_stream& stream, http::response<http::empty_body>& message);
asio::awaitable<WriteResult> write_buffers(beast::tcp_stream& stream, std::span<const asio::const_buffer> buffers);

} // namespace server_detail

// One accepted connection. Lives on the loop thread.
struct Connection : std::enable_shared_from_this<Connection> {
    // Which of the server's queues of connections that may give way to a
    // new one holds it: accepted and without a whole request head yet, or
    // kept alive between requests. None while it is busy with a request.
    enum class Queue { None, Fresh, Resting };

    explicit Connection(tcp::socket socket)
        : stream(std::move(socket)), head_timer(stream.socket().get_executor()),
          body_timer(stream.socket().get_executor())
    {
    }
    beast::tcp_stream stream;
    // Waiting for the head of a request (the first, or the next one on a
    // kept-alive connection).
    bool idle = true;
    // The deadline of the head being awaited. Heads are read from the socket
    // itself, without the stream's timer, which would be armed and cancelled
    // once per request: the watch below is armed once and, when it fires
    // before the current deadline, re-armed for it, so a busy connection
    // touches no timer at all. Every other read and write keeps the
    // stream's timer.
    std::chrono::steady_clock::time_point head_deadline;
    asio::steady_timer head_timer;
    bool head_watched = false;
    bool head_timed_out = false;
    // The head of a whole answer, reused from request to request.
    std::string answer_head;
    // The deadline of a file body being sent: the client must take some of
    // it within the write time-out of the last time it took any. One timer
    // for the whole body, armed once and moved on only when it fires, so a
    // body that goes out well touches it once (see watch_body_deadline).
    asio::steady_timer body_timer;
    std::uint64_t body_generation = 0;
    bool body_watched = false;
    bool body_timed_out = false;
    std::chrono::steady_clock::time_point body_progress_at;
    // Bytes of the body's answer handed to the kernel, and of those the
    // client had taken when last looked at.
    std::uint64_t body_written = 0;
    std::uint64_t body_taken = 0;
    // A small file body read whole, kept from answer to answer.
    std::unique_ptr<char[]> small_body;
    std::chrono::steady_clock::time_point accepted_at = std::chrono::steady_clock::now();
    // A whole request head has arrived on it.
    bool had_request = false;
    Queue queue = Queue::None;
    std::list<Connection*>::iterator queue_at;
};

struct HttpServer::Impl {
    Impl(std::shared_ptr<const App> a, HttpServerOptions o)
        : app(std::move(a)), opt(std::move(o)),
          own_loop(opt.loop ? nullptr : std::make_unique<common::EventLoop>()),
          loop(opt.loop ? *opt.loop : *own_loop),
          own_workers(opt.workers ? nullptr : std::make_unique<common::WorkerPool>(opt.worker_threads)),
          workers(opt.workers ? *opt.workers : *own_workers), ex(loop.executor()),
          io(static_cast<asio::io_context&>(asio::query(ex, asio::execution::context))), acceptor(io), stop_timer(io),
          drain_timer(io), accept_pause(io), pressure_timer(io)
    {
        stop_timer.expires_at(asio::steady_timer::time_point::max());
    }

    std::shared_ptr<const App> app;
    HttpServerOptions opt;
    // Declared before the I/O objects: they must go before the loop does,
    // and the pool (whose jobs resume on the loop) before the loop too.
    std::unique_ptr<common::EventLoop> own_loop;
    common::EventLoop& loop;
    std::unique_ptr<common::WorkerPool> own_workers;
    common::WorkerPool& workers;
    asio::any_io_executor ex;
    // Sockets and timers take the loop's plain executor: they need no call
    // context, and completions resume each coroutine on its own executor.
    asio::io_context& io;
    tcp::acceptor acceptor;
    asio::steady_timer stop_timer;
    asio::steady_timer drain_timer;
    // The accept loop's pause after a failed accept.
    asio::steady_timer accept_pause;
    // SIGINT and SIGTERM, from bind() on, when the server handles signals.
    std::optional<asio::signal_set> signals;
    // Every connection's session, so that shutdown can cancel those still
    // running once the grace period is over.
    common::CancellationScope sessions;
    std::set<std::shared_ptr<Connection>> connections;
    // The connections that may give way to a new one, each queue in the
    // order they entered it (so its front has waited longest): accepted
    // without a whole request head yet, and kept alive between requests.
    // Each connection is in one at most; the set above owns them.
    std::list<Connection*> fresh;
    std::list<Connection*> resting;
    // Closes the fresh connections whose pressure time is over, while the
    // server is under pressure.
    asio::steady_timer pressure_timer;
    bool pressure_watched = false;
    bool pressure = false;
    // The connections that were open when an accept last ran out of
    // descriptors: the cap the descriptors allow, for judging pressure,
    // until pressure ends.
    std::size_t descriptor_cap = server_detail::NO_DESCRIPTOR_CAP;
    std::uint16_t port = 0;
    asio::ip::address bound_address;
    std::size_t max_connections = server_detail::DEFAULT_MAX_CONNECTIONS;
    bool draining = false;
    bool stopping = false;
    bool force = false;
    bool served = false;
    StopReason reason = StopReason::Requested;

    // Loop thread only.
    void trigger_stop(StopReason r)
    {
        if (stopping) {
            // A second signal skips the grace period.
            force = true;
            drain_timer.cancel();
            return;
        }
        stopping = true;
        reason = r;
        stop_timer.cancel();
    }

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> session(std::shared_ptr<Connection> conn);
    // What the head of a request decided: the answer that refuses it (or a
    // preflight's), or the handler that answers it.
    struct Verdict {
        const Handler* handler = nullptr;
        std::optional<Response> answer;
        // Answers made outside the cross-origin and compression layers.
        bool outermost = false;
        bool preflight = false;
    };
    Verdict judge(Request& request) const;
    asio::awaitable<bool> respond(Connection& conn, Request& request, Verdict& verdict, bool keep_alive);
    asio::awaitable<void> answer_read_failure(Connection& conn, beast::error_code ec);
    asio::awaitable<bool> send_whole(Connection& conn, const Request& request, Response& response, bool keep_alive);
    asio::awaitable<bool> send_bytes(Connection& conn, std::string_view head, std::string_view body);
    asio::awaitable<bool> send_stream(Connection& conn, Request& request, http::response_header<>& head,
                                      const StreamBody& producer, bool gzip);
    asio::awaitable<bool> send_file(Connection& conn, Request& request, Response& response, bool keep_alive);
    asio::awaitable<bool> send_file_body(Connection& conn, std::string_view head, int file, std::uint64_t offset,
                                         std::uint64_t count);
    asio::awaitable<void> write_error(Connection& conn, unsigned version, int status);
    asio::awaitable<void> run_steps(const std::vector<LifecycleStep>& steps, bool stop_phase);
    asio::awaitable<void> main_task();
    void forget(const std::shared_ptr<Connection>& conn);
    void enqueue(Connection& conn, Connection::Queue queue);
    void dequeue(Connection& conn);
    void update_pressure();
    bool make_room();
    void give_way(Connection& conn);
    void watch_pressure();
};

} // namespace quorv_ai_agent_vyn::web
