// The network clients against baselines in the same run, each reported as
// the counter "ratio" (candidate time / baseline time; 1.0 = as fast):
// - WebSocket round trips of a small text frame through WsConnection against
//   a minimal raw Beast client doing the same round trips against the same
//   echo server;
// - a streamed 1 GiB body read through HttpClient against `curl -o
//   /dev/null` fetching it from the same server.
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) makes 20 round trips
// and streams 16 MiB once.
// The servers run on their own threads.
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quorv_ai_agent_vyn/common/net/http_client.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace vc = quorv_ai_agent_vyn::common;
using tcp = asio::ip::tcp;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

const int ROUND_TRIPS = bench_timing::smoke_run() ? 20 : 2000;
const std::uint64_t BODY_BYTES = std::uint64_t(1) << (bench_timing::smoke_run() ? 24 : 30);

// Servers on one thread of their own: a WebSocket echo and an HTTP server
// answering every request with BODY_BYTES of body.
class Servers {
public:
    Servers()
    {
        ws_port_ = listen(ws_acceptor_);
        http_port_ = listen(http_acceptor_);
        asio::co_spawn(io_, accept_ws(), asio::detached);
        asio::co_spawn(io_, accept_http(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Servers()
    {
        io_.stop();
        thread_.join();
    }

    std::uint16_t ws_port() const { return ws_port_; }
    std::uint16_t http_port() const { return http_port_; }

private:
    std::uint16_t listen(tcp::acceptor& a)
    {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        a.open(ep.protocol());
        a.bind(ep);
        a.listen();
        return a.local_endpoint().port();
    }

    asio::awaitable<void> accept_ws()
    {
        for (;;) {
            auto [ec, s] = co_await ws_acceptor_.async_accept(tuple);
            if (ec)
                co_return;
            asio::co_spawn(io_, echo(std::move(s)), asio::detached);
        }
    }

    static asio::awaitable<void> echo(tcp::socket s)
    {
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, tuple);
            if (ec)
                co_return;
            ws.text(ws.got_text());
            auto [wec, m] = co_await ws.async_write(buf.data(), tuple);
            if (wec)
                co_return;
            buf.consume(buf.size());
        }
    }

    asio::awaitable<void> accept_http()
    {
        for (;;) {
            auto [ec, s] = co_await http_acceptor_.async_accept(tuple);
            if (ec)
                co_return;
            asio::co_spawn(io_, serve_body(std::move(s)), asio::detached);
        }
    }

    static asio::awaitable<void> serve_body(tcp::socket s)
    {
        static const std::string block(1 << 20, 'b');
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            auto [ec, n] = co_await http::async_read(s, buf, req, tuple);
            if (ec)
                co_return;
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY_BYTES) + "\r\n\r\n";
            co_await asio::async_write(s, asio::buffer(head), tuple);
            for (std::uint64_t sent = 0; sent < BODY_BYTES; sent += block.size()) {
                auto [wec, m] = co_await asio::async_write(s, asio::buffer(block), tuple);
                if (wec)
                    co_return;
            }
        }
    }

    asio::io_context io_;
    tcp::acceptor ws_acceptor_{io_};
    tcp::acceptor http_acceptor_{io_};
    std::uint16_t ws_port_ = 0;
    std::uint16_t http_port_ = 0;
    std::thread thread_;
};

Servers& servers()
{
    static Servers s;
    return s;
}

template <class F>
double timed_run(asio::io_context& io, F make_task)
{
    io.restart();
    auto t0 = std::chrono::steady_clock::now();
    asio::co_spawn(io, make_task(), asio::detached);
    io.run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_WsRoundTrip(benchmark::State& state)
{
    asio::io_context io;
    const std::string frame = "{\"type\": \"ping\"}";
    const auto port = servers().ws_port();

    websocket::stream<beast::tcp_stream> raw(io);
    std::optional<vc::WsConnection> ours;
    timed_run(io, [&]() -> asio::awaitable<void> {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
        co_await beast::get_lowest_layer(raw).async_connect(ep, asio::use_awaitable);
        beast::get_lowest_layer(raw).socket().set_option(tcp::no_delay(true));
        beast::get_lowest_layer(raw).expires_never();
        co_await raw.async_handshake("127.0.0.1", "/", asio::use_awaitable);
        ours.emplace(co_await vc::ws_connect(io.get_executor(), "ws://127.0.0.1:" + std::to_string(port) + "/"));
    });

    double base_s = 0, cand_s = 0;
    for (auto _ : state) {
        base_s += timed_run(io, [&]() -> asio::awaitable<void> {
            beast::flat_buffer buf;
            for (int i = 0; i < ROUND_TRIPS; ++i) {
                co_await raw.async_write(asio::buffer(frame), asio::use_awaitable);
                buf.consume(buf.size());
                co_await raw.async_read(buf, asio::use_awaitable);
            }
        });
        const double c = timed_run(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < ROUND_TRIPS; ++i) {
                co_await ours->write_text(frame);
                auto m = co_await ours->read();
                benchmark::DoNotOptimize(m);
            }
        });
        cand_s += c;
        state.SetIterationTime(c);
    }
    state.counters["ratio"] = cand_s / base_s;
    state.counters["baseline_us_per_round_trip"] = base_s * 1e6 / (double(state.iterations()) * ROUND_TRIPS);
    state.counters["us_per_round_trip"] = cand_s * 1e6 / (double(state.iterations()) * ROUND_TRIPS);
    timed_run(io, [&]() -> asio::awaitable<void> {
        co_await ours->close();
        co_await raw.async_close(websocket::close_code::normal, tuple);
    });
}

void BM_StreamGigabyte(benchmark::State& state)
{
    asio::io_context io;
    const std::string url = "http://127.0.0.1:" + std::to_string(servers().http_port()) + "/big";
    vc::HttpClient client(io.get_executor());
    double base_s = 0, cand_s = 0;
    for (auto _ : state) {
        vc::SpawnOptions curl{.argv = {"curl", "-s", "-o", "/dev/null", url}};
        auto t0 = std::chrono::steady_clock::now();
        auto result = vc::run(curl);
        base_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (result.returncode != 0)
            state.SkipWithError("curl failed");
        std::uint64_t got = 0;
        const double c = timed_run(io, [&]() -> asio::awaitable<void> {
            vc::HttpRequest req{.url = url};
            auto s = co_await client.stream(std::move(req));
            for (;;) {
                auto piece = co_await s.read();
                if (piece.empty())
                    break;
                got += piece.size();
            }
        });
        if (got != BODY_BYTES)
            state.SkipWithError("short body");
        cand_s += c;
        state.SetIterationTime(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * BODY_BYTES));
    state.counters["ratio"] = cand_s / base_s;
    state.counters["curl_MBps"] = double(BODY_BYTES) * double(state.iterations()) / base_s / 1e6;
}

} // namespace

BENCHMARK(BM_WsRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamGigabyte)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(bench_timing::smoke_run() ? 1 : 3);

BENCHMARK_MAIN();
