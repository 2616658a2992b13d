#include "quorv_ai_agent_vyn/common/async/clock.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

using ClockTest = vc::testing::LoopTest;

TEST_F(ClockTest, ScaledSleepPassesClockTimeInAFractionOfRealTime)
{
    vc::ScaledClock clock(1000.0);
    const auto real_start = std::chrono::steady_clock::now();
    const auto clock_start = clock.monotonic_now();
    const double wall_start = clock.wall_seconds();
    on_loop([&]() -> asio::awaitable<void> { co_await clock.sleep_for(60s); });
    // At least the clock time asked for has passed on both clocks; the real
    // time is far below the minute (a generous bound, not a timing test).
    EXPECT_GE(clock.monotonic_now() - clock_start, 60s);
    EXPECT_GE(clock.wall_seconds() - wall_start, 60.0);
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 30s);
}

TEST_F(ClockTest, AdvanceWakesASleeperWhoseEndItPasses)
{
    vc::ScaledClock clock(1.0);
    const auto start = clock.monotonic_now();
    std::atomic<bool> woke{false};
    loop.spawn(
        [](vc::ScaledClock& c, std::atomic<bool>& flag) -> asio::awaitable<void> {
            co_await c.sleep_for(1h);
            flag = true;
        }(clock, woke),
        "sleeper");
    // Bounded: the sleeper registers within a few loop turns.
    for (int i = 0; i < 200 && !woke; ++i) {
        clock.advance(10min);
        on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(1ms); });
    }
    EXPECT_TRUE(woke);
    EXPECT_GE(clock.monotonic_now() - start, 1h);
}

TEST_F(ClockTest, SleepIsCancellable)
{
    vc::ScaledClock scaled(1.0);
    for (vc::Clock* clock : {static_cast<vc::Clock*>(&scaled), &vc::system_clock()}) {
        bool timer_won = on_loop([clock]() -> asio::awaitable<bool> {
            auto result = co_await (clock->sleep_for(1h) || vc::sleep_for(5ms));
            co_return result.index() == 1;
        });
        EXPECT_TRUE(timer_won);
    }
}

TEST(ScaledClockShutdown, ASleeperDestroyedWithItsLoopLeavesTheClock)
{
    // The clock outlives the loop, as a test's clock does: the sleeper's
    // timer goes with the loop's context rather than stay in the clock, where
    // advance() would reach for it.
    vc::ScaledClock clock(1.0);
    {
        vc::EventLoop loop;
        loop.start();
        loop.spawn([](vc::ScaledClock& c) -> asio::awaitable<void> { co_await c.sleep_for(1h); }(clock), "sleeper");
        // Bounded: the sleeper registers within a few loop turns.
        for (int i = 0; i < 200 && clock.sleeping() == 0; ++i)
            vc::run_blocking_on_loop(loop, [] {});
        EXPECT_EQ(clock.sleeping(), 1u);
    }
    EXPECT_EQ(clock.sleeping(), 0u);
    clock.advance(2h);
}

TEST(Clock, SystemClockReadsTheRealClocks)
{
    vc::Clock& clock = vc::system_clock();
    const double wall = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(clock.wall_seconds(), wall, 5.0);
    const auto read = clock.monotonic_now();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(read, after);
}

} // namespace
