// Reads beside slow web calls: 20 Read calls of a 7-byte file through the
// local tool endpoint on the backend's 4-thread pool while six WebFetch and
// Download calls (timeout_seconds 3) wait on a server that sends one byte
// every two seconds, against the same 20 Reads on the idle endpoint. The two
// sides take turns in the same run; the figures are each side's median and
// slowest Read and their ratios.
//
// Usage: vyn_web_lane_bench [rounds]   (default 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

#include "loopback_listener.hpp"
#include "timing.hpp"

namespace {

namespace vc = quorv_ai_agent_vyn::common;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An HTTP server on 127.0.0.1 whose every answer is a 1000-byte body sent
// one byte every two seconds, until stop() closes every connection.
class DripServer {
public:
    // port_ is handed to listen_on_loopback and read back through port() once the constructor is
    // done. The accept thread starts in the body rather than in an initializer, because mutex_ and
    // serving_ are declared after acceptor_ and must exist before accept_loop touches them.
    DripServer()
    {
        fd_ = bench_net::listen_on_loopback(port_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DripServer()
    {
        // The order matters: stop() ends the drips, shutting the listening socket down makes the
        // blocked accept fail so that accept_loop returns, and only after the acceptor is joined
        // can nobody add to serving_ while it is walked here.
        stop();
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        for (auto& t : serving_)
            t.join();
    }
    std::uint16_t port() const { return port_; }
    int dripping() const { return dripping_.load(); }

    // Ends every drip now; later connections drip again after start().
    void stop()
    {
        {
            // The flag changes under the mutex so that a drip cannot test it, find it false and
            // fall asleep just after the notification has passed.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
    }
    void start()
    {
        std::lock_guard lock(mutex_);
        stopped_ = false;
        // dripping_ counts the connections that began to drip since the last start(); it is not
        // lowered when one closes, so each round has to zero it here.
        dripping_ = 0;
    }

private:
    void accept_loop()
    {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            // Taken before the thread is made, as the destructor and this loop share serving_.
            // Finished threads stay in the vector until the destructor joins them, so it grows by
            // one entry for each connection over all rounds.
            std::lock_guard lock(mutex_);
            serving_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c)
    {
        std::string in;
        char buf[4096];
        // The request head may arrive in pieces, so the search runs over everything received so
        // far and not over the last piece alone.
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(c);
                return;
            }
            in.append(buf, static_cast<std::size_t>(n));
        }
        // The head promises 1000 bytes but the loop below sends at most 60, about two minutes'
        // worth, so a client never sees the body complete: its call ends by its own timeout or by
        // the connection closing.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000\r\n\r\n";
        ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        ++dripping_;
        std::unique_lock lock(mutex_);
        for (int i = 0; i < 60 && !stopped_; ++i) {
            // The mutex is released around the send so that stop() and the other drips do not wait
            // on a socket call.
            lock.unlock();
            ::send(c, ".", 1, MSG_NOSIGNAL);
            lock.lock();
            // Returns after two seconds with the flag still false, which sends the next byte, or
            // at once when stop() sets it, which ends the loop.
            wake_.wait_for(lock, std::chrono::seconds(2), [this] { return stopped_; });
        }
        lock.unlock();
        ::close(c);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::vector<std::thread> serving_;
    std::atomic<int> dripping_{0};
};

std::string tools_call(int id, const std::string& name, json::object args)
{
    return json::serialize(json::object{{"jsonrpc", "2.0"},
                                        {"id", id},
                                        {"method", "tools/call"},
                                        {"params", json::object{{"name", name}, {"arguments", std::move(args)}}}});
}

// The body is taken by value, since the coroutine can still be running after the spawning
// statement has destroyed its temporaries; endpoint and answers are references and must outlive
// it. The result is dropped, so an answer that reports a timeout counts like a successful one.
asio::awaitable<void> post_counted(const vm::McpEndpoint& endpoint, std::string body, std::atomic<int>& answers)
{
    (void)co_await vm::handle_mcp(endpoint, std::move(body), "bench-task");
    ++answers;
}

// The seconds each of 20 Reads took, one after another.
std::vector<double> twenty_reads(vc::EventLoop& loop, const vm::McpEndpoint& endpoint)
{
    std::vector<double> out;
    for (int i = 0; i < 20; ++i) {
        // Built before the clock starts, and the answer is checked after it stops, so neither
        // figure includes this side's JSON work. The ids 1000 to 1019 stay apart from the web
        // calls' 0 to 5.
        const std::string body = tools_call(1000 + i, "Read", json::object{{"path", "a.txt"}});
        const auto t0 = Clock::now();
        const vm::McpAnswer answer =
            vc::run_blocking_on_loop(loop, [&] { return vm::handle_mcp(endpoint, body, "bench-task"); });
        out.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (json::serialize(answer.body).find("1234567") == std::string::npos)
            throw std::runtime_error("Read did not answer the file: " + json::serialize(answer.body));
    }
    return out;
}

// Takes a copy, so the caller's figures keep their order. With an even count it gives the upper of
// the two middle values: for 20 Reads, index 10, the 11th smallest. The vector must not be empty.
double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0 and is raised to 1, so at least one round runs and the
    // medians below have a value.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    ::setenv("VYN_ALLOW_LOCAL_FETCH", "1", 1);
    const fs::path dir = fs::temp_directory_path() / ("plimo-web-lane-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first Read.
    std::ofstream(dir / "a.txt") << "1234567";
    vm::register_task_workspace("bench-task", dir);

    vc::EventLoop loop;
    loop.start();
    {
        // Declared before the endpoint that points to it, so it is destroyed after it. The whole
        // block ends while the loop still runs.
        vc::WorkerPool pool(4); // the backend's pool size
        vm::McpEndpoint endpoint{.pool = &pool};
        DripServer drip;
        const std::string url = "http://127.0.0.1:" + std::to_string(drip.port()) + "/slow";
        bench_timing::print_machine_load(" before");
        std::vector<double> idle_medians, busy_medians, idle_worst, busy_worst;
        for (int round = 0; round < rounds; ++round) {
            // Measured before the web calls of this round are spawned.
            const std::vector<double> idle = twenty_reads(loop, endpoint);

            drip.start();
            std::atomic<int> answers{0};
            for (int i = 0; i < 6; ++i) {
                json::object args{{"url", url}, {"timeout_seconds", 3}};
                // Calls 1, 3 and 5 are Downloads and need a target file, such as d1.bin; 0, 2 and
                // 4 are WebFetches.
                if (i % 2 == 1)
                    args["path"] = "d" + std::to_string(i) + ".bin";
                loop.spawn(post_counted(endpoint, tools_call(i, i % 2 == 0 ? "WebFetch" : "Download", std::move(args)),
                                        answers),
                           "bench web call");
            }
            // Waits up to 30 seconds for all six to be dripping, so that the Reads do not start
            // beside calls still connecting. If fewer make it, the round goes on and prints the
            // number.
            for (int i = 0; i < 3000 && drip.dripping() < 6; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int dripping = drip.dripping();
            const std::vector<double> busy = twenty_reads(loop, endpoint);
            // Taken before stop(), which lets the remaining calls return and would raise the
            // count. Above zero, some Reads may have run beside fewer than six calls.
            const int answered_meanwhile = answers.load();
            drip.stop();
            // Lets the web calls finish, for up to 60 seconds, so that they do not weigh on the
            // next round's idle Reads.
            for (int i = 0; i < 6000 && answers < 6; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));

            idle_medians.push_back(median_of(idle));
            busy_medians.push_back(median_of(busy));
            idle_worst.push_back(*std::max_element(idle.begin(), idle.end()));
            busy_worst.push_back(*std::max_element(busy.begin(), busy.end()));
            std::printf("round %d: %d web calls dripping (%d answered during the Reads); Read median %.1f us idle, "
                        "%.1f us beside them (%.2fx); slowest %.1f us beside them vs %.1f us idle (%.2fx)\n",
                        round + 1, dripping, answered_meanwhile, idle_medians.back() * 1e6, busy_medians.back() * 1e6,
                        busy_medians.back() / idle_medians.back(), busy_worst.back() * 1e6, idle_worst.back() * 1e6,
                        busy_worst.back() / idle_worst.back());
            std::fflush(stdout);
        }
        const double idle = median_of(idle_medians);
        const double busy = median_of(busy_medians);
        // Each ratio here divides two medians taken over the rounds; it is not the median of the
        // rounds' own ratios.
        std::printf("20 Reads beside 6 slow web calls vs idle, median of %d rounds: %.1f us vs %.1f us (%.2fx); "
                    "slowest Read %.1f us vs %.1f us (%.2fx)\n",
                    rounds, busy * 1e6, idle * 1e6, busy / idle, median_of(busy_worst) * 1e6,
                    median_of(idle_worst) * 1e6, median_of(busy_worst) / median_of(idle_worst));
        bench_timing::print_machine_load(" after");
    }
    vm::unregister_task_workspace("bench-task");
    loop.stop();
    loop.join();
    fs::remove_all(dir);
    return 0;
}
