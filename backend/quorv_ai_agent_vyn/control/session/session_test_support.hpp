// Test access to a chat session: its bootstrap state slot, read and set as
// the hub sets it.
#pragma once

#include <memory>
#include <utility>

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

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

} // namespace quorv_ai_agent_vyn::control
