/*
 * Checks on a running loop that a background task counts as ended, and releases its waiter, after
 * a normal return, a cancellation or an exception. The coroutines refer to events and flags on
 * each test's stack, so every test waits for its tasks before returning.
 */
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace {

namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using BackgroundTaskTest = common::testing::LoopTest;

asio::awaitable<void> wait_then_reach_end(common::AsyncEvent& event, bool& reached_end)
{
    co_await event.wait();
    // Reached only if the wait returns normally; a cancelled wait throws past it, so the flag
    // tells the two endings apart.
    reached_end = true;
}

asio::awaitable<void> fail()
{
    co_await common::sleep_for(1ms);
    throw std::runtime_error("boom");
}

TEST_F(BackgroundTaskTest, DoneTurnsTrueWithTheLastStatementAndWaitReturnsAfterIt)
{
    common::AsyncEvent release;
    bool reached_end = false;
    auto task = on_loop(
        [&] { return common::BackgroundTask::start(loop.executor(), wait_then_reach_end(release, reached_end), "t"); });
    EXPECT_TRUE(on_loop([&] { return common::is_running(task); }));
    on_loop([&]() -> asio::awaitable<void> {
        // Only posts the waiter's resumption, so the task is still unfinished when the next line
        // starts waiting.
        release.set();
        co_await task->wait();
        EXPECT_TRUE(reached_end);
        EXPECT_TRUE(task->done());
        EXPECT_FALSE(common::is_running(task));
    });
}

TEST_F(BackgroundTaskTest, CancelEndsAWaitingTaskAndAFailureStillEndsIt)
{
    common::AsyncEvent never;
    bool reached_end = false;
    on_loop([&]() -> asio::awaitable<void> {
        auto waiting = common::BackgroundTask::start(loop.executor(), wait_then_reach_end(never, reached_end), "waiting");
        auto failing = common::BackgroundTask::start(loop.executor(), fail(), "failing");
        waiting->cancel();
        co_await waiting->wait();
        // Returns normally although the task threw: the exception is logged where the task ends,
        // not rethrown here.
        co_await failing->wait();
        EXPECT_TRUE(waiting->done());
        EXPECT_TRUE(failing->done());
        EXPECT_FALSE(reached_end);
        waiting->cancel();  // after the end: nothing
    });
}

} // namespace
