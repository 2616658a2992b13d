// The turn of a draft chat into a router task on its first message: the
// router's new task takes over the draft's transcript, the session and the
// tunnel follow it, the draft's files go and the tabs learn the new id.

#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

// Runs in stages under the switch lock: the router creates the task, the rows and the session's id
// move to it, the tunnel is rebound, and only then are the draft's files deleted and the tabs
// told. An empty result means there was no state or no authorization; a chat that is no draft
// returns its current id unchanged. Errors from the router or the store leave as exceptions.
boost::asio::awaitable<std::string> SendQueue::materialize_draft_task()
{
    // Holds the session across every suspension below, since session_ is used again after each
    // one.
    auto self = session_.keep_alive();
    if (!session_.state())
        co_return std::string();
    if (session_.is_local_mode() || !session_.state()->agent) {
        json::object msg;
        msg["type"] = "error";
        msg["message"] = "авторизация нужна для отправки";
        msg["recoverable"] = true;
        co_await session_.emit(msg);
        co_return std::string();
    }
    // A chat switch waits for the whole turn: it never lands between the
    // router's answer and the session pointing at the new task.
    auto guard = co_await session_.switch_lock().lock();
    // Waiting for the lock suspends, so the state checked above may be gone by now.
    if (!session_.state())
        co_return std::string();
    // Read only under the lock: if another call converted the draft meanwhile, this one sees the
    // router id and returns it instead of creating a second task.
    const std::string old_id = common::strip(session_.state()->task_id);
    if (!is_draft_task_id(old_id))
        co_return old_id;

    std::string workspace_id = session_.state()->workspace_id;
    if (workspace_id.empty()) {
        auto load = [&workspace_id] { workspace_id = load_or_create_workspace_id().workspace_id; };
        co_await common::run_on_pool(session_.pool(), std::move(load));
    }
    std::shared_ptr<AgentClient> agent = session_.agent_required();
    const std::string mcp_os_url = session_.tunnel_required()->worker_mcp_os_url();
    auto create = agent->create_idle_task(session_.state()->model_id, workspace_id, mcp_os_url);
    const json::value answer = co_await std::move(create);
    // A non-object answer and an object without task_id, such as {}, both give an empty id and end
    // in the throw below, while the session still names the draft.
    const std::string new_id =
        answer.is_object() ? common::member_text(answer.get_object(), "task_id", {.blank = common::Blank::strip})
                           : std::string();
    if (new_id.empty())
        throw std::runtime_error("failed to create agent task");
    // The router's id names files and URL paths from here on.
    common::check_safe_id(new_id, "task id");

    // Must finish before the id changes and the draft's files are deleted; a failure here leaves
    // the session on the draft.
    auto carry = [this, &old_id, &new_id] { (void)carry_forward_transcript(old_id, new_id, MetaRoot(session_.store())); };
    co_await common::run_on_pool(session_.pool(), std::move(carry));
    chats_.forget(old_id);
    chats_.know(new_id);
    // Later steps depend on this assignment: track_task and snapshot_ready work from the state,
    // not from new_id.
    session_.state()->task_id = new_id;
    const std::string state_workspace = session_.state()->workspace_id;
    auto bind = [this, &new_id, &state_workspace] { session_.bind_active_task(new_id, state_workspace); };
    co_await common::run_on_pool(session_.pool(), std::move(bind));
    auto remember = [this, &new_id] {
        save_session_state(new_id, session_.root() ? *session_.root() : std::filesystem::path());
    };
    co_await common::run_on_pool(session_.pool(), std::move(remember));
    if (session_.shared_tunnel()) {
        // The old id is passed explicitly because the state already holds the new one.
        session_.shared_tunnel()->untrack_task(old_id);
        session_.shared_tunnel()->track_task(session_.state());
    }
    auto bind_tunnel = session_.tunnel_required()->register_task(new_id);
    (void)co_await std::move(bind_tunnel);
    if (session_.root()) {
        auto bind_root = [this, &new_id, &state_workspace] {
            mcp_os::register_task_workspace(new_id, *session_.root());
            session_.bind_remote_workspace(new_id, state_workspace);
        };
        co_await common::run_on_pool(session_.pool(), std::move(bind_root));
    }
    // Deletion comes after all the binding steps, so an exception in any of them leaves the
    // draft's files in place.
    auto drop_draft = [this, &old_id] {
        delete_transcript(old_id, MetaRoot(session_.store()));
        delete_events_seq(old_id, MetaRoot(session_.store()));
    };
    co_await common::run_on_pool(session_.pool(), std::move(drop_draft));

    // Sent before the snapshot, so a tab can match its draft id to the new one before ready
    // arrives naming only the new task.
    json::object remapped;
    remapped["type"] = "task_remapped";
    remapped["from"] = old_id;
    remapped["to"] = new_id;
    co_await session_.emit(remapped);
    json::object ready = co_await session_.snapshot_ready();
    co_await session_.emit(ready);
    log().info("materialized draft {} → task {}", old_id, new_id);
    co_return new_id;
}

} // namespace quorv_ai_agent_vyn::control
