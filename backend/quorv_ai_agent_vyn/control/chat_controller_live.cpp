// The live run's stored snapshot, which lets a restarted backend resume a
// run still streaming.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <exception>
#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

boost::asio::awaitable<void> ChatController::clear_live_run_snapshot(std::string task_id)
{
    auto self = shared_from_this();
    std::string chat = common::strip(task_id);
    if (chat.empty())
        chat = watch_task_id_;
    if (chat.empty() && state_)
        chat = state_->task_id;
    if (chat.empty())
        co_return;
    // A debounced save still pending would bring the snapshot back.
    if (common::is_running(live_snapshot_task_))
        live_snapshot_task_->cancel();
    live_snapshot_task_.reset();
    live_snapshot_pending_.reset();
    try {
        auto clear = [this, &chat] { control::clear_live_run_snapshot(chat, MetaRoot(store())); };
        co_await common::run_on_pool(pool_, std::move(clear));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("live-run snapshot clear failed: {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
