// The footer's billing summary: read from the router, the last good copy
// kept for when a read fails, and pushed to the tabs after a run.

#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::error_text;
using chat_controller_detail::log;

boost::asio::awaitable<json::object> SendQueue::get_billing_summary()
{
    auto self = session_.keep_alive();
    std::optional<json::value> answer;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        auto fetch = agent->get_billing_summary();
        answer = co_await std::move(fetch);
    }());
    if (failure)
        log().debug("billing summary fetch failed: {}", error_text(failure));
    else if (answer && answer->is_object() && !answer->get_object().empty()) {
        billing_summary_ = answer->get_object();
        billing_summary_at_ = session_.clock().monotonic_seconds();
        co_return *billing_summary_;
    }
    co_return billing_summary_ ? *billing_summary_ : json::object{};
}

boost::asio::awaitable<void> SendQueue::emit_billing_snapshot()
{
    auto self = session_.keep_alive();
    json::object summary;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        summary = co_await get_billing_summary();
    }());
    if (failure) {
        log().debug("billing snapshot refresh failed: {}", error_text(failure));
        co_return;
    }
    if (summary.empty())
        co_return;
    json::object msg;
    msg["type"] = "billing";
    msg["billing"] = std::move(summary);
    co_await session_.emit(msg);
}

} // namespace quorv_ai_agent_vyn::control
