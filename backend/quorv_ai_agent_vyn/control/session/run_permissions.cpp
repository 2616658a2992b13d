// Answers to the agent's permission requests: the user's, and the denial of
// every open request once no tab is left to answer.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::error_text;
using chat_controller_detail::log;

namespace {

// The cards left once the one answered is gone; anything that is no card
// goes too.
json::array without_card(const json::value* cards, const std::string& answered, const std::string& call_id)
{
    json::array kept;
    if (!cards || !cards->is_array())
        return kept;
    for (const json::value& card : cards->get_array()) {
        if (!card.is_object())
            continue;
        const json::object& c = card.get_object();
        if (common::member_text(c, "permissionRequestId") != answered &&
            common::member_text(c, "toolCallId") != call_id)
            kept.push_back(card);
    }
    return kept;
}

} // namespace

boost::asio::awaitable<void> ChatController::resolve_permission(std::string permission_request_id,
                                                                std::int64_t decision, std::int64_t scope,
                                                                std::string tool_call_id)
{
    auto self = shared_from_this();
    if (!state_)
        co_return;
    const std::string request_id = common::strip(permission_request_id);
    std::string call_id = common::strip(tool_call_id);
    if (call_id.empty())
        call_id = request_id;
    if (request_id.empty() && call_id.empty()) {
        json::object msg;
        msg["type"] = "error";
        msg["message"] = "permission id missing";
        msg["recoverable"] = true;
        msg["permission_request_id"] = "";
        co_await emit(msg);
        co_return;
    }
    if (is_local_mode())
        co_return;

    const std::string answered = !request_id.empty() ? request_id : call_id;
    // Gone from the set before the router is asked, and also when it fails:
    // a later bubble that still lists the card brings it back.
    live_.settle_permission(request_id);
    live_.settle_permission(call_id);
    std::string chat = common::strip(!watch_.watch_task_id().empty() ? watch_.watch_task_id() : state_->task_id);
    if (chat.empty())
        chat = state_->task_id;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = agent_required();
        auto answer = agent->resolve_permission(chat, answered, decision, scope, call_id);
        json::value accepted = co_await std::move(answer);
        (void)accepted;
    }());
    if (failure) {
        log().warn("resolve_permission failed: {}", error_text(failure));
        json::object msg;
        msg["type"] = "error";
        msg["message"] = "permission resolve failed";
        msg["recoverable"] = true;
        msg["permission_request_id"] = answered;
        co_await emit(msg);
        co_return;
    }

    const std::string live = !run_.bubble_run().empty() ? run_.bubble_run() : run_.active_run();
    auto cached = live.empty() ? live_.bubbles().end() : live_.bubbles().find(live);
    if (cached != live_.bubbles().end() && cached->second) {
        json::object bubble = *cached->second;
        bubble["pendingPermissions"] = without_card(bubble.if_contains("pendingPermissions"), answered, call_id);
        live_.set_bubble(live, live_bubble::share(bubble));
        json::object msg;
        msg["type"] = "bubble";
        msg["run_id"] = live;
        msg["bubble"] = std::move(bubble);
        msg["done"] = false;
        msg["task_id"] = !watch_.watch_task_id().empty() ? watch_.watch_task_id() : (state_ ? state_->task_id : std::string());
        co_await emit(msg);
    }
    json::object msg;
    msg["type"] = "permission";
    msg["permission_request_id"] = answered;
    msg["pending"] = false;
    msg["ok"] = decision == PERMISSION_DECISION_APPROVE;
    co_await emit(msg);
}

boost::asio::awaitable<void> ChatController::auto_deny_pending_permissions()
{
    auto self = shared_from_this();
    // Fixed at the start, in text order (byte order of UTF-8 is code point
    // order); cards that appear meanwhile wait for the next round.
    const std::vector<std::string> ids(live_.pending_permissions().begin(), live_.pending_permissions().end());
    for (const std::string& id : ids) {
        auto deny = resolve_permission(id, PERMISSION_DECISION_DENY, PERMISSION_SCOPE_ONCE, std::string());
        std::optional<std::string> failed = co_await common::failure_of(std::move(deny));
        if (failed)
            log().warn("auto-deny permission {} failed: {}", id, *failed);
    }
}

} // namespace quorv_ai_agent_vyn::control
