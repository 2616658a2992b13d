// The session's background work and the run liveness it keeps.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <exception>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/chat_controller_detail.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

// Cancels the session's background tasks and answers when a run started, remembering the answer in
// run_started_at_ until the run is reported terminal. load_run_started_at fills that map from the
// agent, and note_run_terminal erases the entry together with the run's live marks.
// stop_background requests cancellation and drops the handles without waiting for the tasks to
// end.
boost::asio::awaitable<void> ChatController::stop_background()
{
    for (common::TaskPtr* task : {&watch_task_, &context_task_, &fs_watcher_task_}) {
        if (common::is_running(*task))
            (*task)->cancel();
        task->reset();
    }
    watch_task_id_.clear();
    co_return;
}

boost::asio::awaitable<std::int64_t> ChatController::load_run_started_at(std::string run_id)
{
    // Keeps the controller alive across the co_await below, because the map is written after the
    // coroutine resumes.
    auto self = shared_from_this();
    if (run_id.empty() || !state_)
        co_return 0;
    // Only a positive time counts as known; 0 is the answer for "unknown" and is not recorded, so
    // the next call asks the agent again.
    if (auto recorded = run_started_at_.find(run_id); recorded != run_started_at_.end() && recorded->second > 0)
        co_return recorded->second;
    std::shared_ptr<AgentClient> agent = state_->agent;
    if (!agent)
        co_return 0;
    try {
        std::optional<boost::json::object> run = co_await agent->get_run(run_id);
        const boost::json::value* started = run ? run->if_contains("started_at") : nullptr;
        const std::int64_t ms = started ? common::py_int_or_none(*started).value_or(0) : 0;
        if (ms > 0)
            run_started_at_[run_id] = ms;
        co_return ms > 0 ? ms : 0;
    } catch (const std::exception& e) {
        // A cancellation has to leave the coroutine, otherwise a cancelled task would carry on
        // with 0 as an ordinary answer.
        if (common::is_cancellation(e))
            throw;
        log().debug("get_run started_at failed run={}: {}", run_id, e.what());
    }
    co_return 0;
}

void ChatController::note_run_terminal(std::string_view run_id)
{
    const std::string rid = common::strip(run_id);
    if (rid.empty())
        return;
    live_run_ids_.erase(rid);
    live_run_stamp_.erase(rid);
    run_started_at_.erase(rid);
    // FIXME: the deletion of the stored live-run snapshot, the billing
    // snapshot of a run that was live and the deferred full repaint come with
    // the live bubble.
}

} // namespace quorv_ai_agent_vyn::control
