// The session's side-panel and chat-list commands: the hub and the tabs call
// them on the session; the panels and the chat list do the work under the
// session's guard.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

boost::asio::awaitable<void> ChatController::refresh_todos(std::string task_id)
{
    auto self = shared_from_this();
    co_await panels_.refresh_todos(std::move(task_id));
}

boost::asio::awaitable<void> ChatController::refresh_plan(std::string task_id)
{
    auto self = shared_from_this();
    co_await panels_.refresh_plan(std::move(task_id));
}

boost::asio::awaitable<void> ChatController::refresh_context(bool force)
{
    auto self = shared_from_this();
    co_await panels_.refresh_context(force);
}

void ChatController::invalidate_chats_cache() noexcept
{
    chats_.invalidate();
}

boost::asio::awaitable<void> ChatController::emit_chats(bool force, std::string active_task_id)
{
    auto self = shared_from_this();
    co_await chats_.emit(force, std::move(active_task_id));
}

boost::asio::awaitable<void> ChatController::emit_cached_panels()
{
    auto self = shared_from_this();
    co_await panels_.emit_cached();

    if (chats_.cached()) {
        json::object copy = *chats_.cached();
        co_await emit(copy);
        co_return;
    }

    const std::string active = state_ ? state_->task_id : std::string();
    std::string title = "Chat";
    if (!active.empty()) {
        auto read = [this, active] { return chat_meta_head(active, MetaRoot(store())); };
        const ChatHeadMeta head = co_await common::run_on_pool(pool_, std::move(read));
        // An unsettled head (a first user message beyond the window, an
        // unreachable store) says nothing about the title.
        if (head.confirmed && !head.title.empty())
            title = head.title;
    }
    json::array chats;
    if (!active.empty())
        chats.push_back(json::object{{"task_id", active}, {"title", title}, {"updated_at", ""}, {"status", ""}});
    json::object placeholder{
        {"type", "chats"}, {"chats", std::move(chats)}, {"active_task_id", active}, {"chats_partial", true}};
    co_await emit(placeholder);
}

} // namespace quorv_ai_agent_vyn::control
