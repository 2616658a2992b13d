// The chat commands of the tabs, as a part of the workspace hub: each one
// goes to the session of the workspace the tab views, unchanged. The part
// decides only which session answers and what happens when there is none.
//
// It reaches the hub through HubChatContext (the session lookups, the
// workspace list, the worker pool, and a hold on the hub for the length of
// a command) and the tabs' role (hub_tabs.hpp) for the refusal of a send
// without a session, never through the hub's header. The hub implements
// the context and owns the part, so the reference never outlives it.
//
// Threads: everything runs on the hub's event loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_tabs.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

namespace quorv_ai_agent_vyn::control {

/// The folder of an SSH session's workspace when its last chat listing or
/// write found it gone on the host; nullopt for a local session and while
/// the folder is there.
[[nodiscard]] std::optional<std::string> ssh_folder_missing(ChatController& session);

/// What the chat commands ask of the hub that owns them. The workspace hub
/// implements it; each member does what the hub's member of the same name does.
class HubChatContext {
public:
    /// The session of the (trimmed) id; the focused session for a blank id;
    /// null for an id without a session.
    [[nodiscard]] virtual std::shared_ptr<ChatController> session_for(std::string_view workspace_id) const = 0;
    /// The first session bound to the task or that has shown it; null when none.
    [[nodiscard]] virtual std::shared_ptr<ChatController> session_for_task(std::string_view task_id) const = 0;
    /// The session of the focused workspace, else the oldest session, else null.
    [[nodiscard]] virtual std::shared_ptr<ChatController> focused_session() const = 0;
    /// The hub's focused workspace ("" when none).
    [[nodiscard]] virtual std::string focused_id() const = 0;
    /// The workspace list to every authenticated tab.
    virtual boost::asio::awaitable<void> emit_workspaces() = 0;
    /// The pool the hub runs blocking work on.
    [[nodiscard]] virtual common::WorkerPool& workers() const noexcept = 0;
    /// Keeps the hub alive while a command that was started on it runs.
    [[nodiscard]] virtual std::shared_ptr<const void> hold_hub() const = 0;

protected:
    HubChatContext() = default;
    ~HubChatContext() = default;
    HubChatContext(const HubChatContext&) = default;
    HubChatContext& operator=(const HubChatContext&) = default;
};

// The chat commands of a tab, addressed to the session of the workspace it
// views (`viewing_id`: a trimmed id names that workspace's session and no
// other; blank names the focused session). Without such a session a command
// does nothing, except send (a refusal) and the three answers below.
// Arguments reach the session unchanged; its errors reach the caller.
class HubChatCommands {
public:
    HubChatCommands(HubChatContext& hub, HubTabs& tabs) noexcept : hub_(hub), tabs_(tabs) {}

    /// A permission card's answer, passed to the session as it came.
    struct PermissionAnswer {
        std::string permission_request_id;
        std::int64_t decision = 0;
        std::int64_t scope = 1;
        std::string tool_call_id;
    };
    /// The session's send result record. Without a session: "send_failed"
    /// ("send_no_session", phase "pre_commit") to the viewers of the view
    /// (else of the focus; every authenticated tab when both are blank),
    /// then {"ok": false, "msg_id", "queued": false, "error": "send_no_session"}.
    boost::asio::awaitable<boost::json::object> send(ChatController::SendCommand command, std::string viewing_id);
    boost::asio::awaitable<void> cancel(std::string viewing_id);
    /// Takes a queued message back; with `reply` its restore goes to the
    /// asking tab alone.
    boost::asio::awaitable<void> dequeue(std::string item_id, std::string viewing_id, RestoreReply reply = {});
    /// Empties the queue, then sends the (empty) queue panel.
    boost::asio::awaitable<void> clear_queue(std::string viewing_id);
    boost::asio::awaitable<void> set_model(std::string model_id, std::string viewing_id);
    boost::asio::awaitable<void> set_mode(std::string mode, std::string viewing_id);
    boost::asio::awaitable<void> execute_plan(std::string viewing_id, std::string originating_client_id);
    boost::asio::awaitable<void> resolve_permission(std::string viewing_id, PermissionAnswer answer);
    boost::asio::awaitable<void> reset_context(std::string viewing_id);
    boost::asio::awaitable<void> new_chat(std::string viewing_id, std::string abandon_task_id);
    boost::asio::awaitable<void> abandon_chat(std::string task_id, std::string viewing_id);
    boost::asio::awaitable<void> switch_chat(std::string task_id, std::string viewing_id);
    boost::asio::awaitable<void> delete_chat(std::string task_id, std::string viewing_id);
    /// The session's chat list (cached unless stale), not forced.
    boost::asio::awaitable<void> emit_chats(std::string viewing_id);
    boost::asio::awaitable<void> open_subagent_view(std::string run_id, std::string viewing_id);
    boost::asio::awaitable<void> close_subagent_view(std::string run_id, std::string viewing_id);
    /// The session's next older page ("history_prepend"); without a session
    /// {"type": "history_older", "messages": [], "has_more": false}.
    boost::asio::awaitable<boost::json::object> take_older_history(std::string viewing_id);
    /// Answered by the session that knows the task, else the focused
    /// session (not the tab's view); without any session an empty
    /// "thinking_full" / "tool_full" answer of the same members.
    boost::asio::awaitable<boost::json::object> get_thinking_full(std::string task_id, std::string run_id,
                                                                  std::int64_t block_index);
    boost::asio::awaitable<boost::json::object> get_tool_full(std::string task_id, std::string run_id,
                                                              std::string tool_call_id);

private:
    HubChatContext& hub_;
    HubTabs& tabs_;
};

} // namespace quorv_ai_agent_vyn::control
