// Test helper: waits on the test thread, bounded, for a condition that
// another thread makes true.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace quorv_ai_agent_vyn::control::testing {

/// Polls `pred` every 10 ms until it holds or `limit` has passed; true once it held.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

/// eventually() with the 30 s that a session's road through the stand-in
/// router may take (a few of its rounds, on a busy machine).
template <class F>
bool eventually_through_router(F pred)
{
    return eventually(std::move(pred), std::chrono::seconds(30));
}

} // namespace quorv_ai_agent_vyn::control::testing
