// The SSH probes of the UI command channel: whether a host's master
// connection is up, which aliases ~/.ssh/config defines, what one alias
// resolves to, and what a remote folder holds. They never authenticate and
// never prompt: they only use a master the user started in a terminal tab.
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"

#include <exception>
#include <string>

#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands_detail.hpp"

namespace quorv_ai_agent_vyn::web {

namespace json = boost::json;

mcp_os::SshHost ssh_host_from_msg(const json::object& msg)
{
    std::string host = common::member_text(msg, "host");
    std::string user = common::member_text(msg, "user");
    const std::int64_t port = common::member_int(msg, "port", {.fallback = 22});
    const bool via_config = user.empty() && (port == 22 || port == 0);
    // The host descriptor refuses a blank host and a host or user that ssh
    // would read as an option.
    return mcp_os::SshHost({.host = std::move(host),
                            .user = std::move(user),
                            .port = port,
                            .remote_path = common::member_text(msg, "remote_path"),
                            .via_config = via_config});
}

json::object ssh_master_status_sync(const json::object& msg)
{
    const mcp_os::SshHost host = ssh_host_from_msg(msg);
    const mcp_os::SshConnection connection(host);
    const bool connected = connection.is_master_alive();
    json::object answer{{"type", "ssh_master_status"},
                        {"host", host.host()},
                        {"user", host.user()},
                        {"port", host.port()},
                        {"connected", connected},
                        {"login_command", connection.login_command()}};
    if (!connected) answer["error"] = mcp_os::ensure_master_hint(host);
    return answer;
}

json::object ssh_config_aliases_sync()
{
    json::array aliases;
    for (const auto& alias : mcp_os::ssh_config_aliases()) aliases.emplace_back(alias);
    return json::object{{"type", "ssh_config_aliases"}, {"aliases", std::move(aliases)}};
}

json::object ssh_config_info_sync(const json::object& msg)
{
    const std::string alias = common::member_text(msg, "host");
    // A text ssh would read as an option is never looked up: the answer
    // says it is no alias rather than that the alias sets nothing.
    if (!common::strip(alias).empty() && !mcp_os::is_safe_ssh_name(common::strip(alias))) {
        return json::object{{"type", "ssh_config_info"},
                            {"host", alias},
                            {"isError", true},
                            {"code", "ssh_host_unusable"},
                            {"error", common::py_repr(alias) + " is not a usable ssh Host alias"}};
    }
    return json::object{{"type", "ssh_config_info"}, {"host", alias}, {"info", mcp_os::ssh_config_for_ui(alias)}};
}

json::object ssh_listdir_sync(const json::object& msg)
{
    const mcp_os::SshHost host = ssh_host_from_msg(msg);
    const mcp_os::SshConnection connection(host);
    if (!connection.is_master_alive()) {
        return json::object{{"type", "ssh_listdir"},
                            {"isError", true},
                            {"error", mcp_os::ensure_master_hint(host)},
                            {"login_command", connection.login_command()}};
    }
    std::string path = common::member_text(msg, "path");
    try {
        // A blank path lists the remote home folder; it is echoed as "~".
        std::string listed = path;
        if (common::strip(path).empty()) {
            path = "~";
            listed = common::strip(connection.run("cd && pwd").out);
            if (listed.empty()) throw mcp_os::RemoteNotFoundError(path);
        }
        json::array names;
        for (const auto& name : connection.listdir(listed)) names.emplace_back(name);
        return json::object{{"type", "ssh_listdir"}, {"path", path}, {"names", std::move(names)}};
    } catch (const mcp_os::RemoteNotFoundError&) {
        return json::object{{"type", "ssh_listdir"}, {"isError", true}, {"error", "no such directory: " + path}};
    } catch (const std::exception& e) {
        return json::object{{"type", "ssh_listdir"}, {"isError", true}, {"error", e.what()}};
    }
}

} // namespace quorv_ai_agent_vyn::web
