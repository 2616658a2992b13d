// Binding a chat to the workspace: the process-wide active chat, root and
// meta store, the task's entry in the sandbox's task registry (and, for an
// SSH workspace, its binding to the host), and the one-time migration of a
// legacy transcript. Blocking: callers run these on the worker pool, as
// bind_active_task_on_pool does for the hub.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"

namespace quorv_ai_agent_vyn::control {

namespace fs = std::filesystem;
using chat_controller_detail::log;

namespace {

std::string path_without_trailing_slashes(std::string text)
{
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

} // namespace

void ChatController::bind_active_task(std::string_view task_id, std::string_view workspace_id)
{
    const std::string tid = common::strip(task_id);
    // The chat, the root and the session's store become the active ones in
    // one step.
    set_active_task_id(tid, root_, store());
    if (!tid.empty() && root_ && !is_draft_task_id(tid)) {
        mcp_os::register_task_workspace(tid, *root_);
        bind_remote_workspace(tid, workspace_id);
    }
    if (tid.empty())
        return;
    const MetaStorePtr meta = store();
    const std::string id = meta ? meta->id() : std::string();
    {
        std::lock_guard lock(legacy_mutex_);
        if (!id.empty() && legacy_absent_in_ == id)
            return;
    }
    if (!migrate_legacy_transcript(tid, MetaRoot(meta)) && !id.empty()) {
        std::lock_guard lock(legacy_mutex_);
        legacy_absent_in_ = id;
    }
}

boost::asio::awaitable<void> ChatController::bind_active_task_on_pool(std::string task_id)
{
    auto self = shared_from_this();
    // The state's workspace id is read here, on the loop.
    std::string workspace_id = state_ ? state_->workspace_id : std::string();
    co_await rebind_started(std::move(task_id), std::move(workspace_id));
}

void ChatController::bind_remote_workspace(std::string_view task_id, std::string_view workspace_id) const
{
    const std::string tid = common::strip(task_id);
    if (tid.empty() || !root_)
        return;
    try {
        std::optional<WorkspaceRow> row;
        if (!workspace_id.empty())
            row = get_workspace(workspace_id);
        if (!row) {
            const std::string root_text = path_without_trailing_slashes(root_->string());
            for (const WorkspaceRow& candidate : load_registry().workspaces) {
                if (path_without_trailing_slashes(candidate.path) == root_text) {
                    row = candidate;
                    break;
                }
            }
        }
        if (!row)
            return;
        std::optional<mcp_os::SshHost> host = mcp_os::remote_for_registry_row(to_json(*row));
        if (!host)
            return;
        mcp_os::register_task_workspace_binding(
            tid, mcp_os::WorkspaceBinding{*root_, std::make_shared<const mcp_os::SshHost>(std::move(*host))});
    } catch (const std::exception& e) {
        log().debug("bind remote workspace failed: {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
