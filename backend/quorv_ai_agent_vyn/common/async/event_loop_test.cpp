#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quorv_ai_agent_vyn/common/async/call_context.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

struct EventLoopTest : testing::Test {
    vc::EventLoop loop;
    vc::WorkerPool pool{3};

    void SetUp() override { loop.start(); }

    // Lets the loop turn until `done` holds (bounded: about two seconds).
    template <class Pred>
    bool turn_until(Pred done)
    {
        for (int i = 0; i < 2000 && !done(); ++i)
            vc::run_blocking_on_loop(loop, []() -> asio::awaitable<void> { co_await vc::sleep_for(1ms); });
        return done();
    }
};

struct LogCapture {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);

    LogCapture()
    {
        vc::set_log_sink_for_test(sink);
        vc::configure_logging();
    }
    ~LogCapture() { vc::set_log_sink_for_test(std::make_shared<spdlog::sinks::stderr_sink_mt>()); }

    std::size_t count(std::string_view needle) const
    {
        auto lines = sink->last_formatted();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(needle) != std::string::npos; });
    }
};

} // namespace

TEST_F(EventLoopTest, RunsHandlersOnItsOwnThreadAndRefusesToWaitForItself)
{
    EXPECT_FALSE(loop.running_in_loop());
    EXPECT_THROW(loop.start(), vc::EventLoopError);

    auto loop_thread = vc::run_blocking_on_loop(loop, [&] {
        EXPECT_TRUE(loop.running_in_loop());
        // Waiting on the loop from the loop would never end.
        EXPECT_THROW(vc::run_blocking_on_loop(loop, [] { return 1; }), vc::EventLoopError);
        EXPECT_THROW(loop.join(), vc::EventLoopError);
        return std::this_thread::get_id();
    });
    EXPECT_NE(loop_thread, std::this_thread::get_id());

    EXPECT_EQ(vc::run_blocking_on_loop(loop, []() -> asio::awaitable<int> { co_return 42; }), 42);
    EXPECT_THROW(vc::run_blocking_on_loop(loop, []() -> int { throw std::out_of_range("x"); }),
                 std::out_of_range);
    EXPECT_THROW(vc::run_blocking_on_loop(
                     loop, []() -> asio::awaitable<void> { throw std::out_of_range("y"); co_return; }),
                 std::out_of_range);
}

TEST_F(EventLoopTest, RunBlockingOnLoopHandsBackEveryShapeAndEndsTheCallableOnTheLoop)
{
    // Each shape of callable: its result moved back (move-only ones too) or
    // a reference to the loop's own object, and the caller's context seen on
    // the loop; the callable is destroyed on the loop thread, by the time
    // the caller has its answer or soon after.
    static const vc::ContextVar<std::string> request("test.request");
    auto scope = request.set("r-17");

    struct Ends {
        explicit Ends(std::atomic<std::thread::id>* at) : at(at) {}
        Ends(Ends&& other) noexcept : at(std::exchange(other.at, nullptr)) {}
        Ends& operator=(Ends&&) = delete;
        ~Ends()
        {
            if (at)
                *at = std::this_thread::get_id();
        }
        std::atomic<std::thread::id>* at;
    };
    const auto loop_thread = vc::run_blocking_on_loop(loop, [] { return std::this_thread::get_id(); });
    std::atomic<std::thread::id> ended;
    const auto ended_on_loop = [&] { return turn_until([&] { return ended.load() == loop_thread; }); };

    auto owned = vc::run_blocking_on_loop(loop, [ends = Ends(&ended)] {
        return std::make_unique<std::string>(request.get().value_or("none"));
    });
    ASSERT_TRUE(owned);
    EXPECT_EQ(*owned, "r-17");
    EXPECT_TRUE(ended_on_loop());

    ended = std::thread::id();
    std::string on_loop_side = "kept";
    std::string& same = vc::run_blocking_on_loop(loop, [&on_loop_side, ends = Ends(&ended)]() -> std::string& {
        return on_loop_side;
    });
    EXPECT_EQ(&same, &on_loop_side);
    EXPECT_TRUE(ended_on_loop());

    ended = std::thread::id();
    auto awaited = vc::run_blocking_on_loop(loop, [ends = Ends(&ended)]() -> asio::awaitable<std::unique_ptr<int>> {
        co_await vc::sleep_for(1ms);
        co_return std::make_unique<int>(request.get() == "r-17" ? 7 : -1);
    });
    ASSERT_TRUE(awaited);
    EXPECT_EQ(*awaited, 7);
    EXPECT_TRUE(ended_on_loop());

    // A throwing callable still ends on the loop, and its exception arrives
    // with its type.
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    ended = std::thread::id();
    EXPECT_THROW(vc::run_blocking_on_loop(loop, [ends = Ends(&ended)] { throw Refused("no"); }), Refused);
    EXPECT_TRUE(ended_on_loop());
    ended = std::thread::id();
    EXPECT_THROW(vc::run_blocking_on_loop(loop, [ends = Ends(&ended)]() -> asio::awaitable<void> {
                     co_await vc::sleep_for(1ms);
                     throw Refused("no");
                 }),
                 Refused);
    EXPECT_TRUE(ended_on_loop());

    // post carries the context too, and runs in the order posted.
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i)
        loop.post([&seen, i] { seen.push_back(std::to_string(i) + request.get().value_or("none")); });
    vc::run_blocking_on_loop(loop, [] {});
    EXPECT_EQ(seen, (std::vector<std::string>{"0r-17", "1r-17", "2r-17"}));
}

TEST_F(EventLoopTest, PostsFromManyThreadsRunInOrderPerThread)
{
    constexpr int threads = 4;
    constexpr int per_thread = 200;
    // Only the loop thread touches `seen`, so it needs no lock.
    std::vector<std::vector<int>> seen(threads);
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                loop.post([&, t, i] { seen[t].push_back(i); });
        });
    }
    for (auto& p : posters)
        p.join();
    vc::run_blocking_on_loop(loop, [] {}); // after every post above
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(per_thread));
        EXPECT_TRUE(std::is_sorted(seen[t].begin(), seen[t].end()));
    }
}

TEST_F(EventLoopTest, StopsAndStartsAgain)
{
    EXPECT_TRUE(loop.running());
    loop.stop();
    EXPECT_FALSE(loop.running()); // a post now would wait for the next start
    loop.join();
    std::atomic<bool> ran{false};
    loop.post([&] { ran = true; }); // queued while stopped
    loop.start();
    EXPECT_TRUE(loop.running());
    vc::run_blocking_on_loop(loop, [] {});
    EXPECT_TRUE(ran);
    EXPECT_FALSE(vc::EventLoop().running()); // never started
}

TEST_F(EventLoopTest, SpawnLogsAnEscapingExceptionOnceAndTheLoopGoesOn)
{
    LogCapture log;
    loop.spawn(
        []() -> asio::awaitable<void> {
            co_await vc::sleep_for(1ms);
            throw std::runtime_error("index /ws/a: disk full");
        }(),
        "indexer");
    loop.spawn([]() -> asio::awaitable<void> { throw 7; co_return; }(), "odd");
    // Cancellation is how owners end tasks: not a failure.
    loop.spawn(
        []() -> asio::awaitable<void> {
            throw boost::system::system_error(asio::error::operation_aborted);
            co_return;
        }(),
        "stopped");
    // A plain callback that throws is logged too, and later work still runs.
    loop.post([] { throw std::runtime_error("callback broke"); });

    EXPECT_TRUE(turn_until([&] { return log.count("name=indexer") > 0 && log.count("callback broke") > 0; }));
    EXPECT_EQ(log.count("ERROR quorv_ai_agent_vyn.common.async background task failed name=indexer "
                        "error=index /ws/a: disk full"),
              1u);
    EXPECT_EQ(log.count("background task failed name=odd error=unknown exception"), 1u);
    EXPECT_EQ(log.count("name=stopped"), 0u);
    EXPECT_EQ(log.count("loop callback failed error=callback broke"), 1u);
    EXPECT_EQ(vc::run_blocking_on_loop(loop, [] { return 5; }), 5);
}

TEST_F(EventLoopTest, RunOnPoolRunsOnAWorkerAndResumesOnTheLoop)
{
    auto [worker, resumed_on_loop, value] =
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::tuple<std::thread::id, bool, std::string>> {
            std::thread::id worker;
            bool on_loop_in_fn = true;
            // Captures by reference are fine: the call is never abandoned.
            std::string value = co_await vc::run_on_pool(pool, [&] {
                worker = std::this_thread::get_id();
                on_loop_in_fn = loop.running_in_loop();
                return std::string("from worker");
            });
            EXPECT_FALSE(on_loop_in_fn);
            co_return std::tuple{worker, loop.running_in_loop(), value};
        });
    EXPECT_NE(worker, std::thread::id());
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_TRUE(resumed_on_loop);
    EXPECT_EQ(value, "from worker");
}

TEST_F(EventLoopTest, RunOnPoolPropagatesExceptionsWithTheirType)
{
    struct Refused : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    auto caught = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<std::string> {
        try {
            co_await vc::run_on_pool(pool, []() -> int { throw Refused("open /x: Permission denied"); });
        } catch (const Refused& e) {
            EXPECT_TRUE(loop.running_in_loop());
            co_return e.what();
        }
        co_return "no exception";
    });
    EXPECT_EQ(caught, "open /x: Permission denied");

    // void functions and many calls at once, each getting its own result.
    auto sum = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<int> {
        std::atomic<int> ran{0};
        co_await vc::run_on_pool(pool, [&] { ++ran; });
        int total = 0;
        for (int i = 0; i < 20; ++i)
            total += co_await vc::run_on_pool(pool, [i] { return i; });
        co_return total + ran;
    });
    EXPECT_EQ(sum, 190 + 1);
}

TEST_F(EventLoopTest, RunOnPoolLetsGoOfTheJobBeforeTheCallerResumes)
{
    // A caller may end, and its loop be destroyed, as soon as it resumes:
    // nothing of the job may still be torn down on the worker after that.
    struct Flags {
        std::atomic<bool> resumed{false};
        // 0: the job was destroyed before the caller resumed, 1: after.
        std::atomic<int> order{-1};
    };
    struct Probe {
        explicit Probe(std::shared_ptr<Flags> f) : flags(std::move(f)) {}
        Probe(const Probe&) = delete;
        Probe& operator=(const Probe&) = delete;
        ~Probe()
        {
            // Gives a caller resumed too early the time to show it.
            std::this_thread::sleep_for(20ms);
            flags->order = flags->resumed ? 1 : 0;
        }
        std::shared_ptr<Flags> flags;
    };
    auto flags = std::make_shared<Flags>();
    // Both roads: a job with a result and one without.
    for (const bool with_result : {true, false}) {
        for (int round = 0; round < 3; ++round) {
            flags->order = -1;
            flags->resumed = false;
            vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
                auto probe = std::make_shared<Probe>(flags);
                if (with_result) {
                    auto job = [probe = std::move(probe)] { return 1; };
                    const int one = co_await vc::run_on_pool(pool, std::move(job));
                    EXPECT_EQ(one, 1);
                } else {
                    auto job = [probe = std::move(probe)] {};
                    co_await vc::run_on_pool(pool, std::move(job));
                }
                flags->resumed = true;
            });
            EXPECT_EQ(flags->order, 0) << "with result " << with_result << " round " << round;
        }
    }
}

TEST_F(EventLoopTest, RunOnPoolNeverAwaitedDropsItsJobUnrun)
{
    // The call only hands the job over once it is awaited; an awaitable
    // dropped before that destroys the job without running it, and nothing
    // reaches the pool.
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(0);
    {
        auto job = [&ran, held] { ++ran; };
        auto with_result = [&ran, held] {
            ++ran;
            return std::string("unused");
        };
        auto pending = vc::run_on_pool(pool, std::move(job));
        auto pending_result = vc::run_on_pool(pool, std::move(with_result));
        EXPECT_EQ(held.use_count(), 3);
    }
    EXPECT_EQ(held.use_count(), 1);
    pool.join();
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(EventLoopTest, RunOnPoolMovesAMoveOnlyResultAndJobThrough)
{
    auto value = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<int> {
        auto owned = std::make_unique<int>(41);
        auto job = [owned = std::move(owned)]() mutable { return std::make_unique<int>(*owned + 1); };
        auto result = co_await vc::run_on_pool(pool, std::move(job));
        co_return *result;
    });
    EXPECT_EQ(value, 42);
}

TEST(WorkerPool, SizeAndJoinWaitsForQueuedWork)
{
    EXPECT_GE(vc::WorkerPool::default_size(), 5u);
    vc::WorkerPool pool(2);
    EXPECT_EQ(pool.size(), 2u);
    std::atomic<int> done{0};
    std::mutex m;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 50; ++i) {
        asio::post(pool.executor(), [&] {
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
            ++done;
        });
    }
    pool.join();
    EXPECT_EQ(done.load(), 50);
    EXPECT_LE(threads.size(), 2u);
}
