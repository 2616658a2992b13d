// The chat commands of a tab: a new chat, a switch, a closed chat tab, the
// delete that deletes nothing and the context reset; and the drop of a chat
// the user left without writing anything.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// What the emptiness test found in a chat's local transcript.
struct LocalChat {
    bool exists = false;
    bool has_user = false;
};

} // namespace

boost::asio::awaitable<bool> ChatController::command_chat_id_ok(std::string task_id)
{
    auto self = shared_from_this();
    // Chat ids become file names and URL path segments; one that cannot be
    // either never reaches the store or the router.
    std::optional<std::string> refusal;
    try {
        common::check_safe_id(task_id, "chat id");
    } catch (const common::UnsafeIdError& e) {
        refusal = e.what();
    }
    if (!refusal)
        co_return true;
    log().info("chat command refused: {}", *refusal);
    json::object msg = chat_controller_detail::error_message(*refusal);
    co_await emit(msg);
    co_return false;
}

boost::asio::awaitable<bool> ChatController::abandon_empty_chat(std::string task_id, bool allow_active)
{
    auto self = shared_from_this();
    const std::string tid = common::strip(task_id);
    if (!state_ || tid.empty())
        co_return false;
    const bool active = tid == state_->task_id;
    if (active && !allow_active)
        co_return false;
    // Only a chat this session has shown or made may go: any other id could
    // name a chat of another workspace, or one whose history lives only on
    // the router.
    if (!active && !chats_.knows(tid))
        co_return false;

    LocalChat local;
    auto read = [this, &tid, &local] {
        MetaStorePtr meta = store();
        const std::optional<StatPair> stat = meta->stat(transcript_rel(tid));
        local.exists = stat.has_value();
        if (local.exists)
            local.has_user = transcript_has_user_messages(load_transcript(tid, MetaRoot(meta), stat));
    };
    co_await common::run_on_pool(pool_, std::move(read));
    if (local.has_user)
        co_return false;
    const bool draft = is_draft_task_id(tid);
    // A router task without a local transcript is not known to be empty: its
    // history may be on the router alone (another machine, a failed import).
    if (!draft && !local.exists)
        co_return false;

    chats_.forget(tid);
    if (!draft) {
        try {
            std::shared_ptr<AgentClient> agent = agent_required();
            (void)co_await agent->delete_task(tid);
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            // The local clean-up goes on: the chat disappears here even when
            // the router keeps its task (signed out, network, router error).
            log().debug("abandon_empty_chat delete_task {}: {}", tid, e.what());
        }
    }
    auto drop_transcript = [this, &tid] { delete_transcript(tid, MetaRoot(store())); };
    co_await common::run_on_pool(pool_, std::move(drop_transcript));
    auto drop_cursor = [this, &tid] { delete_events_seq(tid, MetaRoot(store())); };
    co_await common::run_on_pool(pool_, std::move(drop_cursor));
    if (shared_)
        shared_->untrack_task(tid);
    co_return true;
}

boost::asio::awaitable<void> ChatController::new_chat(std::string abandon_task_id)
{
    auto self = shared_from_this();
    if (!state_)
        co_return;
    auto guard = co_await switch_lock_.lock();
    const std::string leave = common::strip(abandon_task_id);
    if (!leave.empty()) {
        const bool ok = co_await command_chat_id_ok(leave);
        if (!ok)
            co_return;
        // A chat with a user message simply stays.
        (void)co_await abandon_empty_chat(leave, true);
    }
    co_await activate_task(new_draft_task_id(), true);
}

boost::asio::awaitable<void> ChatController::switch_chat(std::string task_id)
{
    auto self = shared_from_this();
    const std::string tid = common::strip(task_id);
    if (!state_ || tid.empty())
        co_return;
    const bool ok = co_await command_chat_id_ok(tid);
    if (!ok)
        co_return;
    auto guard = co_await switch_lock_.lock();
    if (tid == state_->task_id) {
        co_await emit_chats(false, std::string());
        co_return;
    }
    co_await activate_task(tid, true);
}

boost::asio::awaitable<void> ChatController::abandon_chat(std::string task_id)
{
    auto self = shared_from_this();
    const std::string tid = common::strip(task_id);
    if (tid.empty())
        co_return;
    const bool ok = co_await command_chat_id_ok(tid);
    if (!ok)
        co_return;
    const bool dropped = co_await abandon_empty_chat(tid, false);
    if (!dropped)
        co_return;
    invalidate_chats_cache();
    co_await emit_chats(true, std::string());
}

boost::asio::awaitable<void> ChatController::delete_chat(std::string task_id)
{
    auto self = shared_from_this();
    // The id is only logged; a long one is cut so the log stays readable.
    log().info("delete_chat ignored (chat deletion disabled): {}", std::string_view(task_id).substr(0, 200));
    co_await emit_chats(true, std::string());
}

boost::asio::awaitable<void> ChatController::reset_context()
{
    auto self = shared_from_this();
    co_await new_chat(std::string());
}

} // namespace quorv_ai_agent_vyn::control
