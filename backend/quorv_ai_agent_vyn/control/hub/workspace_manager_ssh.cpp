// The workspace hub's SSH workspaces: adding a folder on a configured host,
// and asking the tabs for the login terminal when a focused SSH workspace's
// master connection is down.
//
// Every ssh call (alias resolution, master check, folder test, the marker)
// runs on the worker pool: each may take up to its own time limit, and on
// the loop it would hold up every tab's stream meanwhile.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/remote_workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_config.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The registry's host and user, as text.
std::string text_value(const std::optional<json::value>& value)
{
    return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// The workspace's name: the remote folder's last component ("/a/b/" names
// "b"), else the start of its id.
std::string ssh_workspace_name(const std::string& remote_path, const std::string& workspace_id)
{
    std::string_view path = remote_path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (name.empty()) name = common::cp_slice(workspace_id, 0, 8);
    return name;
}

} // namespace

asio::awaitable<std::string> WorkspaceHub::workspace_add_ssh(std::string host, std::string remote_path,
                                                            UiClientPtr client)
{
    auto self = shared_from_this();
    co_await ensure_started();

    // The checks leave the host, the registry and the sessions untouched.
    // The alias and the path's form are judged before any ssh runs: a text
    // ssh could read as an option never reaches it, and a path the host
    // would read from another folder (a relative one, or "~" that no shell
    // expands inside quotes) never reaches the host.
    auto check = [host, remote_path]() -> mcp_os::SshHost {
        const std::string alias = common::strip(host);
        const std::string unusable = common::py_repr(host) + " is not a usable ssh Host alias";
        if (!mcp_os::is_safe_ssh_name(alias)) throw SshAddRefused("ssh_host_unusable", unusable);
        const std::string folder = common::strip(remote_path);
        if (!folder.starts_with('/'))
            throw SshAddRefused("ssh_path_not_absolute",
                                "remote path must be absolute (a leading ~ is not expanded): " + folder);
        const json::object info = mcp_os::ssh_config_for_ui(alias);
        if (common::member_string(info, "hostname").empty() && common::member_string(info, "user").empty())
            throw SshAddRefused("ssh_host_unusable", unusable);
        mcp_os::SshHost described({.host = alias, .remote_path = folder, .via_config = true});
        const mcp_os::SshConnection connection(described);
        if (!connection.is_master_alive())
            throw SshAddRefused("ssh_not_connected", mcp_os::ensure_master_hint(described));
        if (!connection.test(described.remote_path(), mcp_os::RemoteTest::Directory))
            throw SshAddRefused("ssh_not_a_directory", "remote path is not a directory: " + described.remote_path());
        return described;
    };
    const mcp_os::SshHost described = co_await common::run_on_pool(*workers_, std::move(check));

    auto identify = [described]() -> std::pair<std::string, fs::path> {
        std::string id;
        try {
            id = remote_load_or_create_workspace_id(mcp_os::SshConnection(described), described.remote_path())
                     .workspace_id;
        } catch (const std::exception& e) {
            std::throw_with_nested(std::invalid_argument(std::string("cannot read remote .plimo marker: ") + e.what()));
        }
        return {id, ssh_stub_dir(id)};
    };
    const auto identified = co_await common::run_on_pool(*workers_, std::move(identify));
    const std::string& wid = identified.first;
    const fs::path& stub = identified.second;

    // The row first: the session is built from it, so the chats live on the
    // host from the first message on (and whatever the stub still holds
    // moves there), never in the stub where no other machine sees them.
    try {
        (void)add_workspace_ssh(AddSshWorkspaceOptions{.workspace_id = wid,
                                                       .host = described.host(),
                                                       .remote_path = described.remote_path(),
                                                       .local_stub = stub,
                                                       .name = ssh_workspace_name(described.remote_path(), wid)});
    } catch (const RegistryError& e) {
        // The folder's identity is another row's (the same folder reached
        // through another alias, or a copied marker): that row stays as it is.
        if (!std::string_view(e.what()).ends_with(" is already registered")) throw;
        throw SshAddRefused("ssh_already_registered", e.what());
    }
    drop_broken(wid);
    std::shared_ptr<ChatController> session;
    std::exception_ptr failure;
    try {
        session = co_await ensure_session(wid, stub);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (common::is_cancellation(failure)) std::rethrow_exception(failure);
        // Listed, and shown broken with the reason; a focus tries again.
        co_await list_failed_start(wid, failure);
        std::rethrow_exception(failure);
    }

    // From here on tool calls of its chats work on the remote folder.
    const mcp_os::WorkspaceBinding binding{.local_root = stub,
                                           .remote = std::make_shared<const mcp_os::SshHost>(described)};
    if (const auto& state = session->state()) mcp_os::register_task_workspace_binding(state->task_id, binding);
    for (const auto& task_id : session->known_task_ids()) mcp_os::register_task_workspace_binding(task_id, binding);

    co_await focus(wid, true);
    co_await show_workspace_after_command(std::move(client), wid, "full");
    co_return wid;
}

asio::awaitable<void> WorkspaceHub::maybe_emit_ssh_login(std::string workspace_id)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        const auto row = get_workspace(workspace_id);
        if (!row) co_return;
        const mcp_os::SshHost described = mcp_os::SshHost::from_registry(to_json(*row));
        // Null when the master answers.
        auto probe = [described]() -> std::shared_ptr<json::object> {
            const mcp_os::SshConnection connection(described);
            if (connection.is_master_alive()) return nullptr;
            return std::make_shared<json::object>(json::object{
                {"type", "ssh_master_status"},
                {"workspace_id", ""},
                {"host", described.host()},
                {"user", described.user()},
                {"port", described.port()},
                {"connected", false},
                {"login_command", connection.login_command()},
                {"error", mcp_os::ensure_master_hint(described)},
                {"focus", true},
            });
        };
        auto msg = co_await common::run_on_pool(*workers_, std::move(probe));
        if (!msg) co_return;
        (*msg)["workspace_id"] = workspace_id;
        co_await broadcast(std::move(*msg));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (common::is_cancellation(failure)) std::rethrow_exception(failure);
    hub_detail::hub_logger()->debug("ssh login hint failed for {}: {}", workspace_id, common::error_text(failure));
}

asio::awaitable<void> WorkspaceHub::tell_host_status(std::string workspace_id, UiClientPtr client, bool answering)
{
    auto self = shared_from_this();
    json::object msg{{"type", "ssh_host_status"}, {"answering", answering}};
    if (const auto row = get_workspace(workspace_id); row && row->is_ssh()) {
        msg["host"] = text_value(row->host);
        msg["user"] = text_value(row->user);
    }
    co_await deliver_for_workspace(std::move(client), std::move(workspace_id), std::move(msg));
}

asio::awaitable<void> WorkspaceHub::notice_silent_host(std::string workspace_id, UiClientPtr client,
                                                      std::shared_ptr<bool> told)
{
    auto self = shared_from_this();
    co_await clock_->sleep_for(SSH_SILENT_AFTER);
    *told = true;
    co_await tell_host_status(workspace_id, client, false);
    // The chat list as last seen, so the tab shows the workspace's chats
    // while the host's own answer is awaited; nothing is read from the host.
    json::object chats{{"type", "chats"}, {"chats", json::array()}, {"active_task_id", ""}};
    if (auto session = session_for(workspace_id)) {
        // The last list built, also once a focus has dropped the cache for
        // its own build.
        if (const auto& cached = session->chats().cached()) chats = *cached;
        else if (const auto& built = session->chats().last_built()) chats = *built;
        else if (const auto& state = session->state()) chats["active_task_id"] = state->task_id;
    }
    co_await deliver_for_workspace(std::move(client), std::move(workspace_id), std::move(chats));
}

asio::awaitable<void> WorkspaceHub::announce_master_state(fs::path control_socket, bool alive)
{
    auto self = shared_from_this();
    std::vector<json::object> messages;
    try {
        for (const auto& row : load_registry().workspaces) {
            if (!row.enabled || !row.is_ssh()) continue;
            const mcp_os::SshHost described = mcp_os::SshHost::from_registry(to_json(row));
            if (described.control_socket() != control_socket) continue;
            json::object msg{{"type", "ssh_master_status"},
                             {"workspace_id", row.id},
                             {"host", described.host()},
                             {"user", described.user()},
                             {"port", described.port()},
                             {"connected", alive},
                             {"change", alive ? "back" : "lost"}};
            if (!alive) {
                const mcp_os::SshConnection connection(described);
                msg["login_command"] = connection.login_command();
                msg["error"] = mcp_os::ensure_master_hint(described);
            } else if (auto session = session_for(row.id)) {
                // The run ends the host could not take while the master was
                // gone land now, not at the end of their back-off.
                session->live().wake_kept_run_ends();
            }
            messages.push_back(std::move(msg));
        }
    } catch (const std::exception& e) {
        hub_detail::hub_logger()->debug("ssh master status for the tabs failed: {}", e.what());
    }
    for (auto& msg : messages) co_await broadcast(std::move(msg));
}

} // namespace quorv_ai_agent_vyn::control
