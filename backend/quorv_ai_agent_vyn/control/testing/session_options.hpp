// Test helper: the options of a chat session that must not reach a router,
// on a fixture's own root, loop and workers.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

namespace quorv_ai_agent_vyn::control::testing {

/// The router address of a session that must not reach one: nothing
/// listens on port 9.
inline constexpr const char* NO_ROUTER = "http://127.0.0.1:9";

/// A session's options without a router: on `root`, `loop` and `pool`,
/// with `clock` (nullptr: the session keeps its own real clock) and no
/// store (the session opens its own on first use).
inline ChatControllerOptions offline_options(common::EventLoop& loop, common::WorkerPool& pool,
                                             std::optional<std::filesystem::path> root, common::Clock* clock)
{
    ChatControllerOptions o;
    o.router_url = NO_ROUTER;
    o.root = std::move(root);
    o.executor = loop.executor();
    o.pool = &pool;
    o.clock = clock;
    return o;
}

} // namespace quorv_ai_agent_vyn::control::testing
