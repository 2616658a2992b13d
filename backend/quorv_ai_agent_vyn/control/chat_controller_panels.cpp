// The todo and plan panels as the router's events update them: each chat's
// normalized list and plan are kept and sent as "todos" and "plan".
//
// FIXME: the panels' own fetch path (the idle throttle, the draft and
// signed-out fallbacks of the todo list) comes with the side panels; here is
// what the live events need.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"
#include "quorv_ai_agent_vyn/control/plan.hpp"
#include "quorv_ai_agent_vyn/control/todos.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

boost::asio::awaitable<void> ChatController::set_todos(json::value items, std::string task_id)
{
    auto self = shared_from_this();
    const std::string chat = !task_id.empty() ? task_id : (state_ ? state_->task_id : std::string());
    json::array normalized = normalize_todo_items(items);
    todos_by_tid_[chat] = normalized;
    if (!state_ || chat == state_->task_id)
        todos_ = normalized;
    json::object msg = todos_envelope(normalized);
    co_await emit(msg, chat);
}

boost::asio::awaitable<void> ChatController::set_plan(json::value raw, std::string task_id)
{
    auto self = shared_from_this();
    const std::string chat = !task_id.empty() ? task_id : (state_ ? state_->task_id : std::string());
    json::object normalized = normalize_plan(raw);
    plan_by_tid_[chat] = normalized;
    if (!state_ || chat == state_->task_id)
        plan_ = normalized;
    json::object msg = plan_envelope(normalized);
    co_await emit(msg, chat);
}

boost::asio::awaitable<void> ChatController::refresh_plan(std::string task_id)
{
    auto self = shared_from_this();
    const std::string chat = !task_id.empty() ? task_id : (state_ ? state_->task_id : std::string());
    if (is_draft_task_id(chat) || is_local_mode()) {
        auto held = plan_by_tid_.find(chat);
        json::object msg = plan_envelope(held != plan_by_tid_.end() ? json::value(held->second) : json::value());
        co_await emit(msg, chat);
        co_return;
    }
    std::optional<json::value> plan;
    try {
        std::shared_ptr<AgentClient> agent = agent_required();
        const json::value answer = co_await agent->get_plan(chat);
        const json::value* p = answer.is_object() ? answer.get_object().if_contains("plan") : nullptr;
        plan = p != nullptr ? *p : json::value();
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().warn("get_plan failed: {}", e.what());
        co_return;
    }
    co_await set_plan(std::move(*plan), chat);
}

boost::asio::awaitable<void> ChatController::refresh_todos(std::string task_id)
{
    // FIXME: the fetch (idle throttle, draft and signed-out fallbacks) comes
    // with the side panels; until then the cached list is re-sent.
    auto self = shared_from_this();
    const std::string chat = !task_id.empty() ? task_id : (state_ ? state_->task_id : std::string());
    auto held = todos_by_tid_.find(chat);
    json::object msg = todos_envelope(held != todos_by_tid_.end() ? held->second : todos_);
    co_await emit(msg, chat);
}

boost::asio::awaitable<void> ChatController::refresh_context(bool force)
{
    // FIXME: the context gauge comes with the side panels.
    (void)force;
    co_return;
}

} // namespace quorv_ai_agent_vyn::control
