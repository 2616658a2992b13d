// The workspace hub's commands on local workspaces: focusing one, adding a
// folder, disabling one. Each ends by sending every tab the workspace list.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/hub/hub_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/local_files.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

bool has_session(const std::vector<std::pair<std::string, std::shared_ptr<ChatController>>>& sessions,
                 std::string_view id)
{
    return std::any_of(sessions.begin(), sessions.end(), [&](const auto& entry) { return entry.first == id; });
}

// A folder as the user typed it: "~" expanded, absolute, links resolved; a
// folder that does not exist stays as far as it resolves. An empty text is
// the backend's working directory.
fs::path resolve_folder(const std::string& path)
{
    fs::path expanded = expand_user(fs::path(path));
    if (expanded.empty()) expanded = fs::current_path();
    return fs::weakly_canonical(fs::absolute(expanded));
}

} // namespace

asio::awaitable<void> WorkspaceHub::workspace_focus(std::string workspace_id, UiClientPtr client)
{
    auto self = shared_from_this();
    const std::string wid = common::strip(workspace_id);
    const auto row = get_workspace(wid);
    if (!row || !row->enabled) throw std::invalid_argument("workspace not available: " + wid);
    const bool ssh = common::lower(common::strip(row->type)) == "ssh";
    if (!ssh) {
        co_await focus_workspace_command(wid, std::move(client), false);
        co_return;
    }

    // A host that does not answer holds this focus for as long as its
    // operations wait; after a few seconds the tab is told so and shown the
    // chats this process knows, and the notice clears once the focus ends.
    auto told = std::make_shared<bool>(false);
    auto notice = common::BackgroundTask::start(executor_, notice_silent_host(wid, client, told), "ssh host notice");
    struct StopNotice {
        common::TaskPtr& task;
        ~StopNotice()
        {
            if (common::is_running(task)) task->cancel();
        }
    } stop_notice{notice};
    co_await focus_workspace_command(wid, client, true);
    if (common::is_running(notice)) notice->cancel();
    if (*told) co_await tell_host_status(wid, std::move(client), true);
}

asio::awaitable<void> WorkspaceHub::focus_workspace_command(std::string wid, UiClientPtr client, bool ssh)
{
    auto self = shared_from_this();
    const auto row = get_workspace(wid);
    if (!row || !row->enabled) throw std::invalid_argument("workspace not available: " + wid);

    // A session that no longer fits (built before a sign-in or sign-out the
    // boot has not caught up with, or on an SSH workspace's stub) is rebuilt
    // here as a missing one is built.
    bool serving = false;
    for (const auto& [key, stored] : sessions_) serving = serving || (key == wid && session_fits(key, *stored));
    if (!serving) {
        drop_broken(wid);
        std::exception_ptr failure;
        try {
            // A local folder deleted since it was added, or replaced by a
            // file, holds no workspace: its start is refused as adding it
            // would be, before the session writes anything at that path.
            if (!ssh) {
                auto check = [path = row->path] {
                    const fs::path folder = resolve_folder(path);
                    std::error_code ec;
                    if (!fs::is_directory(folder, ec)) throw std::invalid_argument("not a directory: " + folder.string());
                };
                co_await common::run_on_pool(*workers_, std::move(check));
            }
            (void)co_await ensure_session(wid, fs::path(row->path));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (common::is_cancellation(failure)) std::rethrow_exception(failure);
            // The tabs show the workspace as broken, with the reason.
            co_await list_failed_start(wid, failure);
            std::rethrow_exception(failure);
        }
    }
    // The login hint beside the focus: binding the chat and painting the
    // tab read the chats on the host, which wait out their own limits while
    // the master hangs, and the user is told to log in without waiting for
    // them; nor does the paint wait for the master's check (with the master
    // gone, the reads fail at once on their own). The command answers once
    // the hint is out.
    common::TaskPtr login_hint;
    if (ssh) login_hint = common::BackgroundTask::start(executor_, maybe_emit_ssh_login(wid), "ssh login hint");
    struct StopHint {
        common::TaskPtr& task;
        ~StopHint()
        {
            if (common::is_running(task)) task->cancel();
        }
    } stop_hint{login_hint};
    co_await focus(wid, true);
    ensure_legacy_migration_task();
    co_await show_workspace_after_command(std::move(client), wid, "focus");
    if (login_hint) co_await login_hint->wait();
}

asio::awaitable<void> WorkspaceHub::workspace_add(std::string path, UiClientPtr client)
{
    auto self = shared_from_this();
    co_await ensure_started();

    // The folder's preparation touches the disk only: the pool does it.
    auto prepare = [path]() -> std::pair<fs::path, std::string> {
        const fs::path folder = resolve_folder(path);
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw std::invalid_argument("not a directory: " + folder.string());
        (void)write_env_sh(folder);
        return {folder, load_or_create_workspace_id(folder).workspace_id};
    };
    const auto prepared = co_await common::run_on_pool(*workers_, std::move(prepare));
    const fs::path& folder = prepared.first;
    const std::string& wid = prepared.second;

    (void)co_await ensure_session(wid, folder);
    (void)add_workspace(folder, AddWorkspaceOptions{.workspace_id = wid, .name = folder.filename().string()});
    co_await focus(wid, true);
    ensure_legacy_migration_task();
    co_await show_workspace_after_command(std::move(client), wid, "full");
}

asio::awaitable<void> WorkspaceHub::show_workspace_after_command(UiClientPtr client, std::string workspace_id,
                                                                std::string mode)
{
    auto self = shared_from_this();
    if (client) {
        client->viewing_id = std::move(workspace_id);
        ++client->ui_generation;
        co_await refresh_client_ui(std::move(client), std::move(mode));
    } else {
        co_await refresh_focused_ui(std::move(mode));
    }
    co_await emit_workspaces();
}

asio::awaitable<void> WorkspaceHub::workspace_disable(std::string workspace_id)
{
    auto self = shared_from_this();
    const std::string wid = common::strip(workspace_id);
    // The workspace's root on this machine, for its browser profile: the
    // registry row's path, else the session's root.
    std::filesystem::path root;
    if (auto row = get_workspace(wid); row && !common::strip(row->path).empty()) {
        root = row->path;
    } else if (auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& e) { return e.first == wid; });
               it != sessions_.end() && it->second->root()) {
        root = *it->second->root();
    }

    if (auto session = erase_session(wid)) {
        co_await session->stop_background();
        if (const auto& state = session->state()) {
            // Tool calls of its chat no longer land in this workspace.
            mcp_os::unregister_task_workspace(state->task_id);
            if (shared_) shared_->untrack_task(state->task_id);
        }
    }
    // Its browser closes and its profile goes, open or not; a failure here
    // stops nothing else.
    {
        auto browsers = browsers_ ? browsers_ : mcp_os::browser::BrowserPool::get_instance();
        const bool open = browsers->get_existing(wid) != nullptr;
        if (auto failure = co_await common::caught(browsers->close(wid, true)))
            hub_detail::hub_logger()->debug("workspace_disable: browser close failed: {}", common::error_text(failure));
        if (!open && !root.empty())
            (void)co_await common::caught(browsers->wipe_profile(root));
    }

    (void)set_enabled(wid, false);
    std::string next = load_registry().focused_id;
    if (next.empty() && !sessions_.empty()) next = sessions_.front().first;
    if (!next.empty() && has_session(sessions_, next)) {
        co_await focus(next, false);
    } else {
        set_focused_id("");
        ++ui_generation_;
        reattach_session_emitters();
    }
    drop_broken(wid);

    const auto tabs = clients_;
    for (const auto& tab : tabs) {
        if (effective_viewing(*tab) != wid) continue;
        tab->viewing_id = focused_id();
        ++tab->ui_generation;
        co_await refresh_client_ui(tab, "focus");
    }
    co_await emit_workspaces();
}

} // namespace quorv_ai_agent_vyn::control
