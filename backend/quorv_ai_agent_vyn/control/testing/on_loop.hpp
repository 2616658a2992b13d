// Test helper: runs work on a fixture's event loop from the test thread and
// waits for its result. A fixture that owns its loop derives from
// RunsOnLoop<Fixture> and keeps its `loop` member where its members' order
// wants it.
#pragma once

#include <utility>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// Runs `fn` (which may return an awaitable) on `loop` and returns its
/// result to the test thread.
template <class F>
auto on_loop(common::EventLoop& loop, F fn)
{
    return common::run_blocking_on_loop(loop, std::move(fn));
}

/// Gives a fixture with a `loop` member its on_loop(fn).
template <class Fixture>
struct RunsOnLoop {
    template <class F>
    auto on_loop(F fn)
    {
        return testing::on_loop(static_cast<Fixture&>(*this).loop, std::move(fn));
    }
};

} // namespace quorv_ai_agent_vyn::control::testing
