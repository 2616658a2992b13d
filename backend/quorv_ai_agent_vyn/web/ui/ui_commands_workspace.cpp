// The workspace, view and detail commands of the UI command channel, and
// the hand-off of the SSH probe commands to the worker pool.
#include <exception>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/web/http/server_log.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands_detail.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web::ui_commands_detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A probe holds its thread for as long as its ssh call runs, so it runs on
// the pool and the loop goes on serving every other tab meanwhile.
asio::awaitable<void> answer_probe(Command& cmd, json::object (*probe)(const json::object&))
{
    auto run = [probe, msg = cmd.msg] { return probe(msg); };
    json::object answer = co_await common::run_on_pool(cmd.hub.workers(), std::move(run));
    (void)co_await cmd.sink.send_json(std::move(answer));
}

// The add's own answer to its tab: ok with the new workspace's id, or the
// reason it was refused or failed (a code the page words, and the text),
// so that the dialog, still open, can say why. True when it was added.
asio::awaitable<bool> add_ssh_workspace(Command& cmd)
{
    // "user" and "port" are not read: an SSH workspace is always added by
    // its configured alias.
    const std::string host = common::member_text(cmd.msg, "host");
    const std::string remote_path = common::member_text(cmd.msg, "remote_path");
    json::object answer{{"type", "workspace_add_ssh"}, {"host", host}, {"remote_path", remote_path}};
    std::exception_ptr failure;
    try {
        answer["workspace_id"] = co_await cmd.hub.workspace_add_ssh(host, remote_path, cmd.client);
        answer["ok"] = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (common::is_cancellation(failure)) std::rethrow_exception(failure);
        std::string code = "ssh_add_failed";
        try {
            std::rethrow_exception(failure);
        } catch (const control::SshAddRefused& refused) {
            code = refused.code();
        } catch (...) {
        }
        const std::string reason = common::error_text(failure);
        web_server_log()->warn("workspace_add_ssh {} {} refused ({}): {}", host, remote_path, code, reason);
        answer["ok"] = false;
        answer["code"] = code;
        answer["error"] = reason;
    }
    (void)co_await cmd.sink.send_json(std::move(answer));
    co_return !failure;
}

json::object config_aliases(const json::object& /*msg*/)
{
    return ssh_config_aliases_sync();
}

} // namespace

asio::awaitable<Outcome> handle_workspace_command(Command& cmd)
{
    auto& hub = cmd.hub;
    const auto& msg = cmd.msg;
    const std::string& type = cmd.type;
    const std::string& viewing = cmd.viewing_id;

    // After each of the four workspace changes the tab gets the terminal
    // list of the workspace it views now: the change may have moved its view.
    auto send_terminal_list = [&cmd, &hub, &viewing]() {
        const std::string now_viewing = cmd.client ? hub.effective_viewing(*cmd.client) : viewing;
        return cmd.sink.send_json(tab_terminal_list(now_viewing, cmd.client.get()));
    };
    if (type == "list_workspaces") {
        co_await hub.emit_workspaces();
    } else if (type == "workspace_add") {
        co_await hub.workspace_add(common::member_text(msg, "path"), cmd.client);
        (void)co_await send_terminal_list();
    } else if (type == "workspace_add_ssh") {
        if (co_await add_ssh_workspace(cmd)) (void)co_await send_terminal_list();
    } else if (type == "ssh_listdir") {
        co_await answer_probe(cmd, ssh_listdir_sync);
    } else if (type == "ssh_master_status") {
        co_await answer_probe(cmd, ssh_master_status_sync);
    } else if (type == "ssh_config_aliases") {
        co_await answer_probe(cmd, config_aliases);
    } else if (type == "ssh_config_info") {
        co_await answer_probe(cmd, ssh_config_info_sync);
    } else if (type == "workspace_focus") {
        co_await hub.workspace_focus(common::member_text(msg, "workspace_id"), cmd.client);
        (void)co_await send_terminal_list();
    } else if (type == "workspace_disable") {
        co_await hub.workspace_disable(common::member_text(msg, "workspace_id"));
        (void)co_await send_terminal_list();
    } else if (type == "workspace_set_collapsed") {
        co_await hub.workspace_set_collapsed(common::member_flag(msg, "collapsed", common::Absent::is_true));
    } else if (type == "workspace_sync") {
        co_await hub.workspace_sync(common::member_list_or_empty(msg, "workspaces"));
    } else if (type == "open_subagent_view") {
        co_await hub.chat().open_subagent_view(common::member_text(msg, "run_id"), viewing);
    } else if (type == "close_subagent_view") {
        co_await hub.chat().close_subagent_view(common::member_text(msg, "run_id"), viewing);
    } else if (type == "load_older") {
        json::object page = co_await hub.chat().take_older_history(viewing);
        (void)co_await cmd.sink.send_json(std::move(page));
    } else if (type == "get_thinking") {
        std::string task_id = common::member_text(msg, "task_id");
        std::string run_id = common::member_text(msg, "run_id");
        const std::int64_t block_index = common::member_int(msg, "block_index");
        json::object block = co_await hub.chat().get_thinking_full(std::move(task_id), std::move(run_id), block_index);
        (void)co_await cmd.sink.send_json(std::move(block));
    } else if (type == "get_tool_full") {
        std::string task_id = common::member_text(msg, "task_id");
        std::string run_id = common::member_text(msg, "run_id");
        std::string tool_call_id = common::member_text(msg, "tool_call_id");
        json::object call = co_await hub.chat().get_tool_full(std::move(task_id), std::move(run_id), std::move(tool_call_id));
        (void)co_await cmd.sink.send_json(std::move(call));
    } else {
        co_return Outcome{};
    }
    co_return Outcome{.handled = true};
}

} // namespace quorv_ai_agent_vyn::web::ui_commands_detail
