// The router's tool calls through the tunnel client, with the stand-in router
// in-process on loopback, against baselines measured in the same run:
// 1. a trivial os tool call, from the router's request to its answer,
//    against a loopback WebSocket round trip of frames of the same sizes
//    (the same request text out, the same answer text back);
// 2. 64 concurrent trivial calls (calls per second) against the same calls
//    made one after another;
// 3. a 16 MB tool result, request to answer, against sending the answer's
//    bytes raw over a loopback WebSocket and getting a one-byte reply.
// Prints each figure beside its baseline and the ratio.
//
// Usage: vyn_tunnel_calls_bench [calls]   (default 2000)
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/logging.hpp"
#include "quorv_ai_agent_vyn/common/ws_client.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/stand_ins.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace mo = quorv_ai_agent_vyn::mcp_os;
namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace si = plimo::stand_ins;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Awaiting with this token yields the error code as the first element of a tuple instead of
// throwing, so the loops below end with a plain co_return when a peer closes or the acceptor
// fails.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// A WebSocket server on its own thread that answers every message with the
// reply text set beforehand (for the raw 16 MB send: a one-byte reply).
class ReplyServer {
public:
    ReplyServer()
    {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(ep.protocol());
        acceptor_.bind(ep);
        acceptor_.listen();
        // Binding to port 0 lets the kernel pick a free port, so the number is known only after
        // the bind and is read back here for url().
        port_ = acceptor_.local_endpoint().port();
        // Spawned before the thread starts, so run() finds pending work; with none it would return
        // at once and nobody would be served.
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ReplyServer()
    {
        // The accept loop always has an operation pending, so run() would not return by itself and
        // the join would block. The join also has to come before io_ and the acceptor are
        // destroyed.
        io_.stop();
        thread_.join();
    }

    void set_reply(std::string reply)
    {
        // Called from the benchmark's thread while serve() may be reading on the server's own,
        // hence the atomic swap of the whole pointer. A write under way keeps its old string alive
        // through its own shared_ptr.
        std::atomic_store(&reply_, std::make_shared<const std::string>(std::move(reply)));
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [ec, s] = co_await acceptor_.async_accept(tuple);
            if (ec)
                co_return;
            asio::co_spawn(io_, serve(std::move(s)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket s)
    {
        // Turns Nagle's algorithm off, so a small reply leaves at once and no wait for an
        // acknowledgement enters the measured round trip.
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        // 128 << 20 is 134,217,728 bytes. Beast's default limit is 16 MiB, which a text of 16 MiB
        // plus its JSON envelope would exceed.
        ws.read_message_max(std::size_t{128} << 20);
        // This await throws on a failed handshake; the coroutine is detached, so only that
        // connection ends and accept() goes on.
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, tuple);
            if (ec)
                co_return;
            // async_read appends to the buffer, so without this each message would pile up behind
            // the earlier ones. The content is dropped unread: the reply does not depend on it.
            buf.consume(buf.size());
            std::shared_ptr<const std::string> reply = std::atomic_load(&reply_);
            ws.text(true);
            auto [wec, m] = co_await ws.async_write(asio::buffer(*reply), tuple);
            if (wec)
                co_return;
        }
    }

    // Declared before the acceptor, which is constructed from it, and so destroyed after it.
    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::shared_ptr<const std::string> reply_ = std::make_shared<const std::string>("x");
    std::thread thread_;
};

// Median seconds of one request/answer round trip of `request` over a
// WebSocket to the reply server, over `rounds` rounds.
double ws_round_trip(vc::EventLoop& loop, ReplyServer& server, const std::string& request, int rounds)
{
    // The caller blocks until the coroutine has its result, which is what makes capturing the
    // parameters by reference valid.
    return vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<double> {
        vc::WsConnectOptions options;
        options.max_message_bytes = std::size_t{128} << 20;
        vc::WsConnection ws = co_await vc::ws_connect(loop.executor(), server.url(), std::move(options));
        std::vector<double> times;
        for (int i = 0; i < rounds; ++i) {
            // Connecting and the handshake lie outside the timed span; only the write and the read
            // of the reply count.
            const auto t0 = std::chrono::steady_clock::now();
            co_await ws.write_text(request);
            vc::WsMessage reply = co_await ws.read();
            times.push_back(bench_timing::seconds_since(t0));
            if (reply.data.empty())
                std::printf("?\n");
        }
        co_await ws.close(1000);
        std::sort(times.begin(), times.end());
        // The middle of the sorted times: index 3 of 7, or the upper of the two middle ones for an
        // even count (index 1000 of 2000).
        co_return times[times.size() / 2];
    });
}

std::string frame_text_of(const json::object& frame)
{
    // Uses the tunnel's own encoder, so the baseline's frames are serialized the way the client's
    // are.
    return tunnel::encode_frame(frame);
}

} // namespace

int main(int argc, char** argv)
{
    vc::configure_logging(spdlog::level::err);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::filesystem::path workspace = std::filesystem::temp_directory_path() / "plimo-tunnel-calls-bench";
    std::filesystem::create_directories(workspace);
    mo::register_task_workspace("bench-task", workspace);
    // 16u << 20 is 16,777,216 characters. The "big" tool captures this string by reference, so it
    // is declared first and outlives the tool.
    const std::string big_text(16u << 20, 'x');
    mo::ScopedOsTool noop("noop", [](json::object&) { return mo::tool_result("ok"); });
    mo::ScopedOsTool big("big", [&big_text](json::object&) { return mo::tool_result(big_text); });

    si::StandIns stand_ins;
    stand_ins.start();
    vc::EventLoop loop;
    loop.start();
    vc::WorkerPool pool(4);
    auto client = vc::run_blocking_on_loop(loop, [&] {
        return tunnel::TunnelClient::create(loop.executor(), pool,
                                            {.router_url = stand_ins.router_url(), .registry_dir = workspace});
    });
    std::atomic<bool> done{false};
    // The lambda captures nothing and takes the client and the flag as parameters: these are
    // copied into the coroutine's frame, whereas captures would die with the temporary closure at
    // the end of this statement.
    loop.spawn(
        [](std::shared_ptr<tunnel::TunnelClient> c, std::atomic<bool>* d) -> asio::awaitable<void> {
            co_await c->run_forever();
            *d = true;
        }(client, &done),
        "tunnel");
    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->wait_ready(30); });
    const bool bound =
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<bool> { co_return co_await client->register_task("bench-task"); });
    if (!bound) {
        std::fprintf(stderr, "bind failed\n");
        return 1;
    }

    // A failed call is only reported on stderr; its time still enters the figures, so any "call
    // failed" line makes them void.
    const auto one_call = [&](const char* name) {
        si::ToolCallOutcome outcome = stand_ins.call_tool("bench-task", "run-1", "os", name, json::object{}, 60s);
        if (outcome.status != si::ToolCallOutcome::Status::Answered || !outcome.response.contains("result"))
            std::fprintf(stderr, "call failed\n");
        return outcome;
    };

    // 1. One trivial call against the echo of frames of the same sizes.
    si::ToolCallOutcome sample = one_call("noop");
    const std::string request_text = frame_text_of(json::object{
        {"type", "rpc_request"}, {"task_id", "bench-task"}, {"server_id", "os"}, {"run_id", "run-1"},
        {"jsonrpc", json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", json::object{{"name", "noop"}, {"arguments", json::object{}}}}}}});
    // Wraps the response of a real call, so the echo's reply carries the text that the tool
    // produced.
    const std::string answer_text =
        frame_text_of(json::object{{"type", "rpc_response"}, {"jsonrpc", sample.response}});
    // Fifty untimed calls first, so that first-use costs stay out of the median.
    for (int i = 0; i < 50; ++i)
        one_call("noop");
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        one_call("noop");
        times.push_back(bench_timing::seconds_since(t0));
    }
    std::sort(times.begin(), times.end());
    const double call_s = times[times.size() / 2];
    ReplyServer server;
    server.set_reply(answer_text);
    const double echo_s = ws_round_trip(loop, server, request_text, calls);
    std::printf("%-46s %12s %12s %8s\n", "figure", "tunnel", "baseline", "ratio");
    std::printf("%-46s %12.1f %12.1f %8.2f\n", "trivial call, request to answer (us, median)", call_s * 1e6,
                echo_s * 1e6, call_s / echo_s);
    std::printf("  (request frame %zu bytes, answer frame %zu bytes; baseline: WebSocket echo of these sizes)\n",
                request_text.size(), answer_text.size());

    // 2. 64 concurrent calls against the same calls one after another.
    const int per_thread = std::max(1, calls / 64);
    const auto t_seq = std::chrono::steady_clock::now();
    for (int i = 0; i < 64 * per_thread; ++i)
        one_call("noop");
    const double seq_rate = 64.0 * per_thread / bench_timing::seconds_since(t_seq);
    // The clock starts before the threads are created and is read after the last join, so their
    // start-up counts against the concurrent rate.
    const auto t_par = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < per_thread; ++i)
                one_call("noop");
        });
    for (auto& t : threads)
        t.join();
    const double par_rate = 64.0 * per_thread / bench_timing::seconds_since(t_par);
    // These are rates, so a ratio above 1 favours the concurrent calls; the other two figures
    // divide times, where lower is better.
    std::printf("%-46s %12.0f %12.0f %8.2f\n", "64 concurrent calls (calls/s; base: serial)", par_rate, seq_rate,
                par_rate / seq_rate);

    // 3. A 16 MB result against the same bytes sent raw.
    si::ToolCallOutcome big_sample = one_call("big");
    // In the baseline this frame travels as the request, from client to server, and the short
    // reply marks its arrival.
    const std::string big_answer =
        frame_text_of(json::object{{"type", "rpc_response"}, {"jsonrpc", big_sample.response}});
    const double big_s = bench_timing::median_seconds([&] { one_call("big"); }, 7);
    server.set_reply("k");
    const double raw_s = ws_round_trip(loop, server, big_answer, 7);
    std::printf("%-46s %12.1f %12.1f %8.2f\n", "16 MB result, request to answer (ms)", big_s * 1e3, raw_s * 1e3,
                big_s / raw_s);
    std::printf("  (answer frame %zu bytes; baseline: the same bytes raw over a WebSocket, one-byte reply)\n",
                big_answer.size());

    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->close(); });
    // Closing lets run_forever() return, which sets the flag; the wait is bounded at 3000 steps of
    // 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !done; ++i)
        std::this_thread::sleep_for(10ms);
    // Dropped on the loop's thread, so if this is the last reference the client is destroyed where
    // its coroutines ran.
    vc::run_blocking_on_loop(loop, [&] { client.reset(); });
    mo::unregister_task_workspace("bench-task");
    std::error_code ec;
    // With the error_code overload a failed clean-up does not throw and leaves the exit status at
    // 0.
    std::filesystem::remove_all(workspace, ec);
    return 0;
}
