#include "quorv_ai_agent_vyn/mcp_os/terminals/tools_terminal.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace json = boost::json;

namespace {

// --- Arguments -----------------------------------------------------------------

std::string session_id_arg(const json::object& args)
{
    return common::member_text(args, "session_id", {.blank = common::Blank::strip});
}

// "wait", with its older name "wait_exit" when it is false.
bool wait_arg(const json::object& args)
{
    return common::member_flag(args, "wait") || common::member_flag(args, "wait_exit");
}

json::object missing_session_id()
{
    return tool_result("session_id required", true);
}

json::object answer_result(const json::object& answer)
{
    const json::value* ok = answer.if_contains("ok");
    return json_tool_result(answer, !(ok != nullptr && ok->is_bool() && ok->get_bool()));
}

// --- Workspace -----------------------------------------------------------------

struct CurrentWorkspace {
    std::string root;
    std::string id; // empty when the registry has no row for the root
};

CurrentWorkspace current_workspace()
{
    CurrentWorkspace ws{workspace_root().string(), {}};
    ws.id = get_pty_manager().workspace_id_for(ws.root);
    return ws;
}

} // namespace

json::object tool_terminal_start(json::object& arguments)
{
    const CurrentWorkspace ws = current_workspace();
    const auto remote = remote_fs();
    StartOptions options{
        .title = common::member_text(arguments, "title"),
        .command = common::member_text(arguments, "command"),
        .cols = common::member_int(arguments, "cols", {.fallback = DEFAULT_COLS}),
        .rows = common::member_int(arguments, "rows", {.fallback = DEFAULT_ROWS}),
        .cwd = ws.root,
        .env = load_env(),
        .workspace_id = ws.id,
    };
    if (remote) {
        // The local shell runs ssh into the remote root; the agent's command
        // is typed into the remote shell that opens, so it runs there and a
        // waiting read can wait for it.
        options.then_command = std::move(options.command);
        options.command = remote->conn.interactive_command(remote->root);
    }
    return answer_result(get_pty_manager().start(options));
}

json::object tool_terminal_list(json::object& /*arguments*/)
{
    const CurrentWorkspace ws = current_workspace();
    return json_tool_result(json::object{{"sessions", get_pty_manager().list_sessions(ws.id, ws.root)}});
}

json::object tool_terminal_write(json::object& arguments)
{
    const std::string id = session_id_arg(arguments);
    if (id.empty())
        return missing_session_id();
    const json::object answer =
        get_pty_manager().write_text(id, common::member_text(arguments, "data"),
                                     common::member_flag(arguments, "submit"), wait_arg(arguments));
    if (!answer.at("ok").as_bool())
        return json_tool_result(answer, true);
    return json_tool_result(json::object{{"ok", true}, {"session_id", id}});
}

json::object tool_terminal_read(json::object& arguments)
{
    const std::string id = session_id_arg(arguments);
    if (id.empty())
        return missing_session_id();
    const std::int64_t since_seq = common::member_int(arguments, "since_seq");
    const std::int64_t timeout_ms = common::member_int(arguments, "timeout_ms");
    if (!wait_arg(arguments))
        return answer_result(get_pty_manager().read_for_llm(id, {.since_seq = since_seq, .timeout_ms = timeout_ms}));

    // The job waits up to the whole cap whatever `timeout_ms` says; the
    // time-out only shortens how long this call waits for the job.
    StoppableWork work = [id, since_seq](const EventFlag& stop) -> std::optional<json::object> {
        const json::object answer = get_pty_manager().read_for_llm(
            id, {.since_seq = since_seq, .timeout_ms = READ_EXIT_TIMEOUT_MAX_MS, .wait_exit = true, .cancel = &stop});
        if (answer.at("ok").as_bool())
            return json_tool_result(answer);
        if (common::member_flag(answer, "cancelled"))
            return tool_result(JOB_CANCELLED_TEXT, true);
        const json::value* error = answer.if_contains("error");
        return tool_result(error != nullptr && error->is_string() ? std::string_view(error->get_string())
                                                                   : std::string_view("read failed"),
                           true);
    };
    double budget = soft_wait_seconds();
    if (timeout_ms != 0 && timeout_ms < READ_EXIT_TIMEOUT_MAX_MS)
        budget = std::min(budget, static_cast<double>(timeout_ms) / 1000.0);
    return job_registry().start_async_job_with_stop(std::move(work), TERMINAL_READ_POLL_MS, budget);
}

json::object tool_terminal_resize(json::object& arguments)
{
    const std::string id = session_id_arg(arguments);
    if (id.empty())
        return missing_session_id();
    return answer_result(
        get_pty_manager().resize(id, common::member_int(arguments, "cols"), common::member_int(arguments, "rows")));
}

json::object tool_terminal_kill(json::object& arguments)
{
    const std::string id = session_id_arg(arguments);
    if (id.empty())
        return missing_session_id();
    return answer_result(get_pty_manager().kill(id, true));
}

json::object tool_terminal_status(json::object& arguments)
{
    const std::string id = session_id_arg(arguments);
    if (id.empty())
        return missing_session_id();
    return answer_result(get_pty_manager().status(id));
}

} // namespace quorv_ai_agent_vyn::mcp_os
