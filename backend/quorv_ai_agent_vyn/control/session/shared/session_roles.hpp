// The roles a component of the chat session reaches its session in, one
// small interface each: the tabs it emits to (EmitSink), the store and the
// workspace root with the worker pool their blocking work runs on
// (StoreAccess), the bootstrap state with its router and tunnel clients
// (RouterAccess), and the event loop, the clock, the background tasks and the
// session's guard (SessionTasks). SessionContext combines them with the
// session's own operations; a part that needs one or two roles only takes
// those. The session (ChatController) implements them all; a part holds them
// by reference and lives inside the session, so they never outlive it.
//
// Threads: every member is for the session's event loop, but store(), which
// worker threads call too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

namespace quorv_ai_agent_vyn::control {

class EmitSink {
public:
    /// Hands `msg` to every tab of the session. With a state, a message
    /// without a "task_id" key gets the first non-empty of `task_id`, the
    /// active chat, "" (the caller's object is changed). The sinks registered
    /// at the start get it one after another; a sink's failure is logged and
    /// the next sink still gets it. Only cancellation leaves.
    virtual boost::asio::awaitable<void> emit(boost::json::object& msg, std::string task_id) = 0;
    /// The same with no chat of the caller's: the active chat's.
    virtual boost::asio::awaitable<void> emit(boost::json::object& msg) = 0;

protected:
    ~EmitSink() = default;
};

class StoreAccess {
public:
    /// The meta store every disk access of the session goes through: the
    /// given one, else a local store over the root (over the sandbox's
    /// active root when there is none), built on first use (creating
    /// ".plimo") and kept. A failed build throws and the next call tries
    /// again. Also called on worker threads.
    [[nodiscard]] virtual MetaStorePtr store() = 0;
    /// The meta store given or built so far, without building one; null
    /// until store() first builds it.
    [[nodiscard]] virtual MetaStorePtr built_store() const = 0;
    [[nodiscard]] virtual common::WorkerPool& pool() noexcept = 0;
    /// The workspace folder, absolute with links resolved; unset for none.
    [[nodiscard]] virtual const std::optional<std::filesystem::path>& root() const noexcept = 0;

protected:
    ~StoreAccess() = default;
};

class RouterAccess {
public:
    /// The session's bootstrap state; null before a start or after a failed one.
    [[nodiscard]] virtual const std::shared_ptr<BootstrapState>& state() const noexcept = 0;
    /// Signed out: the router is not asked.
    [[nodiscard]] virtual bool is_local_mode() const noexcept = 0;
    /// The router client of the signed-in user; throws when there is none.
    [[nodiscard]] virtual std::shared_ptr<AgentClient> agent_required() const = 0;
    /// The state's tunnel client; throws when there is none.
    [[nodiscard]] virtual std::shared_ptr<tunnel::TunnelClient> tunnel_required() const = 0;
    /// The signed-in user's shared tunnel; null while signed out.
    [[nodiscard]] virtual const std::shared_ptr<SharedTunnel>& shared_tunnel() const noexcept = 0;
    /// The session belongs to a signed-in user's shared tunnel.
    [[nodiscard]] virtual bool has_shared_tunnel() const noexcept = 0;

protected:
    ~RouterAccess() = default;
};

class SessionTasks {
public:
    [[nodiscard]] virtual common::Clock& clock() noexcept = 0;
    /// The session's event loop.
    [[nodiscard]] virtual const boost::asio::any_io_executor& executor() const noexcept = 0;
    /// Starts `task` in the background with the session kept alive until it
    /// ends (a member coroutine only runs once started, too late to take a
    /// reference of its own).
    virtual common::TaskPtr start_task(boost::asio::awaitable<void> task, std::string_view name) = 0;
    /// Keeps the session alive while held: each entry point of a component
    /// takes one, since a member coroutine cannot take it once suspended.
    [[nodiscard]] virtual std::shared_ptr<void> keep_alive() = 0;
    /// The same, not holding: for work that must end with the session.
    [[nodiscard]] virtual std::weak_ptr<void> weak_keep_alive() noexcept = 0;

protected:
    ~SessionTasks() = default;
};

} // namespace quorv_ai_agent_vyn::control
