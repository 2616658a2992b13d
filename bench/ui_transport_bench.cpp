// The UI event transport against bare writers, each figure with its baseline
// from the same run:
//   20 tabs, mixed events (delta, bubble, status, terminal output), every
//   event to every tab, through the sessions, their queues and the real
//   HTTP server, each message written once for all the tabs
//   (send_json_to_all): delivered share, delivery latency (send to the
//   client's parse) and CPU of the loop thread per delivered event
//     vs  a bare writer sending the same frames to 20 loopback clients, one
//         write a frame,
//     and a bare writer batching as the transport does (one serialisation
//         a message, one write per socket and loop turn, no queue or ring:
//         the floor of the kernel's and the framing's cost), with the batch
//         sizes both reached, and the bench's producer measured alone,
//   at rising rates (1,000 events a second, then doubling, the two sides
//   taking turns at each rate) until the transport delivers less than 99%
//   or its p99 passes 100 ms: the rate where it breaks, and the bare
//   writer's figures at that rate;
//   a reconnect storm of 50 tabs, half resuming inside their ring, half
//   repaired (cursor outside it): time until every tab has what it missed
//     vs  the same 50 tabs' first connect with their queued messages
//
// Usage: vyn_ui_transport_bench [seconds of live traffic per rate and side]
//        [highest rate tried] [first rate]   (defaults 5, 64000 and 1000)
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/web/http/http.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_stream.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

#include "timing.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace web = quorv_ai_agent_vyn::web;
namespace common = quorv_ai_agent_vyn::common;
using web::testing::UiStreamClient;
using clock_type = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr int TABS = 20;
constexpr int FIRST_RATE = 1000;
constexpr int STORM_TABS = 50;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

double thread_cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU of the server's stream writer threads (they write the streams' large
// batches), from the kernel's per-thread run time.
double writer_threads_cpu()
{
    double total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "stream-writer") continue;
        std::ifstream sched(task.path() / "schedstat");
        double ns = 0;
        if (sched >> ns) total += ns / 1e9;
    }
    return total;
}

double loop_cpu(common::EventLoop& loop)
{
    return common::run_blocking_on_loop(loop, [] { return thread_cpu_seconds(); });
}

// The mixed traffic: the n-th event's message, stamped with its send time.
json::object event(std::int64_t n)
{
    static const char* const types[] = {"delta", "bubble", "status", "terminal_out"};
    static const std::size_t sizes[] = {40, 800, 60, 200};
    const std::size_t k = static_cast<std::size_t>(n % 4);
    json::object o;
    o["type"] = types[k];
    o["n"] = n;
    o["text"] = std::string(sizes[k], 'x');
    o["t"] = now_ns();
    return o;
}

// Sends `seconds` worth of `rate` events a second through `deliver`, on a
// 1 ms tick; returns how many were sent. A tick that comes late (the loop's
// thread was off the processor) catches up in slices of one tick's share,
// each a loop turn of its own, as events read from the network arrive: a
// stall of the machine does not pour many ticks' worth into the queues
// without a turn for the streams between.
asio::awaitable<std::int64_t> produce(double seconds, int rate,
                                      std::function<asio::awaitable<void>(json::object)> deliver)
{
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto t0 = clock_type::now();
    const std::int64_t total = static_cast<std::int64_t>(seconds * rate);
    const std::int64_t slice = std::max(1, rate / 1000);
    std::int64_t sent = 0;
    while (sent < total) {
        const double elapsed = std::chrono::duration<double>(clock_type::now() - t0).count();
        const std::int64_t due = std::min<std::int64_t>(total, static_cast<std::int64_t>(elapsed * rate));
        for (std::int64_t in_slice = 0; sent < due; ++sent, ++in_slice) {
            if (in_slice == slice) {
                co_await asio::post(executor, asio::use_awaitable);
                in_slice = 0;
            }
            json::object msg = event(sent);
            co_await deliver(std::move(msg));
        }
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return sent;
}

struct Latencies {
    std::vector<double> ms;
    std::size_t broken = 0;

    double pct(double p)
    {
        if (ms.empty()) return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
    }
};

// One tab's stream as the measuring side reads it: the raw bytes after the
// answer's head, cut into frames in place (no copy of a frame's text), each
// event's send stamp taken from the end of its data line, where the message
// puts it. A frame that breaks the event format is counted, not parsed.
struct StampStream {
    static constexpr std::size_t CAPACITY = 1 << 20;
    int fd = -1;
    std::unique_ptr<char[]> buf = std::make_unique<char[]>(CAPACITY);
    std::size_t len = 0;    ///< bytes held
    std::size_t start = 0;  ///< first held byte not yet cut into frames
    bool head_done = false;
    bool ended = false;
    std::int64_t got = 0;
    std::size_t broken = 0;

    // Reads once what the socket holds and records the latency of every
    // complete event in it.
    void read_once(std::vector<double>& ms)
    {
        if (start > 0) {
            std::memmove(buf.get(), buf.get() + start, len - start);
            len -= start;
            start = 0;
        }
        if (len == CAPACITY) {  // a frame larger than the buffer: not one this traffic sends
            ++broken;
            len = 0;
        }
        const ssize_t n = ::recv(fd, buf.get() + len, CAPACITY - len, 0);
        if (n <= 0) {
            ended = true;
            return;
        }
        len += static_cast<std::size_t>(n);
        const std::string_view all(buf.get(), len);
        if (!head_done) {
            const std::size_t end = all.find("\r\n\r\n");
            if (end == std::string_view::npos) return;
            start = end + 4;
            head_done = true;
        }
        const std::int64_t now = now_ns();
        constexpr std::string_view mid = "\nevent: message\ndata: ";
        for (;;) {
            const std::size_t end = all.find("\n\n", start);
            if (end == std::string_view::npos) break;
            const std::string_view block = all.substr(start, end - start);
            start = end + 2;
            if (block.starts_with(": ")) continue;
            if (!block.starts_with("id: ") || block.find(mid) == std::string_view::npos) {
                ++broken;
                continue;
            }
            ++got;
            const std::size_t t = block.rfind("\"t\":");
            std::int64_t sent = 0;
            if (t != std::string_view::npos &&
                std::from_chars(block.data() + t + 4, block.data() + block.size(), sent).ec == std::errc())
                ms.push_back(static_cast<double>(now - sent) / 1e6);
        }
    }
};

// Reads `streams` until each has `expected` events (or 10 s pass without
// data); records each event's latency from its "t" stamp.
void read_streams(std::vector<StampStream*> streams, std::int64_t expected, std::vector<double>& ms)
{
    std::vector<pollfd> fds(streams.size());
    for (;;) {
        std::size_t open = 0;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            fds[i] = pollfd{streams[i]->got < expected && !streams[i]->ended ? streams[i]->fd : -1, POLLIN, 0};
            if (fds[i].fd >= 0) ++open;
        }
        if (open == 0) return;
        if (::poll(fds.data(), fds.size(), 10000) <= 0) return;
        for (std::size_t i = 0; i < streams.size(); ++i)
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) streams[i]->read_once(ms);
    }
}

// The measuring side: READERS threads share the tabs' streams, so that the
// side that reads and parses every event is not what limits the rate.
constexpr int READERS = 2;

struct ReadAll {
    std::vector<StampStream> streams;
    std::vector<std::vector<double>> ms;
    std::vector<double> cpu;
    std::vector<std::thread> threads;

    ReadAll(const std::vector<std::unique_ptr<UiStreamClient>>& clients, std::int64_t expected)
        : streams(clients.size()), ms(READERS), cpu(READERS, 0.0)
    {
        for (std::size_t i = 0; i < clients.size(); ++i) streams[i].fd = clients[i]->fd();
        for (int r = 0; r < READERS; ++r) {
            ms[static_cast<std::size_t>(r)].reserve(static_cast<std::size_t>(expected) * clients.size() / READERS + 16);
            threads.emplace_back([this, r, expected] {
                const double c0 = thread_cpu_seconds();
                std::vector<StampStream*> mine;
                for (std::size_t i = static_cast<std::size_t>(r); i < streams.size(); i += READERS)
                    mine.push_back(&streams[i]);
                read_streams(std::move(mine), expected, ms[static_cast<std::size_t>(r)]);
                cpu[static_cast<std::size_t>(r)] = thread_cpu_seconds() - c0;
            });
        }
    }
    // Waits for the readers; their latencies into `out`, their CPU summed.
    double join(Latencies& out)
    {
        for (auto& t : threads) t.join();
        double total = 0;
        for (int r = 0; r < READERS; ++r) {
            out.ms.insert(out.ms.end(), ms[static_cast<std::size_t>(r)].begin(), ms[static_cast<std::size_t>(r)].end());
            total += cpu[static_cast<std::size_t>(r)];
        }
        for (const auto& s : streams) out.broken += s.broken;
        return total;
    }
};

struct Figures {
    double p50 = 0, p99 = 0, max = 0, cpu = 0;
    double reader_cpu = 0;  ///< CPU of the threads that read and parse every tab's stream
    double writer_cpu = 0;  ///< CPU of the server's stream writer threads
    std::size_t events = 0;
    double delivered = 0;  ///< share of the events every tab should have had
    double wall = 0;       ///< seconds from the first event sent to the last one read
    double frames_per_write = 0;  ///< the live tails' batches, where counted
    double bytes_per_write = 0;
};

// ---- through the transport ----------------------------------------------------

struct TransportServer {
    common::EventLoop loop;
    std::shared_ptr<web::UiHub> hub = std::make_shared<web::UiHub>();
    web::testing::StreamCounters counters;
    std::unique_ptr<web::HttpServer> server;
    std::uint16_t port = 0;
    std::string token;
    std::thread thread;

    TransportServer()
    {
        loop.start();
        hub->bind_loop(loop);
        auto app = std::make_shared<web::App>();
        web::testing::add_ui_stream_route(*app, hub, &counters);
        web::HttpServerOptions options;
        options.loop = &loop;
        options.settings.timeout_graceful_shutdown = std::chrono::milliseconds(300);
        server = std::make_unique<web::HttpServer>(app, options);
        port = server->bind();
        token = app->launch_token();
        thread = std::thread([this] { server->serve(); });
    }
    ~TransportServer()
    {
        common::run_blocking_on_loop(loop, [this] { return hub->close_all(); });
        server->stop();
        thread.join();
    }

    std::vector<std::shared_ptr<web::SseClient>> tabs(int n)
    {
        std::vector<std::shared_ptr<web::SseClient>> out;
        for (int i = 0; i < n; ++i) {
            auto h = hub;
            out.push_back(common::run_blocking_on_loop(loop, [h] { return h->create_session(""); }));
        }
        return out;
    }
    void wait_connected(const std::vector<std::shared_ptr<web::SseClient>>& sessions, bool connected)
    {
        for (int i = 0; i < 2000; ++i) {
            bool all = common::run_blocking_on_loop(loop, [&] {
                return std::all_of(sessions.begin(), sessions.end(),
                                   [connected](const auto& s) { return s->connected() == connected; });
            });
            if (all) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
};

Figures live_transport(double seconds, int rate, bool once_for_all = true)
{
    TransportServer srv;
    auto sessions = srv.tabs(TABS);
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    for (const auto& s : sessions) clients.push_back(std::make_unique<UiStreamClient>(srv.port, srv.token, s->session_id()));
    srv.wait_connected(sessions, true);
    const std::int64_t total = static_cast<std::int64_t>(seconds * rate);
    Latencies lat;
    ReadAll reader(clients, total);
    const double cpu0 = loop_cpu(srv.loop);
    const double writers0 = writer_threads_cpu();
    const auto wall0 = clock_type::now();
    common::run_blocking_on_loop(srv.loop, [&sessions, seconds, rate, once_for_all]() -> asio::awaitable<std::int64_t> {
        std::function<asio::awaitable<void>(json::object)> deliver =
            [&sessions, once_for_all](json::object msg) -> asio::awaitable<void> {
            if (once_for_all) {
                co_await web::send_json_to_all(sessions, std::move(msg));
                co_return;
            }
            for (const auto& s : sessions) {
                json::object copy = msg;
                co_await s->send_json(std::move(copy));
            }
        };
        const std::int64_t sent = co_await produce(seconds, rate, std::move(deliver));
        co_return sent;
    });
    const double reader_cpu = reader.join(lat);
    const double wall = std::chrono::duration<double>(clock_type::now() - wall0).count();
    const double cpu = loop_cpu(srv.loop) - cpu0;
    const double writers = writer_threads_cpu() - writers0;
    const double share = static_cast<double>(lat.ms.size()) / static_cast<double>(std::max<std::int64_t>(1, total * TABS));
    const auto counted = common::run_blocking_on_loop(srv.loop, [&srv] { return srv.counters; });
    const double writes = static_cast<double>(std::max<std::uint64_t>(1, counted.writes));
    return Figures{lat.pct(0.5), lat.pct(0.99), lat.pct(1.0), cpu, reader_cpu, writers, lat.ms.size(), share, wall,
                   static_cast<double>(counted.frames) / writes, static_cast<double>(counted.bytes) / writes};
}

// ---- the bare writer -------------------------------------------------------------

Figures live_bare(double seconds, int rate)
{
    common::EventLoop loop;
    loop.start();
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < TABS; ++i) {
        clients.push_back(std::make_unique<UiStreamClient>(port, "none", "bare"));
        sockets.push_back(std::make_unique<tcp::socket>(acceptor.accept()));
    }
    const std::int64_t total = static_cast<std::int64_t>(seconds * rate);
    Latencies lat;
    ReadAll reader(clients, total);
    const double cpu0 = loop_cpu(loop);
    const auto wall0 = clock_type::now();
    common::run_blocking_on_loop(loop, [&sockets, seconds, rate]() -> asio::awaitable<std::int64_t> {
        for (auto& s : sockets) {
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
            co_await asio::async_write(*s, asio::buffer(head), asio::use_awaitable);
        }
        std::int64_t seq = 0;
        std::function<asio::awaitable<void>(json::object)> deliver =
            [&sockets, &seq](json::object msg) -> asio::awaitable<void> {
            const std::string text = web::json_body(msg, web::NonFinite::Refuse);
            for (auto& s : sockets) {
                const std::string frame = web::sse_frame(++seq, text);
                co_await asio::async_write(*s, asio::buffer(frame), asio::use_awaitable);
            }
        };
        const std::int64_t sent = co_await produce(seconds, rate, std::move(deliver));
        co_return sent;
    });
    const double reader_cpu = reader.join(lat);
    const double wall = std::chrono::duration<double>(clock_type::now() - wall0).count();
    const double cpu = loop_cpu(loop) - cpu0;
    common::run_blocking_on_loop(loop, [&sockets] { sockets.clear(); });
    const double share = static_cast<double>(lat.ms.size()) / static_cast<double>(std::max<std::int64_t>(1, total * TABS));
    return Figures{lat.pct(0.5), lat.pct(0.99), lat.pct(1.0), cpu, reader_cpu, 0.0, lat.ms.size(), share, wall};
}

// The bare writer batching as the transport does: each message written once
// as JSON, framed for each socket into that socket's pending bytes, and one
// write per socket for everything pending when its writer gets its turn
// (no queue rules, no ring). What the kernel and the framing cost at least.
struct BareTab {
    std::unique_ptr<tcp::socket> socket;
    std::string pending;
    std::string out;
    bool writing = false;
    std::uint64_t writes = 0;
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
};

asio::awaitable<void> flush_bare(BareTab& tab)
{
    // One turn later, as the transport's wake: what the turn brings goes too.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    while (!tab.pending.empty()) {
        std::swap(tab.out, tab.pending);
        tab.pending.clear();
        ++tab.writes;
        tab.bytes += tab.out.size();
        co_await asio::async_write(*tab.socket, asio::buffer(tab.out), asio::use_awaitable);
    }
    tab.writing = false;
}

Figures live_bare_batched(double seconds, int rate)
{
    common::EventLoop loop;
    loop.start();
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t port = acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    std::vector<BareTab> tabs(TABS);
    for (int i = 0; i < TABS; ++i) {
        clients.push_back(std::make_unique<UiStreamClient>(port, "none", "bare"));
        tabs[static_cast<std::size_t>(i)].socket = std::make_unique<tcp::socket>(acceptor.accept());
        tabs[static_cast<std::size_t>(i)].socket->set_option(tcp::no_delay(true));
    }
    const std::int64_t total = static_cast<std::int64_t>(seconds * rate);
    Latencies lat;
    ReadAll reader(clients, total);
    const double cpu0 = loop_cpu(loop);
    const auto wall0 = clock_type::now();
    common::run_blocking_on_loop(loop, [&tabs, seconds, rate]() -> asio::awaitable<std::int64_t> {
        for (auto& t : tabs) {
            const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
            co_await asio::async_write(*t.socket, asio::buffer(head), asio::use_awaitable);
        }
        const auto executor = co_await asio::this_coro::executor;
        std::int64_t seq = 0;
        std::function<asio::awaitable<void>(json::object)> deliver =
            [&tabs, &seq, executor](json::object msg) -> asio::awaitable<void> {
            const std::string text = web::json_body(msg, web::NonFinite::Refuse);
            for (auto& t : tabs) {
                web::append_sse_frame(t.pending, ++seq, text);
                ++t.frames;
                if (!t.writing) {
                    t.writing = true;
                    asio::co_spawn(executor, flush_bare(t), asio::detached);
                }
            }
            co_return;
        };
        const std::int64_t sent = co_await produce(seconds, rate, std::move(deliver));
        // Lets the last writes finish before the sockets may go.
        for (int i = 0; i < 10000 && std::any_of(tabs.begin(), tabs.end(), [](const BareTab& t) { return t.writing; });
             ++i)
            co_await asio::post(executor, asio::use_awaitable);
        co_return sent;
    });
    const double reader_cpu = reader.join(lat);
    const double wall = std::chrono::duration<double>(clock_type::now() - wall0).count();
    const double cpu = loop_cpu(loop) - cpu0;
    std::uint64_t writes = 0, frames = 0, bytes = 0;
    for (const auto& t : tabs) {
        writes += t.writes;
        frames += t.frames;
        bytes += t.bytes;
    }
    common::run_blocking_on_loop(loop, [&tabs] {
        for (auto& t : tabs) t.socket.reset();
    });
    const double share = static_cast<double>(lat.ms.size()) / static_cast<double>(std::max<std::int64_t>(1, total * TABS));
    const double w = static_cast<double>(std::max<std::uint64_t>(1, writes));
    return Figures{lat.pct(0.5), lat.pct(0.99), lat.pct(1.0), cpu, reader_cpu, 0.0, lat.ms.size(), share, wall,
                   static_cast<double>(frames) / w, static_cast<double>(bytes) / w};
}

// The bench's own producer with nothing behind it (its events built, its
// ticks and slices kept): the loop CPU of each side above includes this.
double producer_alone(double seconds, int rate)
{
    common::EventLoop loop;
    loop.start();
    const double cpu0 = loop_cpu(loop);
    common::run_blocking_on_loop(loop, [seconds, rate]() -> asio::awaitable<std::int64_t> {
        std::function<asio::awaitable<void>(json::object)> deliver = [](json::object) -> asio::awaitable<void> {
            co_return;
        };
        co_return co_await produce(seconds, rate, std::move(deliver));
    });
    return loop_cpu(loop) - cpu0;
}

// ---- reconnect storm ------------------------------------------------------------

constexpr int QUEUED_AT_FIRST = 100;
constexpr int MISSED = 300;

// Sends `count` bubbles to every session, round-robin across them (so the
// numbers interleave as tabs' numbers do).
void feed(TransportServer& srv, const std::vector<std::shared_ptr<web::SseClient>>& sessions, int count)
{
    common::run_blocking_on_loop(srv.loop, [&sessions, count]() -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            for (const auto& s : sessions) {
                json::object msg{{"type", "bubble"}, {"text", std::string(300, 'b')}, {"i", i}};
                co_await s->send_json(std::move(msg));
            }
        }
    });
}

std::pair<double, double> storm_once()
{
    TransportServer srv;
    auto sessions = srv.tabs(STORM_TABS);
    feed(srv, sessions, QUEUED_AT_FIRST);
    std::vector<std::int64_t> last(sessions.size(), 0);

    auto t0 = clock_type::now();
    {
        std::vector<std::unique_ptr<UiStreamClient>> clients;
        for (const auto& s : sessions)
            clients.push_back(std::make_unique<UiStreamClient>(srv.port, srv.token, s->session_id()));
        for (std::size_t i = 0; i < clients.size(); ++i) {
            for (const auto& f : clients[i]->read_events(QUEUED_AT_FIRST))
                if (f.id >= 0) last[i] = f.id;
        }
    }
    const double first = std::chrono::duration<double>(clock_type::now() - t0).count();
    srv.wait_connected(sessions, false);
    feed(srv, sessions, MISSED);

    t0 = clock_type::now();
    std::vector<std::unique_ptr<UiStreamClient>> clients;
    std::vector<std::int64_t> expected;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Even tabs resume inside their ring; odd ones come with a cursor the
        // ring cannot cover (one of an earlier process, ahead of every number
        // here) and are repaired from the (bounded) queue.
        const bool resume = i % 2 == 0;
        clients.push_back(std::make_unique<UiStreamClient>(srv.port, srv.token, sessions[i]->session_id(),
                                                           resume ? last[i] : 1000000000));
        expected.push_back(resume ? MISSED : static_cast<std::int64_t>(web::UI_OUT_QUEUE_MAX));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        std::size_t events = 0;
        for (const auto& f : clients[i]->read_events(static_cast<std::size_t>(expected[i])))
            if (f.id >= 0) ++events;
        if (static_cast<std::int64_t>(events) != expected[i])
            std::fprintf(stderr, "tab %zu caught up with %zu of %lld\n", i, events,
                         static_cast<long long>(expected[i]));
    }
    const double storm = std::chrono::duration<double>(clock_type::now() - t0).count();
    return {first, storm};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int highest = argc > 2 ? std::atoi(argv[2]) : 64000;
    const int first = argc > 3 ? std::max(1, std::atoi(argv[3])) : FIRST_RATE;
    std::printf("live: %d tabs, every event to every tab, %.0f s a rate and side, from %d events/s doubling\n", TABS,
                seconds, first);
    auto per_event_us = [](const Figures& f) { return f.events ? 1e6 * f.cpu / static_cast<double>(f.events) : 0.0; };
    auto with_writers = [](const Figures& f) {
        return f.events ? 1e6 * (f.cpu + f.writer_cpu) / static_cast<double>(f.events) : 0.0;
    };
    // CPU shares are of the time the side took (its events sent and read),
    // which is longer than the rate's seconds when it fell behind.
    auto row = [&](const char* name, const Figures& f) {
        std::printf("    %-10s delivered %6.2f%% in %.2f s  latency p50 %.3f ms  p99 %.3f ms  max %.3f ms  loop CPU "
                    "%.2f s (%.1f%%), %.3f us a delivered event; the reading client's CPU %.2f s (%.1f%%)\n",
                    name, 100.0 * f.delivered, f.wall, f.p50, f.p99, f.max, f.cpu, 100.0 * f.cpu / f.wall,
                    per_event_us(f), f.reader_cpu, 100.0 * f.reader_cpu / f.wall);
    };
    int held = 0, broke = 0;
    for (int rate = first; rate <= highest; rate *= 2) {
        std::printf("  %d events/s (%s)\n", rate, bench_timing::machine_load().c_str());
        const Figures t = live_transport(seconds, rate);
        const Figures bb = live_bare_batched(seconds, rate);
        const Figures b = live_bare(seconds, rate);
        const double producer = producer_alone(seconds, rate);
        row("transport", t);
        std::printf("    transport's stream writer threads: %.2f s (%.1f%%); with the loop %.3f us a delivered event\n",
                    t.writer_cpu, 100.0 * t.writer_cpu / t.wall, with_writers(t));
        row("bare batch", bb);
        row("bare", b);
        std::printf("    batches: transport %.1f frames (%.0f bytes) a write, bare batch %.1f frames (%.0f bytes)\n",
                    t.frames_per_write, t.bytes_per_write, bb.frames_per_write, bb.bytes_per_write);
        std::printf("    the producer alone: %.2f s of loop CPU (%.3f us an event sent, %.3f us a delivered one)\n",
                    producer, 1e6 * producer / std::max(1.0, seconds * rate),
                    1e6 * producer / std::max(1.0, seconds * rate * TABS));
        std::printf("    ratio transport/bare: p99 %.2f  CPU a delivered event %.2f; transport/bare batch: p99 %.2f  "
                    "CPU a delivered event %.2f (loop only), %.2f (loop and writer threads)\n",
                    b.p99 > 0 ? t.p99 / b.p99 : 0.0, per_event_us(b) > 0 ? with_writers(t) / per_event_us(b) : 0.0,
                    bb.p99 > 0 ? t.p99 / bb.p99 : 0.0,
                    per_event_us(bb) > 0 ? per_event_us(t) / per_event_us(bb) : 0.0,
                    per_event_us(bb) > 0 ? with_writers(t) / per_event_us(bb) : 0.0);
        std::fflush(stdout);
        if (t.delivered < 0.99 || t.p99 > 100.0) {
            broke = rate;
            break;
        }
        held = rate;
    }
    if (broke > 0)
        std::printf("  the transport holds %d events/s and breaks at %d (delivery below 99%% or p99 over 100 ms)\n",
                    held, broke);
    else
        std::printf("  the transport holds every rate tried, up to %d events/s\n", held);

    std::vector<double> firsts, storms;
    for (int i = 0; i < 5; ++i) {
        auto [first, storm] = storm_once();
        firsts.push_back(first);
        storms.push_back(storm);
    }
    const double f = median(firsts), s = median(storms);
    std::printf("storm: %d tabs, %d queued at first connect, %d missed (half replayed, half repaired)\n", STORM_TABS,
                QUEUED_AT_FIRST, MISSED);
    std::printf("  first connect %.1f ms  reconnect storm %.1f ms  ratio %.2f\n", f * 1e3, s * 1e3, s / f);
    return 0;
}
