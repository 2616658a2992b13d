// What a component of the chat session may ask of the session that owns it:
// first the services (the tabs, the store, the worker pool, the clock, the
// bootstrap state, the run state, the router and tunnel clients, the
// background tasks and the session's own guard), then the session's own
// operations its components start (the locks, the chat activation, the
// bindings, the file watch). The session (ChatController) implements it; a
// component holds it by reference and lives inside the session, so the
// reference never outlives it.
//
// Threads: every member is for the session's event loop, but store() and
// the two bindings, which worker threads call too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/session/run_state.hpp"

namespace quorv_ai_agent_vyn::control {

class SessionContext {
public:
    // --- Services ---------------------------------------------------------------------------

    /// Hands `msg` to every tab of the session. With a state, a message
    /// without a "task_id" key gets the first non-empty of `task_id`, the
    /// active chat, "" (the caller's object is changed). The sinks registered
    /// at the start get it one after another; a sink's failure is logged and
    /// the next sink still gets it. Only cancellation leaves.
    virtual boost::asio::awaitable<void> emit(boost::json::object& msg, std::string task_id) = 0;
    /// The same with no chat of the caller's: the active chat's.
    virtual boost::asio::awaitable<void> emit(boost::json::object& msg) = 0;
    /// The meta store every disk access of the session goes through: the
    /// given one, else a local store over the root (over the sandbox's
    /// active root when there is none), built on first use (creating
    /// ".plimo") and kept. A failed build throws and the next call tries
    /// again. Also called on worker threads.
    [[nodiscard]] virtual MetaStorePtr store() = 0;
    [[nodiscard]] virtual common::WorkerPool& pool() noexcept = 0;
    [[nodiscard]] virtual common::Clock& clock() noexcept = 0;
    /// The session's event loop.
    [[nodiscard]] virtual const boost::asio::any_io_executor& executor() const noexcept = 0;
    /// The session's bootstrap state; null before a start or after a failed one.
    [[nodiscard]] virtual const std::shared_ptr<BootstrapState>& state() const noexcept = 0;
    [[nodiscard]] virtual const RunState& run() const noexcept = 0;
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
    /// The workspace folder, absolute with links resolved; unset for none.
    [[nodiscard]] virtual const std::optional<std::filesystem::path>& root() const noexcept = 0;
    /// Starts `task` in the background with the session kept alive until it
    /// ends (a member coroutine only runs once started, too late to take a
    /// reference of its own).
    virtual common::TaskPtr start_task(boost::asio::awaitable<void> task, std::string_view name) = 0;
    /// Keeps the session alive while held: each entry point of a component
    /// takes one, since a member coroutine cannot take it once suspended.
    [[nodiscard]] virtual std::shared_ptr<void> keep_alive() = 0;
    /// The same, not holding: for work that must end with the session.
    [[nodiscard]] virtual std::weak_ptr<void> weak_keep_alive() noexcept = 0;

    // --- What the session does for its components ----------------------------------------

    /// The session's lock (the run claim, the queue) and the lock of a chat
    /// switch, which a draft's whole turn into a router task holds too.
    [[nodiscard]] virtual common::AsyncMutex& lock() noexcept = 0;
    [[nodiscard]] virtual common::AsyncMutex& switch_lock() noexcept = 0;
    /// Points the session at `task_id` (used as given): the state, the
    /// process-wide bindings, the remembered last chat, the tunnel bind, the
    /// event cursor and run bookkeeping, the watch. With nothing in flight it
    /// also resets the queue, the run state and the panels of the chat left.
    /// With `clear_ui` it repaints the tab (ready, history) and starts the
    /// background refresh of the panels and the chat list. Callers hold
    /// switch_lock(). Errors of the unguarded steps reach the caller, with
    /// the steps done so far kept.
    virtual boost::asio::awaitable<void> activate_task(std::string task_id, bool clear_ui) = 0;
    /// The "ready" message (14 keys), for a chat or the active one. Reads
    /// storage only while the preferences are not cached, and then on the
    /// worker pool.
    virtual boost::asio::awaitable<boost::json::object> snapshot_ready() = 0;
    /// Sends the "status" of the shown run (running with its start time, or idle).
    virtual boost::asio::awaitable<void> emit_busy_state() = 0;
    /// The chat the process-wide store and tools were last bound to, and its change.
    [[nodiscard]] virtual const std::string& bound_chat() const noexcept = 0;
    virtual void set_bound_chat(std::string task_id) = 0;
    /// Binds `task_id` to the session's workspace (the process-wide active
    /// chat and store, the task's sandbox entry), and the remote workspace of
    /// an SSH session. Blocking: worker threads; `workspace_id` is the
    /// state's, read on the loop by the caller.
    virtual void bind_active_task(std::string_view task_id, std::string_view workspace_id) = 0;
    virtual void bind_remote_workspace(std::string_view task_id, std::string_view workspace_id) const = 0;
    /// Starts the watch of the root's files unless one runs or there is no
    /// root; cancels it (not waiting) and forgets it.
    virtual void start_fs_watcher() = 0;
    virtual void stop_fs_watcher() = 0;
    /// Records a changed path (a non-empty one) and makes sure one
    /// "fs_changed" notice is pending. Never waits.
    virtual void schedule_fs_changed(std::string_view path) = 0;

protected:
    ~SessionContext() = default;
};

} // namespace quorv_ai_agent_vyn::control
