// The context poll's loop: one pass, then a sleep of CONTEXT_POLL_S.

#include "quorv_ai_agent_vyn/control/session/watch/context_poll.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;
using chat_controller_detail::seconds;

namespace {

constexpr double CONTEXT_POLL_S = 30.0;

} // namespace

void ContextPoll::start()
{
    if (!common::is_running(task_))
        task_ = session_.start_task(loop(), "context poll");
}

void ContextPoll::stop()
{
    if (common::is_running(task_))
        task_->cancel();
    task_.reset();
}

boost::asio::awaitable<void> ContextPoll::loop()
{
    auto self = session_.keep_alive();
    while (true) {
        if (enabled_ && !session_.is_local_mode() && session_.state() &&
            !is_draft_task_id(session_.state()->task_id)) {
            std::exception_ptr failure = co_await common::caught(panels_.refresh_context(false));
            if (failure) {
                // The next pass tries again.
                log().debug("context poll: {}", common::error_text(failure));
            }
        }
        co_await session_.clock().sleep_for(seconds(CONTEXT_POLL_S));
    }
}

} // namespace quorv_ai_agent_vyn::control
