// The shell, job and environment tools of the os server.
#include "quorv_ai_agent_vyn/mcp_os/core/tools.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/workspace_env.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

/// Smallest output cap a Bash call may ask for.
constexpr std::int64_t MIN_SHELL_OUTPUT_CAP = 4096;
/// Time limit of the SSH host probe of EnvInfo, seconds.
constexpr std::chrono::seconds ENV_PROBE_TIMEOUT{20};

constexpr std::string_view POWERSHELL_REFUSAL = "PowerShell tool is only available on Windows VYN hosts; use Bash";

constexpr std::string_view ENV_PROBE =
    "uname -srmr 2>/dev/null; echo ---; cat /etc/os-release 2>/dev/null | head -3; echo ---; "
    "command -v rg && rg --version 2>/dev/null | head -1; echo ---; echo $WORKSPACE";

json::object shell_on_host(const json::object& args, const std::string& command, RemoteFs remote)
{
    // A refused cwd stops the call: running the command in the root instead
    // would turn a mistyped cwd into work on the wrong folder.
    std::string cwd = common::member_text(args, "cwd");
    if (cwd.empty())
        cwd = ".";
    RemoteResolution dir = remote_resolve(remote.root, cwd, MetaRead::Allow);
    if (!dir.ok())
        return tool_result("invalid cwd: " + dir.error, true);
    const int timeout = shell_timeout(args);
    std::string line = "cd " + common::shlex_quote(*dir.path) + " && " + command;
    // The job's stop flag ends the remote command the way its time-out does,
    // so a cancelled job leaves nothing running on the host.
    return job_registry().start_async_job_with_stop(
        [conn = std::move(remote.conn), line = std::move(line), timeout](const EventFlag& stop) {
            return std::optional<json::object>(remote_exec_one(conn, line, timeout, &stop));
        },
        DEFAULT_POLL_AFTER_MS);
}

json::object shell_here(const json::object& args, const std::string& command)
{
    const fs::path root = workspace_root();
    std::string cwd_arg = common::member_text(args, "cwd");
    fs::path dir;
    try {
        dir = resolve_workspace_path(cwd_arg.empty() ? root.string() : cwd_arg, MetaRead::Allow);
    } catch (const PathSandboxError& e) {
        // Refused, not replaced by the root: see shell_on_host.
        return tool_result("invalid cwd: " + std::string(e.what()), true);
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        if (!fs::exists(dir, ec))
            return tool_result("cwd not found: " + dir.string(), true);
        dir = dir.parent_path(); // a file: its folder
    }

    const int timeout = shell_timeout(args);
    const std::size_t max_out = shell_output_cap(args);

    std::map<std::string, std::string> env = load_env();
    if (const json::object* extra = common::member_object(args, "env")) {
        for (const auto& [key, value] : *extra)
            env[std::string(key)] = value.is_string() ? std::string(value.get_string()) : common::py_str(value);
    }

    std::string line = command;
    if (auto env_sh = resolve_env_sh(root))
        line = "source " + common::shlex_quote(env_sh->string()) + " && " + command;

    return job_registry().start_shell_job(ShellJobOptions{
        .command_argv = {"bash", "-lc", std::move(line)},
        .cwd = dir.string(),
        .env = std::move(env),
        .timeout = timeout,
        .max_out = max_out,
        .soft_wait = std::nullopt,
    });
}

} // namespace

int shell_timeout(const json::object& args)
{
    // Converted even when waiting for the exit, so a malformed value fails
    // the call either way; a number too large for 64 bits clamps like any
    // other.
    const std::int64_t timeout = common::member_int(
        args, "timeout_seconds",
        {.fallback = DEFAULT_SHELL_TIMEOUT, .bounds = common::IntBounds{.lo = 1, .hi = MAX_SHELL_TIMEOUT}});
    return common::member_flag(args, "wait_until_exit") ? MAX_SHELL_TIMEOUT : static_cast<int>(timeout);
}

std::size_t shell_output_cap(const json::object& args)
{
    return static_cast<std::size_t>(common::member_int(
        args, "max_output_bytes",
        {.fallback = DEFAULT_MAX_OUTPUT,
         .bounds = common::IntBounds{.lo = MIN_SHELL_OUTPUT_CAP, .hi = MAX_SHELL_OUTPUT_CAP}}));
}

std::string resolve_shell_command(json::object& args)
{
    std::string command = common::member_text(args, "command", {.blank = common::Blank::strip});
    if (!command.empty()) {
        args.erase("commands");
        return command;
    }
    auto alias = args.find("commands");
    if (alias == args.end())
        return {};
    json::value commands = std::move(alias->value());
    args.erase(alias);

    if (commands.is_string())
        return common::strip(commands.get_string());
    std::vector<const json::value*> items;
    if (commands.is_object()) {
        items.push_back(&commands);
    } else if (commands.is_array()) {
        for (const auto& item : commands.get_array())
            if (item.is_string() || item.is_object())
                items.push_back(&item);
    }

    std::string joined;
    bool first = true;
    for (const json::value* item : items) {
        std::string part;
        if (item->is_string()) {
            part = common::strip(item->get_string());
        } else {
            const json::object& object = item->get_object();
            part = common::strip(
                common::member_text(object, "command", {.fallback = common::member_text(object, "cmd")}));
            if (!part.empty()) {
                // Options of an item apply as if given at the top level;
                // the top level wins, then the earliest item.
                for (const auto& [key, value] : object)
                    if (key != "command" && key != "cmd" && !args.contains(key))
                        args[key] = value;
            }
        }
        if (part.empty())
            continue;
        if (!first)
            joined += '\n';
        joined += part;
        first = false;
    }
    return joined;
}

json::object tool_shell_exec(json::object& args)
{
    const std::string command = resolve_shell_command(args);
    if (command.empty())
        return tool_result("empty command", true);
    // Everything the call's binding decides (root, folder, env.sh, host) is
    // settled here: the job's own thread runs without a binding.
    if (std::optional<RemoteFs> remote = remote_fs())
        return shell_on_host(args, command, std::move(*remote));
    return shell_here(args, command);
}

json::object tool_powershell_exec(json::object& /*args*/)
{
    return tool_result(POWERSHELL_REFUSAL, true);
}

json::object tool_env_info(json::object& /*args*/)
{
    if (std::optional<RemoteFs> remote = remote_fs()) {
        RemoteResult probe;
        try {
            probe = remote->conn.run(ENV_PROBE, {.timeout = ENV_PROBE_TIMEOUT});
        } catch (const std::exception& e) {
            return tool_result("EnvInfo failed: " + std::string(e.what()), true);
        }
        json::object payload;
        payload["remote_host"] = remote->conn.host_cfg().host();
        payload["remote_path"] = remote->root;
        payload["platform"] = common::strip(common::decode_utf8_replace(probe.out));
        return json_tool_result(payload);
    }
    json::object snapshot;
    try {
        snapshot = gather_env_info();
    } catch (const std::exception& e) {
        return tool_result("EnvInfo failed: " + std::string(e.what()), true);
    }
    return json_tool_result(snapshot);
}

json::object tool_job_status(json::object& args)
{
    return job_registry().job_status(common::member_text(args, "job_id"));
}

json::object tool_job_cancel(json::object& args)
{
    return job_registry().job_cancel(common::member_text(args, "job_id"));
}

} // namespace quorv_ai_agent_vyn::mcp_os
