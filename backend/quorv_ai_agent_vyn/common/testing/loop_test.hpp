// Test helpers: a fixture that owns a running event loop and runs coroutines
// on it from the test thread, and a coroutine that lets the loop's queued
// handlers run.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"

namespace quorv_ai_agent_vyn::common::testing {

/// Lets every handler queued so far on the loop run first.
inline boost::asio::awaitable<void> yield()
{
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

struct LoopTest : ::testing::Test {
    EventLoop loop;

    void SetUp() override { loop.start(); }

    /// Runs `fn` (which may return an awaitable) on the loop and returns its
    /// result to the test thread.
    template <class F>
    auto on_loop(F fn)
    {
        return run_blocking_on_loop(loop, std::move(fn));
    }
};

} // namespace quorv_ai_agent_vyn::common::testing
