// Test helper: a fixture that owns a running event loop and runs coroutines
// on it from the test thread.
#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"

namespace quorv_ai_agent_vyn::common::testing {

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
