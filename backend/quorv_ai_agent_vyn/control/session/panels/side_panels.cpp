// The todo and plan panels. The two are twins: the same steps, with their
// own router call, member of the answer, fetch times and caches.

#include "quorv_ai_agent_vyn/control/session/panels/side_panels.hpp"

#include <exception>
#include <map>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/cloud/plan.hpp"
#include "quorv_ai_agent_vyn/control/cloud/todos.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

std::string SidePanels::active_chat_id() const
{
    return session_.state() ? session_.state()->task_id : std::string();
}

std::string SidePanels::panel_chat_id(const std::string& task_id) const
{
    return common::strip(!task_id.empty() ? task_id : active_chat_id());
}

bool SidePanels::fetch_due(const std::string& chat, const std::map<std::string, double>& fetched) const
{
    if (!session_.state() || is_draft_task_id(chat) || session_.is_local_mode())
        return false;
    // While a run is active every refresh fetches: the panels change with it.
    if (session_.run().busy())
        return true;
    auto last = fetched.find(chat);
    const double elapsed = session_.clock().monotonic_seconds() - (last != fetched.end() ? last->second : 0.0);
    return !(elapsed < IDLE_RPC_TTL_S);
}

boost::asio::awaitable<void> SidePanels::set_todos(json::value items, std::string task_id)
{
    const std::string chat = panel_chat_id(task_id);
    json::array normalized = normalize_todo_items(items);
    todos_by_tid_[chat] = normalized;
    // The active chat is read at the store: a late answer for a chat left
    // meanwhile updates only that chat's entry.
    if (chat == active_chat_id())
        todos_ = normalized;
    json::object msg = todos_envelope(normalized);
    co_await session_.emit(msg, chat);
}

boost::asio::awaitable<void> SidePanels::set_plan(json::value raw, std::string task_id)
{
    const std::string chat = panel_chat_id(task_id);
    json::object normalized = normalize_plan(raw);
    plan_by_tid_[chat] = normalized;
    if (chat == active_chat_id())
        plan_ = normalized;
    json::object msg = plan_envelope(normalized);
    co_await session_.emit(msg, chat);
}

boost::asio::awaitable<std::optional<json::value>> SidePanels::fetch_panel(
    std::string chat, std::map<std::string, double>& fetched, std::string_view what, std::string_view member,
    boost::asio::awaitable<json::value> (AgentClient::*get)(std::string))
{
    std::optional<json::value> found;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        const json::value answer = co_await ((*agent).*get)(chat);
        fetched[chat] = session_.clock().monotonic_seconds();
        const json::value* value = answer.is_object() ? answer.get_object().if_contains(member) : nullptr;
        found = value != nullptr ? *value : json::value();
    }());
    if (failure)
        log().debug("{} failed: {}", what, chat_controller_detail::error_text(failure));
    co_return found;
}

boost::asio::awaitable<void> SidePanels::refresh_todos(std::string task_id)
{
    const std::string chat = panel_chat_id(task_id);
    // Looked up once: every skip and the failure path send this same list,
    // whatever the caches hold by then.
    json::array fallback;
    if (auto held = todos_by_tid_.find(chat); held != todos_by_tid_.end())
        fallback = held->second;
    else if (chat == active_chat_id())
        fallback = todos_;

    if (!fetch_due(chat, last_todos_fetch_by_tid_)) {
        json::object msg = todos_envelope(fallback);
        co_await session_.emit(msg, chat);
        co_return;
    }

    std::optional<json::value> member =
        co_await fetch_panel(chat, last_todos_fetch_by_tid_, "get_todo", "items", &AgentClient::get_todo);
    if (!member) {
        json::object msg = todos_envelope(fallback);
        co_await session_.emit(msg, chat);
        co_return;
    }
    json::value items(normalize_todo_items(*member));
    co_await set_todos(std::move(items), chat);
}

boost::asio::awaitable<void> SidePanels::refresh_plan(std::string task_id)
{
    const std::string chat = panel_chat_id(task_id);
    json::object fallback;
    if (auto held = plan_by_tid_.find(chat); held != plan_by_tid_.end())
        fallback = held->second;
    else if (chat == active_chat_id())
        fallback = plan_;

    if (!fetch_due(chat, last_plan_fetch_by_tid_)) {
        json::object msg = plan_envelope(fallback);
        co_await session_.emit(msg, chat);
        co_return;
    }

    std::optional<json::value> member =
        co_await fetch_panel(chat, last_plan_fetch_by_tid_, "get_plan", "plan", &AgentClient::get_plan);
    if (!member) {
        json::object msg = plan_envelope(fallback);
        co_await session_.emit(msg, chat);
        co_return;
    }
    // Only an object counts: a plan sent as text or a list is the empty
    // plan, it is not decoded.
    json::value plan = member->is_object() ? std::move(*member) : json::value(json::object());
    co_await set_plan(std::move(plan), chat);
}

} // namespace quorv_ai_agent_vyn::control
