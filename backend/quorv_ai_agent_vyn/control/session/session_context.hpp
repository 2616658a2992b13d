// What a component of the chat session may ask of the session that owns it:
// the tabs, the store, the worker pool, the clock, the bootstrap state, the
// run state and the router client. The session (ChatController) implements
// it; a component holds it by reference and lives inside the session, so
// the reference never outlives it.
//
// Threads: every member is for the session's event loop, but store(), which
// worker threads call too.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/background_task.hpp"
#include "quorv_ai_agent_vyn/common/clock.hpp"
#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/session/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

class SessionContext {
public:
    /// Hands `msg` to every tab of the session; a message that names no
    /// chat gets `task_id`, else the active chat. Only cancellation leaves.
    virtual boost::asio::awaitable<void> emit(boost::json::object& msg, std::string task_id) = 0;
    /// The store every disk access of the session goes through.
    [[nodiscard]] virtual MetaStorePtr store() = 0;
    [[nodiscard]] virtual common::WorkerPool& pool() noexcept = 0;
    [[nodiscard]] virtual common::Clock& clock() noexcept = 0;
    /// The session's bootstrap state; null before a start or after a failed one.
    [[nodiscard]] virtual const std::shared_ptr<BootstrapState>& state() const noexcept = 0;
    [[nodiscard]] virtual const RunState& run() const noexcept = 0;
    /// Signed out: the router is not asked.
    [[nodiscard]] virtual bool is_local_mode() const noexcept = 0;
    /// The router client of the signed-in user; throws when there is none.
    [[nodiscard]] virtual std::shared_ptr<AgentClient> agent_required() const = 0;
    /// The session belongs to a signed-in user's shared tunnel.
    [[nodiscard]] virtual bool has_shared_tunnel() const noexcept = 0;
    /// Starts `task` in the background with the session kept alive until it
    /// ends.
    virtual common::TaskPtr start_task(boost::asio::awaitable<void> task, std::string_view name) = 0;

protected:
    ~SessionContext() = default;
};

} // namespace quorv_ai_agent_vyn::control
