// The workspace browser's proxy against a direct connection:
//   body     a 60 MiB answer fetched by curl through the proxy (forwarded,
//            and tunnelled with CONNECT) against the same fetch straight
//            from the server; the server on a loop of its own;
//   flood    outside clients (a child process, 8 threads, 300 connections)
//            refused by the proxy while the browser's own client holds a
//            connection: the backend's CPU per refused connection against a
//            plain listener that accepts and closes; and a small GET served
//            on the proxy's loop (standing in for the backend's own
//            requests), idle, under the flood at the proxy and under the
//            flood at the plain listener.
// Each figure is the median of interleaved rounds; the ratio is ours over
// the baseline.
// Usage: vyn_browser_proxy_bench [rounds]
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes one round of a
// 1 MiB body and one of floods of 30 clients, 20 small GETs each.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_proxy.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& base, const char* unit,
            double scale)
{
    const double o = median(ours);
    const double b = median(base);
    std::printf("%-22s ours %9.3f %s  baseline %9.3f %s  ratio %.2f\n", name, o * scale, unit, b * scale, unit, o / b);
    std::fflush(stdout);
}

// curl's run of `args`, its wall time; throws when it fails.
double curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"curl", "-sS", "--max-time", "120", "-o", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto t0 = std::chrono::steady_clock::now();
    vc::Process child = vc::Process::spawn({.argv = argv, .out = vc::Stdio::Null, .err = vc::Stdio::Inherit});
    if (child.wait() != 0)
        throw std::runtime_error("curl failed");
    return bench_timing::seconds_since(t0);
}

double process_cpu_seconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 8 threads of a child process opening `count` connections to `port` in
// all, each sending a request and waiting for the close.
constexpr const char* FLOOD = R"(
import socket, sys, threading
port, count = int(sys.argv[1]), int(sys.argv[2])
left = [count]
lock = threading.Lock()
def run():
    while True:
        with lock:
            if left[0] == 0:
                return
            left[0] -= 1
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            while s.recv(4096):
                pass
        except OSError:
            pass
        s.close()
threads = [threading.Thread(target=run) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
)";

vc::Process start_flood(std::uint16_t port, int count)
{
    return vc::Process::spawn({.argv = {"python3", "-c", FLOOD, std::to_string(port), std::to_string(count)},
                               .out = vc::Stdio::Null, .err = vc::Stdio::Inherit});
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    bench_timing::print_machine_load();

    vc::EventLoop server_loop;
    server_loop.start();
    vc::EventLoop loop;
    loop.start();
    vc::WorkerPool workers(4);
    const bool smoke = bench_timing::smoke_run();
    const std::string big(smoke ? 1u << 20 : 60u << 20, 'x');
    std::atomic<int> held{0};
    auto site = std::make_unique<vt::TestServer>(server_loop, [&](vt::TestConn& c) -> asio::awaitable<void> {
        for (int i = 0; i < 10000; ++i) {
            auto req = co_await c.read_request();
            if (!req)
                co_return;
            if (req->target() == "/hold") {
                ++held;
                co_await vt::TestConn::hang(std::chrono::seconds(600));
                co_return;
            }
            const bool ok = co_await c.respond(200, req->target() == "/big" ? big : std::string("small"));
            if (!ok)
                co_return;
        }
    });
    auto proxy = vc::run_blocking_on_loop(loop, [&] {
        return mb::BrowserProxy::start(loop.executor(), {.workspace_id = "bench", .workers = &workers});
    });
    const std::string via = "http://127.0.0.1:" + std::to_string(proxy->port());

    // The browser's client: this process's children pass as the browser's
    // session only when admitted, so curl runs in a session that is
    // admitted for each fetch.
    auto admitted_curl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"sh", "-c"};
        std::string command = "read go; exec curl -sS --max-time 120 -o /dev/null";
        for (const std::string& a : args)
            command += " '" + a + "'";
        argv.push_back(command);
        const auto t0 = std::chrono::steady_clock::now();
        vc::Process child = vc::Process::spawn({.argv = argv, .in = vc::Stdio::Pipe, .out = vc::Stdio::Null,
                                                .err = vc::Stdio::Inherit});
        vc::run_blocking_on_loop(loop, [&] { proxy->admit_session(child.pid()); });
        (void)!::write(child.stdin_fd(), "\n", 1);
        child.close_stdin();
        if (child.wait() != 0)
            throw std::runtime_error("curl through the proxy failed");
        return bench_timing::seconds_since(t0);
    };

    std::vector<double> forwarded, tunnelled, direct;
    for (int r = 0; r < (smoke ? 1 : rounds); ++r) {
        forwarded.push_back(admitted_curl({"-x", via, site->url("/big")}));
        tunnelled.push_back(admitted_curl({"-x", via, "-p", site->url("/big")}));
        direct.push_back(curl({site->url("/big")}));
    }
    report("body 60 MiB forwarded", forwarded, direct, "s", 1);
    report("body 60 MiB tunnelled", tunnelled, direct, "s", 1);

    // The flood, with the browser's client holding a connection.
    vc::Process holder = vc::Process::spawn(
        {.argv = {"sh", "-c", "read go; exec curl -sS --max-time 600 -x " + via + " " + site->url("/hold")},
         .in = vc::Stdio::Pipe, .out = vc::Stdio::Null, .err = vc::Stdio::Null});
    vc::run_blocking_on_loop(loop, [&] { proxy->admit_session(holder.pid()); });
    (void)!::write(holder.stdin_fd(), "\n", 1);
    holder.close_stdin();
    for (int i = 0; i < 6000 && held == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (held == 0)
        throw std::runtime_error("the holder never reached the site");

    // A plain listener on the same loop that accepts and closes.
    auto plain = vc::run_blocking_on_loop(loop, [&] {
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
            loop.executor(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        asio::co_spawn(
            loop.executor(),
            [acceptor]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
                    if (ec)
                        co_return;
                }
            },
            asio::detached);
        return acceptor;
    });
    const std::uint16_t plain_port = plain->local_endpoint().port();
    // The small GET, served by a server on the proxy's loop.
    // One answer a connection, closed after it: the client reads to the end.
    auto local = std::make_unique<vt::TestServer>(loop, [](vt::TestConn& c) -> asio::awaitable<void> {
        if (auto req = co_await c.read_request())
            (void)co_await c.respond(200, std::string(4096, 'f'));
    });
    auto small_get = [&] {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::address_v4::loopback(), local->port()});
        const std::string request = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        const auto t0 = std::chrono::steady_clock::now();
        asio::write(socket, asio::buffer(request));
        std::string reply(8192, '\0');
        boost::system::error_code ec;
        (void)asio::read(socket, asio::buffer(reply), ec);
        return bench_timing::seconds_since(t0);
    };
    auto gets_during = [&](vc::Process* flood) {
        std::vector<double> times;
        for (int i = 0; i < (smoke ? 20 : 400); ++i) {
            times.push_back(small_get());
            if (flood && flood->poll())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return median(times);
    };

    const int clients = smoke ? 30 : 300;
    auto refused_now = [&] { return vc::run_blocking_on_loop(loop, [&] { return proxy->refused_clients(); }); };
    // The backend's CPU for one flood, nothing else running in it.
    auto flood_cpu = [&](std::uint16_t port, bool at_proxy) {
        const std::size_t refused_before = refused_now();
        const double cpu0 = process_cpu_seconds();
        vc::Process flood = start_flood(port, clients);
        (void)flood.wait();
        // The last checks may still be running.
        for (int i = 0; at_proxy && i < 3000 && refused_now() - refused_before < static_cast<std::size_t>(clients); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return (process_cpu_seconds() - cpu0) / clients;
    };
    auto flood_get = [&](std::uint16_t port) {
        vc::Process flood = start_flood(port, clients);
        const double t = gets_during(&flood);
        (void)flood.wait();
        return t;
    };
    std::vector<double> proxy_cpu, plain_cpu, idle_get, proxy_get, plain_get;
    for (int r = 0; r < (smoke ? 1 : std::max(3, rounds / 2)); ++r) {
        proxy_cpu.push_back(flood_cpu(proxy->port(), true));
        plain_cpu.push_back(flood_cpu(plain_port, false));
        idle_get.push_back(gets_during(nullptr));
        proxy_get.push_back(flood_get(proxy->port()));
        plain_get.push_back(flood_get(plain_port));
    }
    report("cpu per refused client", proxy_cpu, plain_cpu, "ms", 1e3);
    report("small GET under flood", proxy_get, plain_get, "ms", 1e3);
    report("small GET flood/idle", proxy_get, idle_get, "ms", 1e3);
    std::printf("process tree walks %llu, refused %zu\n",
                static_cast<unsigned long long>(vc::run_blocking_on_loop(loop, [&] { return proxy->process_tree_walks(); })),
                vc::run_blocking_on_loop(loop, [&] { return proxy->refused_clients(); }));
    bench_timing::print_machine_load(" after");

    vc::run_blocking_on_loop(loop, [&] {
        proxy.reset();
        boost::system::error_code ignored;
        plain->close(ignored);
    });
    local.reset();
    site.reset();
    (void)holder.wait();
    loop.stop();
    server_loop.stop();
    return 0;
}
