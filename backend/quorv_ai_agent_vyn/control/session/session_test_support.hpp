// Test access to a chat session: its bootstrap state slot, read and set as
// the hub sets it, its run state, and the view its components have of it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state_test_support.hpp"

namespace quorv_ai_agent_vyn::control {

/// The session as its components see it: its locks, its bound chat, the
/// router clients and the operations it starts for them.
inline SessionContext& context_of(ChatController& c) noexcept { return c; }

/// `slot = state` replaces the session's state; `slot->`, `*slot` and
/// `if (slot)` read it.
struct StateSlot {
    ChatController& c;

    StateSlot& operator=(std::shared_ptr<BootstrapState> state)
    {
        c.set_state(std::move(state));
        return *this;
    }
    BootstrapState* operator->() const noexcept { return c.state().get(); }
    BootstrapState& operator*() const noexcept { return *c.state(); }
    explicit operator bool() const noexcept { return c.state() != nullptr; }
    operator std::shared_ptr<BootstrapState>() const { return c.state(); }
    [[nodiscard]] BootstrapState* get() const noexcept { return c.state().get(); }
    void reset() { c.set_state(nullptr); }
};

/// The run state and the bootstrap state of a session as the session tests
/// read and set them; each suite's helper struct builds on it, and is made
/// from the session as `Helper{*session}` or `optional.emplace(*session)`.
struct SessionProbe {
    SessionProbe(ChatController& session) noexcept : c(session) {}

    ChatController& c;

    StateSlot state() { return {c}; }
    RunState& run() { return c.run_state(); }
    bool busy() const { return c.run_state().busy(); }
    const std::string& active_run_id() const { return c.run_state().active_run(); }
    const std::string& bubble_run_id() const { return c.run_state().bubble_run(); }
    const std::string& awaiting_run_task_id() const { return c.run_state().awaited_chat(); }
    /// Ends the session's hold on a run as `why` does, through the one place
    /// runs end (TaskIdle: not busy and no active run; Stopped: nothing
    /// awaited either; ChatLeft: every run field cleared).
    void end_run(RunEndReason why, const std::string& run = {}) { c.live().end_run(why, run); }
};

} // namespace quorv_ai_agent_vyn::control
