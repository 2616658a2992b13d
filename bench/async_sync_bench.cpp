// The loop's coroutine synchronisation (common/async/async_sync) on the event loop,
// against a baseline measured in the same run: the coroutine resuming
// itself through a bare post, as many times as the figure's waits resume.
// 1. queue ping-pong: two coroutines hand an item to and fro through two
//    queues (each hand-over one suspended get);
// 2. mutex hand-over: two coroutines take turns on one mutex, each lock
//    waiting for the other's unlock;
// 3. event fan-out: 64 waiters on one event set per round, and a collector
//    of their answers;
// 4. a fresh event per wait: the first wait of a new event each time, as a
//    call's own event is.
// Prints each figure, in CPU time per resumption, beside the baseline and the
// ratio.
//
// Usage: vyn_async_sync_bench [rounds]   (default 200000)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace {

namespace asio = boost::asio;
namespace vc = quorv_ai_agent_vyn::common;

constexpr int RUNS = 7;
constexpr int FAN_OUT = 64;

asio::awaitable<void> yield_n(long n)
{
    auto ex = co_await asio::this_coro::executor;
    for (long i = 0; i < n; ++i)
        co_await asio::post(ex, asio::use_awaitable);
}

asio::awaitable<void> echo(vc::AsyncQueue<long>& in, vc::AsyncQueue<long>& out, long n)
{
    for (long i = 0; i < n; ++i) {
        long item = co_await in.get();
        out.put_nowait(item);
    }
}

asio::awaitable<void> ping_pong(long n)
{
    vc::AsyncQueue<long> there;
    vc::AsyncQueue<long> back;
    auto ex = co_await asio::this_coro::executor;
    vc::spawn(ex, echo(there, back, n), "echo");
    for (long i = 0; i < n; ++i) {
        there.put_nowait(i);
        (void)co_await back.get();
    }
}

asio::awaitable<void> take_turns(vc::AsyncMutex& mutex, long n, int& left, vc::AsyncEvent& done)
{
    auto ex = co_await asio::this_coro::executor;
    for (long i = 0; i < n; ++i) {
        auto guard = co_await mutex.lock();
        // Holding the mutex across a resumption: the other side's lock
        // waits for this unlock.
        co_await asio::post(ex, asio::use_awaitable);
    }
    if (--left == 0)
        done.set();
}

asio::awaitable<void> mutex_hand_over(long n)
{
    vc::AsyncMutex mutex;
    vc::AsyncEvent done;
    int left = 2;
    auto ex = co_await asio::this_coro::executor;
    vc::spawn(ex, take_turns(mutex, n, left, done), "a");
    vc::spawn(ex, take_turns(mutex, n, left, done), "b");
    co_await done.wait();
}

// Round i waits on go[i % 2]: cleared once the round is over, it holds the
// waiters of the round after next.
asio::awaitable<void> wait_rounds(vc::AsyncEvent (&go)[2], vc::AsyncQueue<int>& arrived, long rounds)
{
    for (long i = 0; i < rounds; ++i) {
        co_await go[i % 2].wait();
        arrived.put_nowait(0);
    }
}

asio::awaitable<void> fan_out(long rounds)
{
    vc::AsyncEvent go[2];
    vc::AsyncQueue<int> arrived;
    auto ex = co_await asio::this_coro::executor;
    for (int w = 0; w < FAN_OUT; ++w)
        vc::spawn(ex, wait_rounds(go, arrived, rounds), "waiter");
    for (long i = 0; i < rounds; ++i) {
        go[i % 2].set();
        for (int w = 0; w < FAN_OUT; ++w)
            (void)co_await arrived.get();
        go[i % 2].clear();
    }
}

// A spawned coroutine starts at once: the set comes a loop turn later, once
// the wait has suspended.
asio::awaitable<void> set_later(std::shared_ptr<vc::AsyncEvent> event)
{
    auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
    event->set();
}

asio::awaitable<void> fresh_events(long n)
{
    auto ex = co_await asio::this_coro::executor;
    for (long i = 0; i < n; ++i) {
        auto event = std::make_shared<vc::AsyncEvent>();
        vc::spawn(ex, set_later(event), "setter");
        co_await event->wait();
    }
}

double cpu_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Median CPU seconds of the process while `make(n)` runs to its end on the
// loop. The loop thread does all the work while the caller sleeps on a
// future, so this is the loop's time, without what a busy machine's other
// processes take from it (wall time would count that).
template <class Make>
double timed(vc::EventLoop& loop, Make make, long n)
{
    std::vector<double> times;
    for (int i = 0; i < RUNS; ++i) {
        const double t0 = cpu_seconds();
        vc::run_blocking_on_loop(loop, [&] { return make(n); });
        times.push_back(cpu_seconds() - t0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report(const char* name, double ours, long resumptions, double base, long base_resumptions)
{
    const double per = ours / static_cast<double>(resumptions) * 1e9;
    const double base_per = base / static_cast<double>(base_resumptions) * 1e9;
    std::printf("  %-26s %8.1f ns CPU per resumption   bare post %8.1f ns   ratio %5.2f\n", name, per, base_per,
                per / base_per);
}

} // namespace

int main(int argc, char** argv)
{
    const long n = argc > 1 ? std::atol(argv[1]) : 200000;
    vc::EventLoop loop;
    loop.start();
    const long fan_rounds = n / FAN_OUT;
    const double base = timed(loop, yield_n, 2 * n);
    const double queue = timed(loop, ping_pong, n);
    const double mutex = timed(loop, mutex_hand_over, n);
    const double fan = timed(loop, fan_out, fan_rounds);
    const double fresh = timed(loop, fresh_events, n);
    std::printf("async primitives, %ld rounds, median of %d runs\n", n, RUNS);
    // Resumptions: ping-pong two gets per round; hand-over two locks and two
    // posts per round; fan-out each waiter's wake and, at most, as many of
    // the collector's; a fresh event the setter's start and the wait's wake.
    report("queue ping-pong", queue, 2 * n, base, 2 * n);
    report("mutex hand-over", mutex, 4 * n, base, 2 * n);
    report("event fan-out (64)", fan, 2 * FAN_OUT * fan_rounds, base, 2 * n);
    report("fresh event per wait", fresh, 2 * n, base, 2 * n);
    loop.stop();
    loop.join();
    return 0;
}
