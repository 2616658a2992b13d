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

asio::awaitable<void> WorkspaceHub::workspace_add_ssh(std::string host, std::string remote_path, UiClientPtr client)
{
    auto self = shared_from_this();
    co_await ensure_started();

    // The checks leave the host, the registry and the sessions untouched.
    auto check = [host, remote_path]() -> mcp_os::SshHost {
        const json::object info = mcp_os::ssh_config_for_ui(host);
        if (common::member_string(info, "hostname").empty() && common::member_string(info, "user").empty())
            throw std::invalid_argument(common::py_repr(host) + " is not a usable ssh Host alias");
        mcp_os::SshHost described({.host = host, .remote_path = remote_path, .via_config = true});
        const mcp_os::SshConnection connection(described);
        if (!connection.is_master_alive()) throw std::invalid_argument(mcp_os::ensure_master_hint(described));
        if (!connection.test(described.remote_path(), mcp_os::RemoteTest::Directory))
            throw std::invalid_argument("remote path is not a directory: " + described.remote_path());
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
    (void)add_workspace_ssh(AddSshWorkspaceOptions{.workspace_id = wid,
                                                   .host = described.host(),
                                                   .remote_path = described.remote_path(),
                                                   .local_stub = stub,
                                                   .name = ssh_workspace_name(described.remote_path(), wid)});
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
    logger()->debug("ssh login hint failed for {}: {}", workspace_id, common::error_text(failure));
}

} // namespace quorv_ai_agent_vyn::control
