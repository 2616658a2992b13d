// The accept loop and the limits on connections: the cap, at which an open
// connection gives way to a new one, and pressure, under which a connection
// has only a short time to send its first request head.
#include "quorv_ai_agent_vyn/web/http/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/web/http/server_detail.hpp"

namespace quorv_ai_agent_vyn::web {

using namespace server_detail;

namespace {

// Accept failures (out of descriptors and the like) are retried after a
// pause that doubles while they last.
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{10};
constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};
// Pressure begins when half of the connection cap is in use and ends when
// less than a quarter is: under pressure a connection gets only the short
// pressure time to send its first request head. A flood of connections that
// send nothing (or trickle) is then cleared long before the cap, while the
// page's own connections, which send their heads at once, are not touched.
// Half leaves hundreds of connections of room and is far above what the page
// ever opens; the lower mark for the end keeps pressure from flapping while
// the flood's connections close one by one.
constexpr std::size_t PRESSURE_BEGINS_DIVISOR = 2;
constexpr std::size_t PRESSURE_ENDS_DIVISOR = 4;

} // namespace

void HttpServer::Impl::forget(const std::shared_ptr<Connection>& conn)
{
    dequeue(*conn);
    connections.erase(conn);
    if (draining && connections.empty()) drain_timer.cancel();
}

void HttpServer::Impl::enqueue(Connection& conn, Connection::Queue queue)
{
    dequeue(conn);
    auto& list = queue == Connection::Queue::Fresh ? fresh : resting;
    conn.queue_at = list.insert(list.end(), &conn);
    conn.queue = queue;
}

void HttpServer::Impl::dequeue(Connection& conn)
{
    if (conn.queue == Connection::Queue::None) return;
    (conn.queue == Connection::Queue::Fresh ? fresh : resting).erase(conn.queue_at);
    conn.queue = Connection::Queue::None;
}

// Counts the connections still ending too (their sessions are gone within a
// few loop turns): pressure may end that much later, never sooner.
void HttpServer::Impl::update_pressure()
{
    const std::size_t cap = std::min(max_connections, descriptor_cap);
    const std::size_t open = connections.size();
    if (!pressure && open * PRESSURE_BEGINS_DIVISOR >= cap) {
        pressure = true;
    } else if (pressure && open * PRESSURE_ENDS_DIVISOR < cap) {
        pressure = false;
        descriptor_cap = NO_DESCRIPTOR_CAP;
    }
}

// Refusing new connections at the cap would let any local process lock the
// page out with connections that never send a request, so an open one gives
// way instead: the one accepted first among those without a whole request
// head, else the one idle longest between requests. False when every
// connection is busy with a request (none is taken from its answer).
bool HttpServer::Impl::make_room()
{
    Connection* oldest = !fresh.empty() ? fresh.front() : !resting.empty() ? resting.front() : nullptr;
    if (!oldest) return false;
    give_way(*oldest);
    return true;
}

// Ends a connection that waits for a request head. Its descriptor is
// released at once (the new connection may need it); the pending read ends
// its session as a head time-out does, without an answer.
void HttpServer::Impl::give_way(Connection& conn)
{
    dequeue(conn);
    conn.head_timed_out = true;
    beast::error_code ignored;
    conn.stream.socket().close(ignored);
}

// Armed for the first fresh connection's pressure deadline while the server
// is under pressure; when it fires, every fresh connection past its deadline
// is closed. Armed again from the accept loop when pressure comes back.
void HttpServer::Impl::watch_pressure()
{
    if (pressure_watched || !pressure || fresh.empty() || opt.pressure_head_timeout.count() <= 0) return;
    pressure_watched = true;
    pressure_timer.expires_at(fresh.front()->accepted_at + opt.pressure_head_timeout);
    pressure_timer.async_wait([this](const boost::system::error_code& ec) {
        // Cancelled only when the server ends: `this` may be gone.
        if (ec) return;
        pressure_watched = false;
        const auto now = std::chrono::steady_clock::now();
        update_pressure();
        if (pressure) {
            while (!fresh.empty() && fresh.front()->accepted_at + opt.pressure_head_timeout <= now)
                give_way(*fresh.front());
        }
        watch_pressure();
    });
}

asio::awaitable<void> HttpServer::Impl::accept_loop()
{
    // An episode of failures, of connections giving way at the cap or of
    // running out of descriptors is logged once, when it begins; the last
    // two end with pressure.
    std::chrono::milliseconds backoff{0};
    bool at_cap = false;
    bool refusing = false;
    while (true) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Out of descriptors is the cap too, whatever max_connections
            // says: a connection gives way, and the accept is tried again at
            // once with the descriptor it released (the new connection
            // waits in the listen queue meanwhile).
            const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                            ec == boost::system::errc::too_many_files_open_in_system;
            if (out_of_descriptors && !draining && make_room()) {
                if (descriptor_cap == NO_DESCRIPTOR_CAP) {
                    server_log()->warn("accept failed error={} open={}: the connection waiting longest gives "
                                       "way to each new one",
                                       ec.message(), connections.size());
                }
                descriptor_cap = std::max<std::size_t>(connections.size(), 1);
                update_pressure();
                continue;
            }
            // Anything else (or nothing left to close): the listener stays,
            // and waits before it tries again instead of spinning on the
            // same failure.
            if (backoff.count() == 0) {
                server_log()->warn("accept failed error={}; retrying with back-off", ec.message());
                backoff = ACCEPT_BACKOFF_FIRST;
            } else {
                backoff = std::min(backoff * 2, ACCEPT_BACKOFF_MAX);
            }
            accept_pause.expires_after(backoff);
            auto [pec] = co_await accept_pause.async_wait(use_tuple);
            if (pec || !acceptor.is_open()) co_return;
            continue;
        }
        if (backoff.count() != 0) {
            server_log()->info("accepting connections again");
            backoff = std::chrono::milliseconds{0};
        }
        if (draining) continue;
        if (connections.size() >= max_connections) {
            if (!make_room()) {
                // Every connection is busy answering: nothing idle to close.
                if (!refusing) {
                    server_log()->warn("connection limit reached open={}: every connection is busy, new "
                                       "connections are closed",
                                       connections.size());
                    refusing = true;
                }
                beast::error_code ignored;
                socket.close(ignored);
                continue;
            }
            if (!at_cap) {
                server_log()->warn("connection limit reached open={}: the connection waiting longest gives way "
                                   "to each new one",
                                   connections.size());
                at_cap = true;
            }
        }
        socket.set_option(tcp::no_delay(true));
        // File bodies are sent with sendfile, which has no flag of its own
        // for not waiting.
        beast::error_code nb_ec;
        socket.native_non_blocking(true, nb_ec);
        auto conn = std::make_shared<Connection>(std::move(socket));
        connections.insert(conn);
        enqueue(*conn, Connection::Queue::Fresh);
        update_pressure();
        if (!pressure) {
            at_cap = false;
            refusing = false;
        }
        watch_pressure();
        sessions.spawn(ex, session(conn), "http connection");
    }
}

} // namespace quorv_ai_agent_vyn::web
