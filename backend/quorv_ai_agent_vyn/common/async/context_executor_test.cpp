/*
 * Checks that a coroutine's context follows its executor through suspensions, child coroutines,
 * thread hops and stream I/O, and that none of it stays behind on a thread. The small tests read
 * `call_id` at chosen moments and compare what was seen with the binding in force there. The
 * stress test starts concurrent calls on the loop and the pool; they share one `Calls` record,
 * which counts checks and collects mismatches until a latch reports that the calls have ended. The
 * last test sends HTTP requests over loopback between coroutines on the loop's executor, where a
 * wrong or late answer shows up as a failure line.
 */
#include "quorv_ai_agent_vyn/common/async/context_executor.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vc::testing::yield;

namespace {

vc::ContextVar<std::string> call_id("call_id");
vc::ContextVar<int> nesting("nesting");

using LoopBound = vc::ContextExecutor<asio::any_io_executor>;

std::string show(const std::optional<std::string>& v)
{
    return v ? *v : "<none>";
}

// The executor beneath a bound one: handlers posted there run with whatever
// context the thread has of its own.
asio::any_io_executor raw(const asio::any_io_executor& ex)
{
    // `ex` must hold a LoopBound: target() gives null for an executor of another type, and the
    // result is dereferenced at once.
    return ex.target<LoopBound>()->get_inner_executor();
}

struct ContextExecutorTest : testing::Test {
    vc::EventLoop loop;
    vc::WorkerPool pool{4};

    void SetUp() override { loop.start(); }
};

} // namespace

TEST(ContextExecutor, ConvertsToAnyIoExecutorAndRebindsWithoutStacking)
{
    asio::io_context io;
    asio::any_io_executor plain = io.get_executor();
    auto a = call_id.with("a");
    auto b = call_id.with("b");

    asio::any_io_executor bound = vc::bind_context(plain, a);
    ASSERT_NE(bound.target<LoopBound>(), nullptr);
    EXPECT_EQ(bound.target<LoopBound>()->snapshot(), a);
    asio::any_io_executor rebound = vc::bind_context(bound, b);
    EXPECT_EQ(rebound.target<LoopBound>()->snapshot(), b);
    EXPECT_EQ(rebound.target<LoopBound>()->get_inner_executor(), plain);
    // Equality takes in both the inner executor and the snapshot, so two separate binds of `plain`
    // to `a` compare equal while a different snapshot makes them differ.
    EXPECT_EQ(bound, vc::bind_context(plain, a));
    EXPECT_NE(bound, rebound);

    std::vector<std::string> seen;
    // The unbound handler is posted between the two bound ones and run() executes them in order on
    // this thread, so a "b" left installed by the first would show up in the second.
    asio::post(rebound, [&] { seen.push_back(show(call_id.get())); });
    asio::post(plain, [&] { seen.push_back(show(call_id.get())); });
    asio::post(bound, [&] { seen.push_back(show(call_id.get())); });
    io.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "<none>", "a"}));
    EXPECT_EQ(call_id.get(), std::nullopt);
}

namespace {

// Reads the variable only after the wait, so the result shows the context of the resumption and
// not merely that of the start.
asio::awaitable<void> record_after(vc::AsyncEvent& go, std::string& out)
{
    co_await go.wait();
    out = show(call_id.get());
}

asio::awaitable<std::string> current_call_id()
{
    co_await yield();
    co_return show(call_id.get());
}

// Sets the event while the caller's "b" binding is current, then yields five times to give the
// waiting children turns to resume and write their results before the parent goes on.
asio::awaitable<void> release_and_settle(vc::AsyncEvent& go)
{
    go.set();
    for (int i = 0; i < 5; ++i)
        co_await yield();
}

} // namespace

TEST_F(ContextExecutorTest, ChildrenStartWithTheContextOfTheirStart)
{
    auto seen = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::vector<std::string>> {
        vc::AsyncEvent go;
        // One slot per way of starting work: 0 and 1 are children on the bound executor, 2 a child
        // on the loop's own, 3 a posted function, 4 a task with its own binding, 5 the parent
        // afterwards.
        std::vector<std::string> seen(6);
        // The lambda has to stay a named local: its coroutine reaches the captures through the
        // lambda object, which must live until the coroutine ends.
        auto body = [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            vc::spawn(ex, record_after(go, seen[0]), "spawned child");
            asio::co_spawn(ex, record_after(go, seen[1]), asio::detached);
            // The loop's own executor carries the empty context.
            asio::co_spawn(loop.executor(), record_after(go, seen[2]), asio::detached);
            // The function runs in a later loop turn but takes the context current at this call,
            // hence "a".
            loop.post([&] { seen[3] = show(call_id.get()); });
            // Later changes in the parent's chain do not reach the children.
            co_await vc::with_context_value(call_id, "b", release_and_settle(go));
            // A value-returning task under a binding; the parent is unchanged.
            seen[4] = co_await vc::with_context_value(call_id, "c", current_call_id());
            seen[5] = show(call_id.get());
        };
        co_await vc::with_context_value(call_id, "a", body());
        co_return seen;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "<none>", "a", "c", "a"}));
}

// A scope set by hand changes only the thread's context, not the executor's snapshot. When yield()
// suspends, the handler ends and the thread's earlier context returns; the resumption installs "a"
// again. So "x" is gone inside the block already, and the scope's end finds a context it did not
// install and logs an error.
TEST_F(ContextExecutorTest, ScopeHeldAcrossASuspensionIsLostAndReported)
{
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    vc::set_log_sink_for_test(sink);
    auto [during, after] = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
        std::string during;
        std::string after;
        auto body = [&]() -> asio::awaitable<void> {
            {
                auto wrong = call_id.set("x"); // a coroutine uses with_context_value
                co_await yield();
                during = show(call_id.get());
            }
            after = show(call_id.get());
        };
        co_await vc::with_context_value(call_id, "a", body());
        co_return std::pair{during, after};
    });
    // The log sink is shared by the process, so it is replaced before the assertions, where a
    // failing ASSERT_EQ would leave the test early.
    vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    EXPECT_EQ(during, "a");
    EXPECT_EQ(after, "a");
    auto lines = sink->last_formatted();
    // An assertion that ends the test, since the next line indexes the first entry.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR quorv_ai_agent_vyn.common.call_context context scope ended"), std::string::npos);
}

TEST(ContextExecutorReplace, ReplacedContextLastsUntilItsHandlerEnds)
{
    // A job that replaces its context keeps the value to its end; the next
    // handler on the same thread, run on the raw executor with the thread's
    // own context, does not see it, nor does the starter.
    vc::WorkerPool single(1);
    std::promise<std::string> in_job;
    std::promise<std::string> next_handler;
    // This value serves twice: current_context() hands it to the job as its starting context, and
    // the last check expects it unchanged on this thread.
    auto scope = call_id.set("a");
    asio::post(vc::bind_context(single.executor(), vc::current_context()), [&] {
        vc::replace_current_context(call_id.with("replaced"));
        in_job.set_value(show(call_id.get()));
    });
    // Posting to the raw executor installs no snapshot, so the handler would see whatever the job
    // had left on the single worker thread.
    asio::post(raw(single.executor()), [&] { next_handler.set_value(show(call_id.get())); });
    EXPECT_EQ(in_job.get_future().get(), "replaced");
    EXPECT_EQ(next_handler.get_future().get(), "<none>");
    EXPECT_EQ(show(call_id.get()), "a");
}

// ---------------------------------------------------------------------------
// 64 concurrent calls, half on the loop and half on the pool, each bound to
// its own value, suspending in every way the system does.

namespace {

constexpr int CALLS = 64;
constexpr int ROUNDS = 4;

// Shared by reference among all calls, on the loop thread and the workers at once: the count is
// atomic and the list is guarded by the mutex.
struct Calls {
    vc::EventLoop& loop;
    vc::WorkerPool& pool;
    std::atomic<int> checks{0};
    std::mutex mutex;
    std::vector<std::string> failures;

    // Compares the current `call_id` with `want`, where nullopt means unset. A mismatch is
    // recorded and the call goes on, so one run gathers every wrong value.
    void expect(const char* where, const std::optional<std::string>& want)
    {
        ++checks;
        auto got = call_id.get();
        if (got != want) {
            std::lock_guard lock(mutex);
            failures.push_back(std::string(where) + ": want " + show(want) + ", got " + show(got));
        }
    }
};

// Each level awaits the next directly, with no new executor, so all share one context. Called with
// depth 2 it runs three levels and makes six checks. `me` is taken by value to stay valid across
// the suspensions.
asio::awaitable<std::string> nested(Calls& calls, std::string me, int depth)
{
    calls.expect("nested", me);
    co_await vc::sleep_for(50us);
    calls.expect("nested after timer", me);
    if (depth > 0)
        co_await nested(calls, me, depth - 1);
    co_return show(call_id.get());
}

// Runs under an inner binding of call_id; the sync scope of `nesting` must
// be gone again before the next suspension.
asio::awaitable<void> inner_scope(Calls& calls, std::string inner)
{
    calls.expect("inner", inner);
    {
        // A scope set with set() belongs to the thread, so this block closes before the first
        // co_await.
        auto level = nesting.set(2);
        // A `want` that no call carries makes expect() record a failure; the other checks with a
        // bracketed text work the same way.
        if (nesting.get() != 2)
            calls.expect("nesting set", "<nesting lost>");
    }
    co_await yield();
    calls.expect("inner after post", inner);
    co_await vc::sleep_for(100us);
    calls.expect("inner after timer", inner);
    if (nesting.get())
        calls.expect("nesting restored", "<nesting leaked>");
}

asio::awaitable<void> checked_sleep(Calls& calls, std::string me)
{
    co_await vc::sleep_for(20us);
    calls.expect("timeout branch", me);
}

asio::awaitable<void> on_loop_check(Calls& calls, std::string me)
{
    if (!calls.loop.running_in_loop())
        calls.expect("hop to loop", "<not on the loop>");
    calls.expect("on loop", me);
    co_await yield();
    calls.expect("on loop after post", me);
}

// An ordinary function that stays on one worker thread from start to end, which is why it may use
// a set() scope where a coroutine may not.
std::optional<std::string> check_on_worker(Calls& calls, const std::string& me)
{
    calls.expect("on worker", me);
    {
        auto deeper = call_id.set(me + "/worker");
        calls.expect("worker scope", me + "/worker");
    }
    calls.expect("worker after scope", me);
    // Returns the value seen after the scope closed, for the caller to compare with its own once
    // it has resumed.
    return call_id.get();
}

asio::awaitable<void> call_body(Calls& calls, std::string me, bool on_loop, int i)
{
    for (int round = 0; round < ROUNDS; ++round) {
        calls.expect("round start", me);
        // Waits of 0, 100 or 200 microseconds vary by call and round, so the calls interleave:
        // call 1 in round 1 waits 200, call 2 in round 1 waits 0.
        co_await vc::sleep_for(((i + round) % 3) * 100us);
        calls.expect("after timer", me);
        co_await yield();
        calls.expect("after post", me);
        auto from_nested = co_await nested(calls, me, 2);
        calls.expect("after nested", from_nested);
        auto on_worker = [&calls, me] { return check_on_worker(calls, me); };
        auto from_worker = co_await vc::run_on_pool(calls.pool, std::move(on_worker));
        calls.expect("worker saw", from_worker);
        calls.expect("after worker", me);
        if (!on_loop) {
            // The loop's executor carries the empty context, so the hop has to bind the current
            // one explicitly; otherwise on_loop_check would find `call_id` unset.
            co_await asio::co_spawn(vc::bind_context(calls.loop.executor(), vc::current_context()),
                                    on_loop_check(calls, me), asio::use_awaitable);
            calls.expect("back from loop", me);
        }
        co_await vc::with_context_value(call_id, me + "/inner", inner_scope(calls, me + "/inner"));
        calls.expect("after inner scope", me);
        // Runs the same sleep twice, first as a child on the current executor, then under a
        // timeout whose 10 s leave the 20 microsecond sleep ample time to finish first.
        co_await asio::co_spawn(co_await asio::this_coro::executor, checked_sleep(calls, me), asio::use_awaitable);
        co_await vc::with_timeout(checked_sleep(calls, me), 10s);
        calls.expect("round end", me);
    }
}

// One call as a dispatcher runs it: empty context before and after, the
// call's value inside.
asio::awaitable<void> dispatch(Calls& calls, std::string me, bool on_loop, int i)
{
    calls.expect("before call", std::nullopt);
    // Even calls bind through with_context_value and odd ones bind the executor themselves; both
    // must give the body the same context and leave this coroutine's own one empty.
    if (i % 2 == 0) {
        co_await vc::with_context_value(call_id, me, call_body(calls, me, on_loop, i));
    } else {
        co_await asio::co_spawn(vc::bind_context(co_await asio::this_coro::executor, call_id.with(me)),
                                call_body(calls, me, on_loop, i), asio::use_awaitable);
    }
    calls.expect("after call", std::nullopt);
}

// What a thread sees outside of any bound handler.
std::vector<vc::ContextSnapshot> raw_thread_contexts(vc::EventLoop& loop, vc::WorkerPool& pool)
{
    // Slot 0 is for the loop thread and the rest for the workers, so a pool of 4 gives five
    // entries.
    std::vector<vc::ContextSnapshot> seen(1 + pool.size());
    std::latch loop_done(1);
    asio::post(raw(loop.executor()), [&] {
        seen[0] = vc::current_context();
        loop_done.count_down();
    });
    // Each job waits for all the others, so every worker thread runs one.
    std::latch all_arrived(pool.size());
    for (std::size_t t = 0; t < pool.size(); ++t) {
        asio::post(raw(pool.executor()), [&, t] {
            seen[1 + t] = vc::current_context();
            // Holds each worker until all have arrived. It needs every pool thread free, so the
            // calls must have finished first: one thread kept busy elsewhere would leave the
            // others waiting.
            all_arrived.arrive_and_wait();
        });
    }
    // The jobs write to `seen` and the latches by reference, so both waits come before the return.
    // The pool is joined here and takes no further work in this test.
    loop_done.wait();
    pool.join();
    return seen;
}

} // namespace

TEST_F(ContextExecutorTest, ConcurrentCallsEachSeeOnlyTheirOwnValue)
{
    Calls calls{loop, pool};
    std::latch finished(CALLS);
    std::atomic<int> errors{0};
    for (int i = 0; i < CALLS; ++i) {
        // Calls 0 to 31 run on the loop, 32 to 63 on the pool.
        bool on_loop = i < CALLS / 2;
        auto ex = on_loop ? loop.executor() : pool.executor();
        asio::co_spawn(ex, dispatch(calls, "call-" + std::to_string(i), on_loop, i),
                       [&](std::exception_ptr e) {
                           if (e)
                               ++errors;
                           // Counted down on failure too, or the wait below would not end. That
                           // wait also keeps the locals captured by reference alive while calls
                           // still run.
                           finished.count_down();
                       });
    }
    finished.wait();

    EXPECT_EQ(errors.load(), 0);
    {
        std::lock_guard lock(calls.mutex);
        // The message is built only when the expectation fails, so an empty list is not indexed.
        EXPECT_TRUE(calls.failures.empty()) << calls.failures.size() << " wrong values, first: " << calls.failures[0];
    }
    // Every check point of every round ran.
    EXPECT_GE(calls.checks.load(), CALLS * ROUNDS * 20);
    for (const auto& context : raw_thread_contexts(loop, pool))
        EXPECT_EQ(context, nullptr);
    EXPECT_EQ(call_id.get(), std::nullopt);
}

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int CONNECTIONS = 100;
constexpr int REQUESTS_PER_CONNECTION = 5;

// Answers each request with its target, as long as the client keeps the
// connection open.
asio::awaitable<void> echo_target_session(tcp::socket socket)
{
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, because a read may take in bytes that belong to the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // The deadline covers the operations started after it and is not renewed by itself, so it
        // is set again before each read and write.
        stream.expires_after(30s);
        auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        http::response<http::string_body> response(http::status::ok, request.version());
        response.body() = std::string(request.target());
        // Sets the content length, by which the client knows where the body ends while the
        // connection stays open.
        response.prepare_payload();
        stream.expires_after(30s);
        auto [wec, wn] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (wec)
            co_return;
    }
}

// Accepts a fixed number of connections and then ends by itself. Each session is started through
// `sessions`, which belongs to the caller.
asio::awaitable<void> accept_sessions(tcp::acceptor& acceptor, vc::CancellationScope& sessions)
{
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < CONNECTIONS; ++i) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        sessions.spawn(ex, echo_target_session(std::move(socket)), "echo session");
    }
}

// Round trips over streams whose sockets and timers are built on the loop's
// executor; returns what went wrong, one line per failed exchange.
asio::awaitable<std::vector<std::string>> round_trips(vc::EventLoop& loop)
{
    std::vector<std::string> failures;
    // Port 0 lets the system pick a free port; clients read it back through local_endpoint().
    tcp::acceptor acceptor(loop.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    vc::CancellationScope sessions;
    vc::spawn(loop.executor(), accept_sessions(acceptor, sessions), "accept loop");
    for (int c = 0; c < CONNECTIONS; ++c) {
        beast::tcp_stream stream(loop.executor());
        stream.expires_after(30s);
        auto [cec] = co_await stream.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
        if (cec) {
            failures.push_back("connect " + std::to_string(c) + ": " + cec.message());
            continue;
        }
        beast::flat_buffer buffer;
        for (int r = 0; r < REQUESTS_PER_CONNECTION; ++r) {
            // Every exchange has a target of its own, such as "/3/0" for the first request on
            // connection 3, so an answer meant for another request is a mismatch.
            std::string target = "/" + std::to_string(c) + "/" + std::to_string(r);
            http::request<http::empty_body> request(http::verb::get, target, 11);
            request.set(http::field::host, "127.0.0.1");
            stream.expires_after(30s);
            auto [wec, wn] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
            http::response<http::string_body> response;
            auto [rec, rn] = co_await http::async_read(stream, buffer, response, asio::as_tuple(asio::use_awaitable));
            // The read is tried even after a failed write, and this one test covers both errors as
            // well as a wrong body.
            if (wec || rec || response.body() != target) {
                failures.push_back(target + ": write " + wec.message() + ", read " + rec.message() + ", body '" +
                                   response.body() + "'");
                // The stream may be out of step after a failure, so the remaining requests on this
                // connection are skipped.
                break;
            }
        }
        beast::error_code ignored;
        // Ends the session at the other side, whose pending read then fails and returns; an error
        // here does not count as a failed exchange.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    co_return failures;
}

} // namespace

TEST_F(ContextExecutorTest, StreamsWithTimeoutsOnTheLoopExecutorCompleteEveryExchange)
{
    auto failures = vc::run_blocking_on_loop(loop, [&] { return round_trips(loop); });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed exchanges, first: " << failures.front();
}
