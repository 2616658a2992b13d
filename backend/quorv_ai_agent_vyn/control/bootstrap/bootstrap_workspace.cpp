// Giving a signed-in workspace's session its chat: the saved task resumed,
// or a local draft in its place; the tunnel binding of a router task.

#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

using bootstrap_detail::choose_model;
using bootstrap_detail::prepare_root;
using bootstrap_detail::resolved;
using bootstrap_detail::RootFiles;
using bootstrap_detail::saved_task_id;

asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap_workspace(common::WorkerPool& pool, fs::path root,
                                                                      std::shared_ptr<SharedTunnel> shared,
                                                                      std::string model_id)
{
    root = resolved(root);
    auto prepare = [&root] { return prepare_root(root); };
    const RootFiles files = co_await common::run_on_pool(pool, std::move(prepare));
    const std::string model = choose_model(model_id, shared->model_id);
    const std::string worker_url = shared->tunnel->worker_mcp_os_url();
    auto read_saved = [&root] { return saved_task_id(root); };
    const std::string saved = co_await common::run_on_pool(pool, std::move(read_saved));

    std::string task_id = saved;
    bool resumed = false;
    if (!saved.empty() && !is_draft_task_id(saved)) {
        std::optional<json::object> task;
        bool looked_up = false;
        try {
            task = co_await shared->agent->get_task(saved);
            looked_up = true;
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            bootstrap_detail::log().warn("get_task {} failed: {} (keeping task)", saved, e.what());
        }
        if (looked_up && !task) {
            task_id.clear();
        } else if (looked_up) {
            const json::value* status = task->if_contains("status");
            const bool is_disabled = common::member_flag(*task, "disabled");
            resumed = !is_disabled && status && status->is_string() &&
                      RESUMABLE_STATUSES.contains(std::string_view(status->get_string()));
        }
    }

    if (task_id.empty()) {
        task_id = new_draft_task_id();
        bool carried = false;
        auto open_draft = [&] {
            if (!saved.empty() && saved != task_id && carry_forward_transcript(saved, task_id, MetaRoot(root))) {
                try {
                    delete_transcript(saved, MetaRoot(root));
                } catch (const std::exception&) {
                    // The copy is in place; a stale original is harmless.
                }
                carried = true;
            }
            save_session_state(task_id, root);
        };
        co_await common::run_on_pool(pool, std::move(open_draft));
        if (carried)
            bootstrap_detail::log().info("carried local transcript {} → {}", saved, task_id);
        bootstrap_detail::log().info("local draft chat {} for {} (no remote task yet)", task_id, root.string());
    } else {
        bootstrap_detail::log().info("resumed task {} for {}", task_id, root.string());
    }

    if (!is_draft_task_id(task_id)) {
        mcp_os::register_task_workspace(task_id, root);
        const bool ok = co_await shared->tunnel->register_task(task_id);
        const std::optional<std::string> connection = shared->tunnel->connection_id();
        bootstrap_detail::log().info("registered task {} -> connection {} ok={}", task_id, connection.value_or("None"),
                                     ok ? "True" : "False");
        shared->agent->set_connection_id(connection.value_or(""));
    }

    auto state = std::make_shared<BootstrapState>();
    state->workspace_id = files.workspace_id;
    state->task_id = task_id;
    state->model_id = model;
    state->tunnel = shared->tunnel;
    state->agent = shared->agent;
    state->mcp_router_os_url = shared->mcp_router_os_url;
    state->worker_mcp_os_url = worker_url;
    state->root = root;
    shared->track_task(state);

    if (resumed) {
        // Through the record, so that a success also drops a deferred rebind
        // of the task that would otherwise move it back to an older URL.
        auto guard = co_await shared->rebind_lock->lock();
        co_await shared->rebind_task(task_id, worker_url, state, false);
    }
    co_return state;
}

asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap(asio::any_io_executor executor, common::WorkerPool& pool,
                                                           SharedTunnelOptions options)
{
    std::shared_ptr<SharedTunnel> shared = co_await open_shared_tunnel(executor, pool, std::move(options));
    auto focus = [] { return focus_workspace(mcp_os::env_workspace_root()); };
    fs::path root = co_await common::run_on_pool(pool, std::move(focus));
    std::string no_model;
    co_return co_await bootstrap_workspace(pool, root, shared, no_model);
}

} // namespace quorv_ai_agent_vyn::control
