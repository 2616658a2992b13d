// The router's tool calls through the tunnel client, with the stand-in router
// in-process on loopback, against baselines measured in the same run:
// 1. a trivial os tool call, from the router's request to its answer,
//    against a loopback WebSocket round trip of frames of the same sizes
//    (the same request text out, the same answer text back): a tool that
//    answers from memory (run on the loop) and one run as a blocking tool
//    (the hop to a worker and back), each with the context switches and
//    the CPU time of the whole process per call, beside the echo's;
// 2. 64 concurrent trivial calls (calls per second) against the same calls
//    made one after another;
// 3. a 16 MB tool result, request to answer, against sending the answer's
//    bytes raw over a loopback WebSocket and getting a one-byte reply.
// 4. a Bash `echo hi` (a job with a login bash; HOME is a scratch folder so
//    it reads no file of the user) against the trivial call.
// Prints each figure beside its baseline and the ratio.
//
// Usage: vyn_tunnel_calls_bench [calls] [trivial]   (default 2000; "trivial"
// runs the first figure alone, for side-by-side runs and profiles)
#include <sys/resource.h>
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
#include <string_view>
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

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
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
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ReplyServer()
    {
        io_.stop();
        thread_.join();
    }

    void set_reply(std::string reply)
    {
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
        s.set_option(tcp::no_delay(true));
        websocket::stream<tcp::socket> ws(std::move(s));
        ws.read_message_max(std::size_t{128} << 20);
        co_await ws.async_accept(asio::use_awaitable);
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, tuple);
            if (ec)
                co_return;
            buf.consume(buf.size());
            std::shared_ptr<const std::string> reply = std::atomic_load(&reply_);
            ws.text(true);
            auto [wec, m] = co_await ws.async_write(asio::buffer(*reply), tuple);
            if (wec)
                co_return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::shared_ptr<const std::string> reply_ = std::make_shared<const std::string>("x");
    std::thread thread_;
};

// A WebSocket connection to the reply server, used from the bench thread
// one round trip at a time through the loop (as the tunnel calls are made
// through the stand-ins' loop).
class EchoClient {
public:
    EchoClient(vc::EventLoop& loop, ReplyServer& server) : loop_(loop)
    {
        ws_ = vc::run_blocking_on_loop(loop_, [&]() -> asio::awaitable<std::unique_ptr<vc::WsConnection>> {
            vc::WsConnectOptions options;
            options.max_message_bytes = std::size_t{128} << 20;
            vc::WsConnection ws = co_await vc::ws_connect(loop_.executor(), server.url(), std::move(options));
            co_return std::make_unique<vc::WsConnection>(std::move(ws));
        });
    }
    ~EchoClient()
    {
        vc::run_blocking_on_loop(loop_, [&]() -> asio::awaitable<void> {
            co_await ws_->close(1000);
            ws_.reset();
        });
    }

    void round_trip(const std::string& request)
    {
        vc::run_blocking_on_loop(loop_, [&]() -> asio::awaitable<void> {
            co_await ws_->write_text(request);
            vc::WsMessage reply = co_await ws_->read();
            if (reply.data.empty())
                std::printf("?\n");
        });
    }

private:
    vc::EventLoop& loop_;
    std::unique_ptr<vc::WsConnection> ws_;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string frame_text_of(const json::object& frame)
{
    return tunnel::encode_frame(frame);
}

// Context switches (voluntary and not) and CPU time of the whole process:
// the stand-in router, the tunnel client and the echo server all run in it.
struct ProcessCost {
    double switches = 0;
    // Of them, those where a thread was preempted rather than went to sleep.
    double preempted = 0;
    double cpu_s = 0;

    static ProcessCost now()
    {
        rusage u{};
        ::getrusage(RUSAGE_SELF, &u);
        const auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {.switches = static_cast<double>(u.ru_nvcsw + u.ru_nivcsw),
                .preempted = static_cast<double>(u.ru_nivcsw),
                .cpu_s = secs(u.ru_utime) + secs(u.ru_stime)};
    }
};

// What `count` runs of `fn` cost the process, per run.
template <class F>
ProcessCost cost_per_run(int count, F fn)
{
    const ProcessCost before = ProcessCost::now();
    for (int i = 0; i < count; ++i)
        fn();
    const ProcessCost after = ProcessCost::now();
    return {.switches = (after.switches - before.switches) / count,
            .preempted = (after.preempted - before.preempted) / count,
            .cpu_s = (after.cpu_s - before.cpu_s) / count};
}

} // namespace

int main(int argc, char** argv)
{
    vc::configure_logging(spdlog::level::err);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const bool trivial_only = argc > 2 && std::string_view(argv[2]) == "trivial";
    const std::filesystem::path workspace = std::filesystem::temp_directory_path() / "plimo-tunnel-calls-bench";
    std::filesystem::create_directories(workspace);
    mo::register_task_workspace("bench-task", workspace);
    const std::string big_text(16u << 20, 'x');
    mo::ScopedOsTool noop("noop", [](json::object&) { return mo::tool_result("ok"); }, mo::OsToolWork::from_memory);
    mo::ScopedOsTool pooled("pooled", [](json::object&) { return mo::tool_result("ok"); });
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

    const auto one_call = [&](const char* name) {
        si::ToolCallOutcome outcome = stand_ins.call_tool("bench-task", "run-1", "os", name, json::object{}, 60s);
        if (outcome.status != si::ToolCallOutcome::Status::Answered || !outcome.response.contains("result"))
            std::fprintf(stderr, "call failed\n");
        return outcome;
    };

    const auto close_down = [&] {
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->close(); });
        for (int i = 0; i < 3000 && !done; ++i)
            std::this_thread::sleep_for(10ms);
        vc::run_blocking_on_loop(loop, [&] { client.reset(); });
        mo::unregister_task_workspace("bench-task");
        std::error_code ec;
        std::filesystem::remove_all(workspace, ec);
    };

    // Candidate and baseline alternate, round by round, so that the load of
    // a shared machine weighs on both alike.
    ReplyServer server;

    // 1. One trivial call against the echo of frames of the same sizes.
    si::ToolCallOutcome sample = one_call("noop");
    const std::string request_text = frame_text_of(json::object{
        {"type", "rpc_request"}, {"task_id", "bench-task"}, {"server_id", "os"}, {"run_id", "run-1"},
        {"jsonrpc", json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                 {"params", json::object{{"name", "noop"}, {"arguments", json::object{}}}}}}});
    const std::string answer_text =
        frame_text_of(json::object{{"type", "rpc_response"}, {"jsonrpc", sample.response}});
    server.set_reply(answer_text);
    std::vector<double> call_times;
    std::vector<double> pool_times;
    std::vector<double> echo_times;
    ProcessCost call_cost;
    ProcessCost pool_cost;
    ProcessCost echo_cost;
    {
        EchoClient echo(loop, server);
        for (int i = 0; i < 50; ++i) {
            one_call("noop");
            one_call("pooled");
            echo.round_trip(request_text);
        }
        for (int i = 0; i < calls; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            one_call("noop");
            call_times.push_back(bench_timing::seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            echo.round_trip(request_text);
            echo_times.push_back(bench_timing::seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            one_call("pooled");
            pool_times.push_back(bench_timing::seconds_since(t0));
        }
        // Untimed runs of each kind alone, for what a call costs the process.
        const int costed = std::max(10, std::min(calls, 500));
        call_cost = cost_per_run(costed, [&] { one_call("noop"); });
        pool_cost = cost_per_run(costed, [&] { one_call("pooled"); });
        echo_cost = cost_per_run(costed, [&] { echo.round_trip(request_text); });
    }
    const double call_s = median(call_times);
    const double pool_s = median(pool_times);
    const double echo_s = median(echo_times);
    std::printf("%-46s %12s %12s %8s\n", "figure", "tunnel", "baseline", "ratio");
    std::printf("%-46s %12.1f %12.1f %8.2f\n", "trivial call, request to answer (us, median)", call_s * 1e6,
                echo_s * 1e6, call_s / echo_s);
    std::printf("%-46s %12.1f %12.1f %8.2f\n", "  the same tool run as blocking (pool hop)", pool_s * 1e6,
                echo_s * 1e6, pool_s / echo_s);
    std::printf("  (request frame %zu bytes, answer frame %zu bytes; baseline: WebSocket echo of these sizes)\n",
                request_text.size(), answer_text.size());
    std::printf("  per call, whole process: context switches %.2f (from memory) / %.2f (pool) / %.2f (echo),\n"
                "  of them preempted %.2f / %.2f / %.2f; CPU %.1f / %.1f / %.1f us\n",
                call_cost.switches, pool_cost.switches, echo_cost.switches, call_cost.preempted,
                pool_cost.preempted, echo_cost.preempted, call_cost.cpu_s * 1e6, pool_cost.cpu_s * 1e6,
                echo_cost.cpu_s * 1e6);

    if (trivial_only) {
        close_down();
        return 0;
    }

    // 2. 64 concurrent calls against the same calls one after another.
    const int per_thread = std::max(1, calls / 256);
    std::vector<double> serial_rates;
    std::vector<double> parallel_rates;
    for (int round = 0; round < 5; ++round) {
        const auto t_seq = std::chrono::steady_clock::now();
        for (int i = 0; i < 64 * per_thread; ++i)
            one_call("noop");
        serial_rates.push_back(64.0 * per_thread / bench_timing::seconds_since(t_seq));
        const auto t_par = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < 64; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i)
                    one_call("noop");
            });
        for (auto& t : threads)
            t.join();
        parallel_rates.push_back(64.0 * per_thread / bench_timing::seconds_since(t_par));
    }
    const double seq_rate = median(serial_rates);
    const double par_rate = median(parallel_rates);
    std::printf("%-46s %12.0f %12.0f %8.2f\n", "64 concurrent calls (calls/s; base: serial)", par_rate, seq_rate,
                par_rate / seq_rate);

    // 3. A 16 MB result against the same bytes sent raw.
    si::ToolCallOutcome big_sample = one_call("big");
    const std::string big_answer =
        frame_text_of(json::object{{"type", "rpc_response"}, {"jsonrpc", big_sample.response}});
    big_sample = {};
    server.set_reply("k");
    std::vector<double> big_times;
    std::vector<double> raw_times;
    {
        EchoClient raw(loop, server);
        for (int round = 0; round < 7; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            one_call("big");
            big_times.push_back(bench_timing::seconds_since(t0));
            t0 = std::chrono::steady_clock::now();
            raw.round_trip(big_answer);
            raw_times.push_back(bench_timing::seconds_since(t0));
        }
    }
    const double big_s = median(big_times);
    const double raw_s = median(raw_times);
    std::printf("%-46s %12.1f %12.1f %8.2f\n", "16 MB result, request to answer (ms)", big_s * 1e3, raw_s * 1e3,
                big_s / raw_s);
    std::printf("  (answer frame %zu bytes; baseline: the same bytes raw over a WebSocket, one-byte reply;\n"
                "   the tunnel figure includes the stand-in router's own decoding of the answer)\n",
                big_answer.size());

    // 4. A Bash echo against the trivial call.
    ::setenv("HOME", workspace.c_str(), 1);
    std::vector<double> bash_times;
    std::vector<double> noop_times;
    for (int round = 0; round < 51; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        si::ToolCallOutcome bash =
            stand_ins.call_tool("bench-task", "run-1", "os", "Bash", json::object{{"command", "echo hi"}}, 60s);
        bash_times.push_back(bench_timing::seconds_since(t0));
        if (bash.status != si::ToolCallOutcome::Status::Answered || !bash.response.contains("result")
            || bash.response.at("result").at("isError").as_bool())
            std::fprintf(stderr, "Bash call failed\n");
        t0 = std::chrono::steady_clock::now();
        one_call("noop");
        noop_times.push_back(bench_timing::seconds_since(t0));
    }
    const double bash_s = median(bash_times);
    const double noop_s = median(noop_times);
    std::printf("%-46s %12.2f %12.2f %8.1f\n", "Bash echo vs trivial call (ms, median)", bash_s * 1e3, noop_s * 1e3,
                bash_s / noop_s);

    close_down();
    return 0;
}
