// The chat list sent to the tabs, and its short-lived cache.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

void ChatController::invalidate_chats_cache() noexcept
{
    chats_cache_.reset();
}

boost::asio::awaitable<void> ChatController::emit_chats(bool force, std::string active_task_id)
{
    auto self = shared_from_this();
    const bool fresh = chats_cache_ && clock_.monotonic_seconds() - chats_fetched_ts_ < CHATS_TTL_S;
    if (chats_cache_ && (!force || fresh)) {
        json::object copy = *chats_cache_;
        co_await emit(copy);
        co_return;
    }
    json::object msg = co_await list_chats(std::move(active_task_id));
    chats_cache_ = msg;
    chats_fetched_ts_ = clock_.monotonic_seconds();
    co_await emit(msg);
    // Later copies carry the chat id the first emission stamped.
    if (chats_cache_ && !chats_cache_->contains("task_id") && msg.contains("task_id"))
        (*chats_cache_)["task_id"] = msg["task_id"];
}

boost::asio::awaitable<json::object> ChatController::list_chats(std::string active_task_id)
{
    auto self = shared_from_this();
    json::object msg;
    msg["type"] = "chats";
    msg["chats"] = json::array{};
    if (!state_) {
        msg["active_task_id"] = "";
        co_return msg;
    }
    std::string active = common::strip(!active_task_id.empty() ? active_task_id : state_->task_id);
    // FIXME: the rows (the router's tasks merged with the stored
    // transcripts, titled, the active chat first) come with the chat list.
    msg["active_task_id"] = std::move(active);
    co_return msg;
}

} // namespace quorv_ai_agent_vyn::control
