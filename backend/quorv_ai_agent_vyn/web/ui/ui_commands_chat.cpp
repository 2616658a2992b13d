// The chat commands of the UI command channel. Apart from `hello` and
// `send`, what a command changes reaches the tabs through the hub's own
// messages; the dispatcher adds no reply.
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands_detail.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web::ui_commands_detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The tab's acknowledgement of a send the session took (or refused). A
// refusal's own words ride along as "detail": the acknowledgement often
// reaches the tab before the send_failed that also carries them, and the
// tab tells the user why from whichever comes first.
json::object send_ack(const json::object& record)
{
    // A present "accepted" counts by its truthiness, even when it is null; a missing one falls
    // back to the record's "ok". So {"ok": true} is acknowledged as accepted, while {"ok": true,
    // "accepted": false} is not. The "ok" of the acknowledgement itself is read with
    // Absent::is_true, so a record without that field still says ok.
    const json::value* accepted = record.if_contains("accepted");
    json::object ack{
        {"type", "send_ack"},
        {"ok", common::member_flag(record, "ok", common::Absent::is_true)},
        {"accepted", accepted ? common::py_truthy(*accepted) : common::member_flag(record, "ok")},
        {"committed", common::member_flag(record, "committed")},
        {"phase", common::member_text(record, "phase")},
        {"msg_id", common::member_text(record, "msg_id")},
        {"queued", common::member_flag(record, "queued")},
        {"task_id", common::member_text(record, "task_id")},
        {"text", common::member_text(record, "text")},
        {"attachments", common::member_list_or_empty(record, "attachments")},
        {"error", common::member_text(record, "error")},
    };
    // The key is added when there are words to carry, so a tab can tell a refusal's explanation
    // from its absence by the key alone.
    if (std::string detail = common::member_text(record, "detail"); !detail.empty())
        ack["detail"] = std::move(detail);
    return ack;
}

// A command without a registered client goes on under an empty id instead of failing; send,
// execute_plan and the answers to pending requests all take their id from here.
std::string client_id_of(const Command& cmd)
{
    return cmd.client ? cmd.client->client_id : std::string();
}

// Hands the message to the hub, acknowledges it to the tab and returns the record for the
// endpoint. A failure of the hub's send is answered here with a failed send_ack that names the
// message, so it doesn't reach the dispatcher's general "command failed" reply, which carries no
// msg_id.
asio::awaitable<std::optional<json::object>> send(Command& cmd)
{
    control::ChatController::SendCommand command{
        .text = common::member_text(cmd.msg, "text"),
        .attachments = common::member_list_or_empty(cmd.msg, "attachments"),
        .originating_client_id = client_id_of(cmd),
        .task_id = common::member_text(cmd.msg, "task_id"),
        .msg_id = common::member_text(cmd.msg, "msg_id"),
    };
    // Copied before `command` is moved into the hub's send: the failure path below still needs the
    // id to tell the tab which message failed.
    const std::string msg_id = command.msg_id;
    std::optional<json::object> record;
    std::exception_ptr failure;
    try {
        record = co_await cmd.hub.chat().send(std::move(command), cmd.viewing_id);
    } catch (...) {
        // The exception is carried out of the handler because a co_await is not allowed inside a
        // catch block, and the failure reply has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        // A cancellation is not a failed send: it goes on to the caller without a log line or an
        // acknowledgement, and the dispatcher rethrows it in turn.
        if (common::is_cancellation(failure)) std::rethrow_exception(failure);
        const std::string error = common::error_text(failure);
        web_server_log()->warn("send failed: {}", error);
        (void)co_await cmd.sink.send_json(
            json::object{{"type", "send_ack"}, {"ok", false}, {"msg_id", msg_id}, {"error", error}});
        co_return json::object{{"ok", false}, {"msg_id", msg_id}, {"error", error}};
    }
    (void)co_await cmd.sink.send_json(send_ack(*record));
    // The endpoint gets the hub's record whole, not the acknowledgement built from it, so fields
    // that send_ack doesn't copy are still there.
    co_return record;
}

// A tab's answer to a request a UI tool waits on.
void resolve_pending(Command& cmd, json::object payload)
{
    // An answer without a request id matches no waiting request and is dropped silently; the
    // command still counts as handled.
    const std::string request_id = common::member_text(cmd.msg, "request_id");
    if (request_id.empty()) return;
    const std::string client_id = client_id_of(cmd);
    // The id comes from the connection's client, not from the message, so a "client_id" that a tab
    // writes into its command has no effect here.
    payload["client_id"] = client_id;
    (void)cmd.hub.resolve_ui_pending(request_id, client_id, std::move(payload));
}

} // namespace

// Tries the type against the chat commands and reports whether one matched. The dispatcher asks
// this group first, so a type added here hides a workspace command of the same name. An exception
// from a branch other than `send` travels to the dispatcher, which logs it and answers the tab.
asio::awaitable<Outcome> handle_chat_command(Command& cmd)
{
    // These references stay valid across the awaits below because `cmd` lives in the dispatcher's
    // coroutine, which waits for this one to finish.
    auto& hub = cmd.hub;
    const auto& msg = cmd.msg;
    const std::string& type = cmd.type;
    const std::string& viewing = cmd.viewing_id;

    if (type == "hello") {
        if (cmd.client) {
            // The order is the order of sending: the client's full refresh is awaited first, then
            // the workspaces, then the terminal list. Without a client the first two are skipped,
            // and the list is built from an empty viewing id and a null client.
            co_await hub.refresh_client_ui(cmd.client, "full");
            co_await hub.emit_workspaces();
        }
        (void)co_await cmd.sink.send_json(tab_terminal_list(viewing, cmd.client.get()));
    } else if (type == "send") {
        auto result = co_await send(cmd);
        co_return Outcome{.handled = true, .result = std::move(result)};
    } else if (type == "cancel") {
        co_await hub.chat().cancel(viewing);
    } else if (type == "dequeue") {
        // Only the asking tab takes the message back into its composer, so
        // only it is sent the attachment bodies.
        UiSink& sink = cmd.sink;
        // The lambda is a coroutine, and its captured reference lives in the lambda object rather
        // than in the coroutine's frame. Whoever holds the reply must therefore keep it until the
        // call it started has finished, and must not use it after the sink is gone.
        control::RestoreReply reply = [&sink](json::object restore) -> asio::awaitable<void> {
            (void)co_await sink.send_json(std::move(restore));
        };
        // "item_id" stands in when "id" is missing: {"item_id": "q7"} dequeues "q7".
        co_await hub.chat().dequeue(common::member_text(msg, "id", {.fallback = common::member_text(msg, "item_id")}),
                             viewing, std::move(reply));
    } else if (type == "clear_queue") {
        co_await hub.chat().clear_queue(viewing);
    } else if (type == "set_model") {
        co_await hub.chat().set_model(common::member_text(msg, "model_id"), viewing);
    } else if (type == "set_mode") {
        std::string mode = common::member_text(msg, "mode");
        // Tested after reading rather than passed as a fallback, so an explicit empty "mode"
        // becomes "agent" as well.
        if (mode.empty()) mode = "agent";
        co_await hub.chat().set_mode(std::move(mode), viewing);
    } else if (type == "execute_plan") {
        co_await hub.chat().execute_plan(viewing, client_id_of(cmd));
    } else if (type == "client_action_result") {
        const json::value* result = msg.if_contains("result");
        // A missing "ok" counts as success, and a missing "result" is passed on as JSON null, so
        // the waiting request finds all three keys in the payload whatever the tab left out.
        resolve_pending(cmd, json::object{{"ok", common::member_flag(msg, "ok", common::Absent::is_true)},
                                          {"error", common::member_text(msg, "error")},
                                          {"result", result ? *result : json::value()}});
    } else if (type == "resolve_client_permission") {
        // Here "ok" is fixed: it tells the waiting request that an answer came, while what the
        // user chose is in "decision" alone.
        resolve_pending(cmd, json::object{{"ok", true}, {"decision", common::member_text(msg, "decision")}});
    } else if (type == "resolve_permission") {
        // A missing "scope" is read as 1; "decision" is given no such fallback of its own.
        control::HubChatCommands::PermissionAnswer answer{
            .permission_request_id = common::member_text(msg, "permission_request_id"),
            .decision = common::member_int(msg, "decision"),
            .scope = common::member_int(msg, "scope", {.fallback = 1}),
            .tool_call_id = common::member_text(msg, "tool_call_id"),
        };
        co_await hub.chat().resolve_permission(viewing, std::move(answer));
    } else if (type == "reset_context") {
        co_await hub.chat().reset_context(viewing);
    } else if (type == "new_chat") {
        co_await hub.chat().new_chat(viewing, common::member_text(msg, "abandon_task_id"));
    } else if (type == "abandon_chat") {
        co_await hub.chat().abandon_chat(common::member_text(msg, "task_id"), viewing);
    } else if (type == "switch_chat") {
        co_await hub.chat().switch_chat(common::member_text(msg, "task_id"), viewing);
    } else if (type == "delete_chat") {
        co_await hub.chat().delete_chat(common::member_text(msg, "task_id"), viewing);
    } else if (type == "list_chats") {
        co_await hub.chat().emit_chats(viewing);
    } else {
        // An unhandled outcome sends the dispatcher on to the workspace commands and then to the
        // prefixed ones. Nothing has been awaited or sent by then, so passing the command on
        // repeats no work.
        co_return Outcome{};
    }
    // Handled without a result: the dispatcher then returns nullopt, which keeps a record for the
    // endpoint particular to `send`.
    co_return Outcome{.handled = true};
}

} // namespace quorv_ai_agent_vyn::web::ui_commands_detail
