// The workspace hub's chat commands: each chat command of a tab goes to the
// session of the workspace the tab views, unchanged. The part decides only
// which session answers and what happens when there is none.
#include "quorv_ai_agent_vyn/control/hub/hub_chat.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store_remote.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;

// The session is chosen once, before its operation starts: a command waiting
// inside it carries on with that session even if its workspace goes away.

asio::awaitable<json::object> HubChatCommands::send(ChatController::SendCommand command, std::string viewing_id)
{
    // The hold lives in the coroutine frame, so it spans each suspension below. This part has only
    // references to the hub and the tabs, and the hub owns the part: if the hub went away while a
    // command waited, hub_ and tabs_ would dangle. An asio awaitable runs nothing until it is
    // awaited, so the hold begins then, not at the call. The other commands open the same way.
    auto hold = hub_.hold_hub();
    // The command is moved only on this branch, which returns, so the refusal below can still read
    // its ids and text. The session pointer also lives in the frame and keeps the session while it
    // sends.
    if (auto session = hub_.session_for(viewing_id)) co_return co_await session->send(std::move(command));

    json::object refusal{
        {"type", "send_failed"},
        {"message", "workspace not ready \u2014 reconnect and try again"},
        {"code", "send_no_session"},
        {"phase", "pre_commit"},
        {"msg_id", command.msg_id},
        {"text", command.text},
        {"task_id", command.task_id},
        {"ok", false},
    };
    // The choice is made before trimming: a view of blanks tells nobody in
    // particular, so every tab hears of it.
    const std::string chosen = common::strip(!viewing_id.empty() ? viewing_id : hub_.focused_id());
    // With "ws1" focused, a view of "" gives chosen "ws1" and a view of " ws2 " gives "ws2", so
    // their viewers are told. A view of "  " is not empty, so the focus is not consulted; it trims
    // to "" and takes the else branch.
    if (!chosen.empty())
        co_await tabs_.emit_to_workspace_viewers(chosen, std::move(refusal));
    else
        co_await tabs_.emit(std::move(refusal));
    // The refusal above goes to the tabs, this record to the caller. The refusal copied msg_id
    // instead of moving it, so it can be read again here.
    co_return json::object{{"ok", false}, {"msg_id", command.msg_id}, {"queued", false}, {"error", "send_no_session"}};
}

// Returns normally when there is no session, so the caller cannot tell that from a cancel that
// ran.
asio::awaitable<void> HubChatCommands::cancel(std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->cancel();
}

asio::awaitable<void> HubChatCommands::dequeue(std::string item_id, std::string viewing_id, RestoreReply reply)
{
    auto hold = hub_.hold_hub();
    // What dequeue_send returns is dropped here, so the caller learns nothing from it; an
    // exception still passes through.
    if (auto session = hub_.session_for(viewing_id))
        (void)co_await session->dequeue_send(std::move(item_id), std::move(reply));
}

asio::awaitable<void> HubChatCommands::clear_queue(std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    auto session = hub_.session_for(viewing_id);
    // Nothing suspends between the lookup and the clearing, so no other work on the loop can come
    // between them.
    if (!session) co_return;
    // Emptied first, so the panel that follows shows the empty queue.
    session->clear_send_queue();
    co_await session->emit_queue_updated();
}

asio::awaitable<void> HubChatCommands::set_model(std::string model_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->set_model(std::move(model_id));
}

asio::awaitable<void> HubChatCommands::set_mode(std::string mode, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->set_mode(std::move(mode));
}

// Only viewing_id picks the session; originating_client_id is passed along and plays no part in
// the choice.
asio::awaitable<void> HubChatCommands::execute_plan(std::string viewing_id, std::string originating_client_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->execute_plan(std::move(originating_client_id));
}

asio::awaitable<void> HubChatCommands::resolve_permission(std::string viewing_id, PermissionAnswer answer)
{
    auto hold = hub_.hold_hub();
    // decision and scope are both 64-bit integers, so swapping them would still compile; keep the
    // order of the session's parameters.
    if (auto session = hub_.session_for(viewing_id))
        co_await session->resolve_permission(std::move(answer.permission_request_id), answer.decision, answer.scope,
                                             std::move(answer.tool_call_id));
}

asio::awaitable<void> HubChatCommands::reset_context(std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->reset_context();
}

// The view comes first here but last in abandon_chat, switch_chat and delete_chat. Both arguments
// are strings, so a swapped call compiles and looks up a session by a task id.
asio::awaitable<void> HubChatCommands::new_chat(std::string viewing_id, std::string abandon_task_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->new_chat(std::move(abandon_task_id));
}

asio::awaitable<void> HubChatCommands::abandon_chat(std::string task_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->abandon_chat(std::move(task_id));
}

asio::awaitable<void> HubChatCommands::switch_chat(std::string task_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->switch_chat(std::move(task_id));
}

asio::awaitable<void> HubChatCommands::delete_chat(std::string task_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->delete_chat(std::move(task_id));
}

asio::awaitable<void> HubChatCommands::emit_chats(std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    auto session = hub_.session_for(viewing_id);
    if (!session) co_return;
    // The chat list may come from the cache, so an SSH workspace's folder
    // is looked for on the host here (one command; the page asks for the
    // list while it shows the folder missing); what it found, if new, goes
    // to the list of every tab.
    const bool was_missing = ssh_folder_missing(*session).has_value();
    // The cast gives null for any other kind of store and for a null pointer, and the look is then
    // skipped. The lambda holds its own pointer, so the store outlives the work on the pool
    // thread. A failed look is only logged, and the list below is still sent.
    if (auto remote = std::dynamic_pointer_cast<RemoteMetaStore>(session->built_store())) {
        auto look = [remote] { (void)remote->recheck_root(); };
        if (const auto unknown = co_await common::failure_of(common::run_on_pool(hub_.workers(), std::move(look))))
            hub_detail::hub_logger()->debug("workspace folder not looked for: {}", *unknown);
    }
    co_await session->emit_chats(false, std::string());
    // Read again after the listing, because the listing can also find the folder gone or back.
    // Either change, present to missing or missing to present, sends the workspace list; an
    // unchanged state sends nothing.
    if (ssh_folder_missing(*session).has_value() != was_missing) co_await hub_.emit_workspaces();
}

asio::awaitable<void> HubChatCommands::open_subagent_view(std::string run_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->open_subagent_view(std::move(run_id));
}

asio::awaitable<void> HubChatCommands::close_subagent_view(std::string run_id, std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_await session->close_subagent_view(std::move(run_id));
}

asio::awaitable<json::object> HubChatCommands::take_older_history(std::string viewing_id)
{
    auto hold = hub_.hold_hub();
    if (auto session = hub_.session_for(viewing_id)) co_return co_await session->take_older_history();
    // No session reads as the end of the history: no messages and has_more false, not an error.
    co_return json::object{{"type", "history_older"}, {"messages", json::array()}, {"has_more", false}};
}

asio::awaitable<json::object> HubChatCommands::get_thinking_full(std::string task_id, std::string run_id,
                                                              std::int64_t block_index)
{
    auto hold = hub_.hold_hub();
    auto session = hub_.session_for_task(task_id);
    // The task's own session comes first, even when another workspace has the focus; the focused
    // one is asked only when no session knows the task.
    if (!session) session = hub_.focused_session();
    if (!session)
        co_return json::object{
            {"type", "thinking_full"}, {"run_id", run_id}, {"block_index", block_index}, {"content", ""}};
    co_return co_await session->get_thinking_full(std::move(task_id), std::move(run_id), block_index);
}

asio::awaitable<json::object> HubChatCommands::get_tool_full(std::string task_id, std::string run_id,
                                                          std::string tool_call_id)
{
    auto hold = hub_.hold_hub();
    auto session = hub_.session_for_task(task_id);
    if (!session) session = hub_.focused_session();
    // The ids are echoed so the answer can be matched to its request, with empty args and a null
    // result in place of the tool's data.
    if (!session)
        co_return json::object{{"type", "tool_full"},
                               {"run_id", run_id},
                               {"tool_call_id", tool_call_id},
                               {"args", json::object()},
                               {"result", nullptr}};
    co_return co_await session->get_tool_full(std::move(task_id), std::move(run_id), std::move(tool_call_id));
}

} // namespace quorv_ai_agent_vyn::control
