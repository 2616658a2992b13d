// Test helper: runs work on a fixture's event loop from the test thread and
// waits for its result. A fixture that owns its loop derives from
// RunsOnLoop<Fixture> and keeps its loop where its members' order wants it:
// a `loop` member, or a `loop()` that returns it.
#pragma once

#include <utility>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"

namespace quorv_ai_agent_vyn::common::testing {

/// Runs `fn` (which may return an awaitable) on `loop` and returns its
/// result to the test thread.
template <class F>
auto on_loop(EventLoop& loop, F fn)
{
    return run_blocking_on_loop(loop, std::move(fn));
}

/// Gives a fixture with a `loop` member (or a `loop()`) its on_loop(fn).
template <class Fixture>
struct RunsOnLoop {
    template <class F>
    auto on_loop(F fn)
    {
        auto& self = static_cast<Fixture&>(*this);
        if constexpr (requires { self.loop(); })
            return testing::on_loop(self.loop(), std::move(fn));
        else
            return testing::on_loop(self.loop, std::move(fn));
    }
};

} // namespace quorv_ai_agent_vyn::common::testing
