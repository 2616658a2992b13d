// UI emission and the session's mode guards.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

constexpr const char* AUTH_REQUIRED_TEXT = "auth_required: sign in before cloud requests";

std::string member_for_log(const json::object& msg, std::string_view key)
{
    const json::value* v = msg.if_contains(key);
    return v ? common::py_str(*v) : "None";
}

// Failures of a sink whose tab has gone away: worth a debug line only.
bool is_gone_tab(const std::string& text)
{
    const std::string lowered = common::lower(text);
    return lowered.find("not connected") != std::string::npos || lowered.find("accept") != std::string::npos ||
           lowered.find("close") != std::string::npos;
}

} // namespace

void ChatController::add_emitter(EmitFnPtr emit)
{
    if (!emit || std::find(emitters_.begin(), emitters_.end(), emit) != emitters_.end())
        return;
    emitters_.push_back(std::move(emit));
}

void ChatController::remove_emitter(const EmitFnPtr& emit)
{
    // A new list: an emission under way keeps iterating its own copy.
    std::vector<EmitFnPtr> kept;
    kept.reserve(emitters_.size());
    for (const auto& e : emitters_) {
        if (e != emit)
            kept.push_back(e);
    }
    emitters_ = std::move(kept);
}

boost::asio::awaitable<void> ChatController::emit(json::object& msg)
{
    co_await emit(msg, std::string());
}

boost::asio::awaitable<void> ChatController::emit(json::object& msg, std::string task_id)
{
    auto self = shared_from_this();
    if (state_ && !msg.contains("task_id"))
        msg["task_id"] = !task_id.empty() ? task_id : state_->task_id;
    const std::vector<EmitFnPtr> sinks = emitters_;
    for (const EmitFnPtr& sink : sinks) {
        std::exception_ptr failure =
            co_await common::caught([&]() -> boost::asio::awaitable<void> { co_await (*sink)(msg); }());
        if (!failure)
            continue;
        const std::string text = chat_controller_detail::error_text(failure);
        if (is_gone_tab(text))
            log().debug("emit skipped type={}: {}", member_for_log(msg, "type"), text);
        else
            log().warn("emit failed type={} run_id={}: {}", member_for_log(msg, "type"), member_for_log(msg, "run_id"),
                       text);
    }
}

bool ChatController::ready() const noexcept
{
    return state_ != nullptr && (!error_ || error_->empty());
}

bool ChatController::is_local_mode() const noexcept
{
    if (shared_)
        return false;
    return !state_ || (!state_->agent && !state_->tunnel);
}

std::shared_ptr<AgentClient> ChatController::agent_required() const
{
    if (!state_ || !state_->agent)
        throw AuthRequiredError(AUTH_REQUIRED_TEXT);
    return state_->agent;
}

std::shared_ptr<tunnel::TunnelClient> ChatController::tunnel_required() const
{
    if (!state_ || !state_->tunnel)
        throw AuthRequiredError(AUTH_REQUIRED_TEXT);
    return state_->tunnel;
}

json::object chat_controller_detail::status_message(const StatusFields& fields)
{
    json::object msg;
    msg["type"] = "status";
    if (fields.text)
        msg["text"] = *fields.text;
    if (fields.run_id)
        msg["run_id"] = *fields.run_id;
    msg["busy"] = fields.busy;
    if (fields.user_stop)
        msg["user_stop"] = *fields.user_stop;
    if (fields.silent)
        msg["silent"] = true;
    if (fields.task_id)
        msg["task_id"] = *fields.task_id;
    if (fields.run_started_at)
        msg["run_started_at"] = *fields.run_started_at;
    return msg;
}

} // namespace quorv_ai_agent_vyn::control
