// Giving a signed-out workspace's session its chat, offline; and the
// pieces every workspace bootstrap shares.

#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <utility>

#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/system/logging.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace quorv_ai_agent_vyn::control {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace bootstrap_detail {

spdlog::logger& log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.control.bootstrap");
    return *logger;
}

fs::path resolved(const fs::path& root)
{
    return mcp_os::resolve_nonstrict(fs::absolute(root));
}

std::string saved_task_id(const fs::path& root)
{
    const json::object state = load_session_state(root);
    std::string id = common::member_text(state, "task_id");
    if (!id.empty() && !common::is_safe_id(common::strip(id))) {
        log().warn("saved task id {} in session-state.json is not usable; opening a new draft chat",
                   common::py_repr(id));
        return {};
    }
    return id;
}

RootFiles prepare_root(const fs::path& root)
{
    write_env_sh(root);
    write_env_ps1(root);
    return RootFiles{load_or_create_workspace_id(root).workspace_id};
}

std::string choose_model(const std::string& asked, const std::string& shared_model)
{
    std::string model = common::strip(!asked.empty() ? asked : shared_model);
    return model.empty() ? std::string("auto") : model;
}

} // namespace bootstrap_detail

using bootstrap_detail::prepare_root;
using bootstrap_detail::resolved;
using bootstrap_detail::RootFiles;
using bootstrap_detail::saved_task_id;

asio::awaitable<std::shared_ptr<BootstrapState>> bootstrap_local(common::WorkerPool& pool, fs::path root)
{
    root = resolved(root);
    auto prepare = [&root] {
        RootFiles files = prepare_root(root);
        std::string task_id = saved_task_id(root);
        if (task_id.empty()) {
            task_id = new_draft_task_id();
            save_session_state(task_id, root);
        }
        if (!is_draft_task_id(task_id))
            mcp_os::register_task_workspace(task_id, root);
        return std::make_pair(std::move(files), std::move(task_id));
    };
    auto prepared = co_await common::run_on_pool(pool, std::move(prepare));
    bootstrap_detail::log().info("local bootstrap task={} root={} (offline until first external action)",
                                 prepared.second, root.string());
    auto state = std::make_shared<BootstrapState>();
    state->workspace_id = prepared.first.workspace_id;
    state->task_id = prepared.second;
    state->model_id = "auto";
    state->root = root;
    co_return state;
}

} // namespace quorv_ai_agent_vyn::control
