#include "quorv_ai_agent_vyn/web/ui/ui_terminal_commands.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/ui/relays.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

namespace {

// The refusal or failure reply of one command, to the commanding tab alone.
asio::awaitable<void> send_terminal_error(UiSink& sink, std::string message, std::string workspace_id)
{
    json::object reply{{"type", "terminal_error"}, {"message", std::move(message)}, {"workspace_id", std::move(workspace_id)}};
    co_await sink.send_json(std::move(reply));
}

// Where a new terminal starts without a workspace root of its own.
std::string new_terminal_root()
{
    if (auto focused = mcp_os::get_focused_workspace_root(); focused && !focused->empty()) return focused->string();
    return mcp_os::workspace_root().string();
}

} // namespace

bool terminal_belongs_to_workspace(mcp_os::PtySessionManager& manager, std::string_view session_id,
                                   std::string_view workspace_id, std::string_view workspace_root, bool missing_ok)
{
    const std::string wid = common::strip(workspace_id);
    const mcp_os::PtySessionPtr session = manager.get(session_id);
    if (!session) return missing_ok;
    if (wid.empty()) return true;
    {
        // Read and claim in one hold, so two workspaces cannot both claim it.
        std::lock_guard guard(session->lock_);
        if (session->workspace_id.empty()) {
            session->workspace_id = wid;
            return true;
        }
        if (session->workspace_id == wid) return true;
    }
    std::string root = common::strip(workspace_root);
    if (root.empty()) {
        try {
            if (auto row = control::get_workspace(wid)) root = row->path;
        } catch (...) {
            root.clear();
        }
    }
    if (root.empty()) return false;
    if (!mcp_os::cwd_in_root(session->cwd, root)) return false;
    std::lock_guard guard(session->lock_);
    session->workspace_id = wid;
    return true;
}

json::object tab_terminal_list(std::string_view viewing_id, const control::UiClient* client)
{
    std::string root;
    if (!viewing_id.empty()) {
        if (auto path = control::WorkspaceHub::path_for_workspace(viewing_id)) root = path->string();
    }
    json::object list = terminal_list_payload(mcp_os::get_pty_manager(), viewing_id, root);
    if (client) list["ui_generation"] = client->ui_generation;
    return list;
}

asio::awaitable<void> handle_terminal_msg(UiSink& sink, json::object msg, control::WorkspaceHub* hub,
                                          common::WorkerPool& pool, std::string viewing_id)
{
    co_await handle_terminal_msg(sink, std::move(msg), hub, pool, std::move(viewing_id), mcp_os::get_pty_manager());
}

asio::awaitable<void> handle_terminal_msg(UiSink& sink, json::object msg, control::WorkspaceHub* hub,
                                          common::WorkerPool& pool, std::string viewing_id,
                                          mcp_os::PtySessionManager& manager)
{
    const std::string type = common::member_text(msg, "type");
    std::string workspace_id = common::member_text(msg, "workspace_id");
    if (workspace_id.empty()) workspace_id = viewing_id;
    workspace_id = common::strip(workspace_id);
    if (workspace_id.empty() && hub) workspace_id = hub->focused_id();
    std::string root;
    if (hub && !workspace_id.empty()) {
        if (auto path = control::WorkspaceHub::path_for_workspace(workspace_id)) root = path->string();
    }

    auto term_err = [&sink, &workspace_id](std::string message) {
        return send_terminal_error(sink, std::move(message), workspace_id);
    };

    if (type == "terminal_subscribe") {
        json::object list = terminal_list_payload(manager, workspace_id, root);
        co_await sink.send_json(std::move(list));
        co_return;
    }

    if (type == "terminal_start") {
        std::optional<control::WorkspaceRow> row;
        try {
            row = control::get_workspace(workspace_id);
        } catch (...) {
            row.reset();
        }
        const std::string command = common::member_text(msg, "command", {.blank = common::Blank::strip});
        mcp_os::StartOptions options;
        options.title = common::member_text(msg, "title");
        // A size given as 0 or empty takes the default; what is no integer
        // throws for the dispatcher's failure reply.
        options.cols = common::member_int(msg, "cols", {.fallback = mcp_os::DEFAULT_COLS});
        options.rows = common::member_int(msg, "rows", {.fallback = mcp_os::DEFAULT_ROWS});
        options.cwd = root.empty() ? new_terminal_root() : root;
        options.workspace_id = workspace_id;
        if (row && row->type == "ssh") {
            // Without a command of its own, the terminal is a login shell on
            // the host over the workspace's shared connection; with one (the
            // page's login terminal) it runs in a local shell.
            const mcp_os::SshConnection connection(mcp_os::SshHost::from_registry(control::to_json(*row)));
            options.command =
                command.empty()
                    ? connection.interactive_command(common::text_or_empty(row->remote_path ? &*row->remote_path
                                                                                            : nullptr))
                    : command;
            if (options.title.empty()) options.title = "ssh " + connection.host_cfg().destination();
        } else {
            options.command = common::member_text(msg, "command");
        }
        auto start = [&manager, options = std::move(options)] { return manager.start(options); };
        const json::object result = co_await common::run_on_pool(pool, std::move(start));
        if (!common::member_flag(result, "ok"))
            co_await term_err(common::member_text(result, "error", {.fallback = "terminal_start failed"}));
        co_return;
    }

    if (type == "terminal_input") {
        const std::string session_id = common::member_text(msg, "session_id", {.blank = common::Blank::strip});
        if (!terminal_belongs_to_workspace(manager, session_id, workspace_id, root, false)) {
            co_await term_err("terminal session belongs to another workspace");
            co_return;
        }
        auto write = [&manager, session_id, data = common::member_text(msg, "data_b64")] {
            return manager.write_b64(session_id, data);
        };
        const json::object result = co_await common::run_on_pool(pool, std::move(write));
        if (!common::member_flag(result, "ok"))
            co_await term_err(common::member_text(result, "error", {.fallback = "terminal_input failed"}));
        co_return;
    }

    if (type == "terminal_resize") {
        const std::string session_id = common::member_text(msg, "session_id", {.blank = common::Blank::strip});
        if (!terminal_belongs_to_workspace(manager, session_id, workspace_id, root, true)) co_return;
        const std::int64_t cols = common::member_int(msg, "cols", {.fallback = mcp_os::DEFAULT_COLS});
        const std::int64_t rows = common::member_int(msg, "rows", {.fallback = mcp_os::DEFAULT_ROWS});
        auto resize = [&manager, session_id, cols, rows] { return manager.resize(session_id, cols, rows); };
        const json::object result = co_await common::run_on_pool(pool, std::move(resize));
        if (!common::member_flag(result, "ok"))
            co_await term_err(common::member_text(result, "error", {.fallback = "terminal_resize failed"}));
        co_return;
    }

    if (type == "terminal_kill") {
        const std::string session_id = common::member_text(msg, "session_id", {.blank = common::Blank::strip});
        if (!manager.get(session_id)) {
            json::object gone{{"type", "terminal_status"}, {"session_id", session_id}, {"running", false},
                              {"reason", "dismissed"},     {"dismissed", true},        {"workspace_id", workspace_id}};
            co_await sink.send_json(std::move(gone));
            co_return;
        }
        if (!terminal_belongs_to_workspace(manager, session_id, workspace_id, root, false)) {
            co_await term_err("terminal session belongs to another workspace");
            co_return;
        }
        auto kill = [&manager, session_id] { return manager.kill(session_id, true); };
        const json::object result = co_await common::run_on_pool(pool, std::move(kill));
        if (!common::member_flag(result, "ok"))
            co_await term_err(common::member_text(result, "error", {.fallback = "terminal_kill failed"}));
        co_return;
    }
    // Any other "terminal_" type is accepted and ignored.
}

} // namespace quorv_ai_agent_vyn::web
