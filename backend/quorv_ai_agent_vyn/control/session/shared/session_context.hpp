// What a component of the chat session may ask of the session that owns it:
// the roles of session_roles.hpp (the tabs, the store and the worker pool,
// the bootstrap state with the router and tunnel clients, the event loop with
// the clock, the background tasks and the session's guard), the run state,
// then the session's own operations its components start (the locks, the
// chat activation, the bindings, the file watch). The session
// (ChatController) implements it; a component holds it by reference and lives
// inside the session, so the reference never outlives it.
//
// Threads: every member is for the session's event loop, but store() and
// the two bindings, which worker threads call too.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_roles.hpp"

namespace quorv_ai_agent_vyn::control {

class SessionContext : public EmitSink, public StoreAccess, public RouterAccess, public SessionTasks {
public:
    /// The session's run state.
    [[nodiscard]] virtual const RunState& run() const noexcept = 0;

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
