// Test helpers: a fixture that owns a running event loop and runs coroutines
// on it from the test thread, and a coroutine that lets the loop's queued
// handlers run.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"

namespace quorv_ai_agent_vyn::common::testing {

/// Lets every handler queued so far on the loop run first.
inline boost::asio::awaitable<void> yield()
{
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

struct LoopTest : ::testing::Test, RunsOnLoop<LoopTest> {
    EventLoop loop;

    void SetUp() override { loop.start(); }

    /// Waits (bounded: 400 looks 25 ms apart) for `done`, which runs on the
    /// loop, to hold.
    template <class F>
    bool eventually(F done)
    {
        for (int i = 0; i < 400; ++i) {
            if (on_loop([&]() -> boost::asio::awaitable<bool> { co_return done(); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

} // namespace quorv_ai_agent_vyn::common::testing
