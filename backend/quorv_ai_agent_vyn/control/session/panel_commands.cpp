// The session's side-panel and chat-list commands: the hub and the tabs call
// them on the session; the panels and the chat list do the work under the
// session's guard.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"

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

boost::asio::awaitable<bool> ChatController::emit_known_chats()
{
    auto self = shared_from_this();
    if (dynamic_cast<const RemoteMetaStore*>(built_store().get()) == nullptr)
        co_return false;
    const std::optional<json::object>& known = chats_.cached() ? chats_.cached() : chats_.last_built();
    if (!known) {
        // Nothing built yet (a fresh process): the current chat alone.
        co_await emit_chats_placeholder();
        co_return true;
    }
    json::object copy = *known;
    // A chat dropped since (an abandoned empty chat, a draft renamed by its
    // first send) is left out.
    if (json::array* chats = copy.contains("chats") ? copy["chats"].if_array() : nullptr) {
        json::array kept;
        for (json::value& chat : *chats) {
            const json::object* row = chat.if_object();
            const json::value* id = row != nullptr ? row->if_contains("task_id") : nullptr;
            if (id != nullptr && id->is_string() && chats_.knows(std::string(id->get_string())))
                kept.push_back(std::move(chat));
        }
        *chats = std::move(kept);
    }
    // Stamped again for the chat the session is on now.
    copy.erase("task_id");
    if (state_)
        copy["active_task_id"] = state_->task_id;
    // The next build asks the host, however young the cache: what was
    // just painted is checked at once.
    chats_.invalidate();
    co_await emit(copy);
    co_return true;
}

boost::asio::awaitable<void> ChatController::emit_cached_panels(bool chats_shown)
{
    auto self = shared_from_this();
    co_await panels_.emit_cached();
    if (chats_shown)
        co_return;

    if (chats_.cached()) {
        json::object copy = *chats_.cached();
        co_await emit(copy);
        co_return;
    }
    co_await emit_chats_placeholder();
}

boost::asio::awaitable<void> ChatController::emit_chats_placeholder()
{
    auto self = shared_from_this();
    const std::string active = state_ ? state_->task_id : std::string();
    std::string title = "Chat";
    if (!active.empty()) {
        auto read = [this, active] {
            // Only paints a title; after an SSH start the prefetch holds it.
            const MetaReadScope scope;
            return chat_meta_head(active, MetaRoot(store()));
        };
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
