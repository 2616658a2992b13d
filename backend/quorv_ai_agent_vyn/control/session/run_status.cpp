// The session's run status: the "status" message, which tab started each
// run, and whether the router still has the run the session holds.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

bool ChatController::is_run_active() const noexcept
{
    return run_.in_flight();
}

boost::asio::awaitable<void> ChatController::emit_busy_state()
{
    auto self = shared_from_this();
    const std::string run_id = run_.shown_run();
    const std::string chat = !watch_.watch_task_id().empty() ? watch_.watch_task_id() : (state_ ? state_->task_id : std::string());
    json::object msg;
    if (is_run_active()) {
        std::int64_t started = watch_.run_started_at(run_id);
        if (started == 0 && !run_id.empty())
            started = co_await watch_.load_run_started_at(run_id);
        msg = chat_controller_detail::status_message(
            {.text = "running", .run_id = run_id, .busy = true, .silent = true, .run_started_at = started});
    } else {
        msg = chat_controller_detail::status_message(
            {.text = "idle", .run_id = run_id, .busy = false, .silent = true});
    }
    co_await emit(msg, chat);
}

// --- Which tab started a run -------------------------------------------------------

void ChatController::note_originating_client(std::string_view client_id)
{
    run_.note_origin(client_id);
}

void ChatController::bind_run_client(std::string_view run_id)
{
    run_.bind_client(run_id);
}

std::string ChatController::resolve_ui_client_id(std::string_view run_id) const
{
    return run_.client_of(run_id);
}

// --- A run the router lost ----------------------------------------------------------

boost::asio::awaitable<void> EventWatch::recheck_held_run(std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_.active_run());
    const std::string tid = common::strip(task_id);
    if (rid.empty() || tid.empty() || is_draft_task_id(tid)) {
        recheck_run_ = false;
        co_return;
    }
    std::shared_ptr<AgentClient> agent = session_.agent_required();
    auto asking = agent->get_task(tid);
    std::optional<json::object> task = co_await std::move(asking);
    if (task && common::member_text(*task, "active_run_id", {.blank = common::Blank::strip}) == rid) {
        recheck_run_ = false;
        co_return;
    }
    // The task no longer names the run: either it ended (its last events
    // are still to come on the stream) or the router forgot it (a restart),
    // and then no event will ever end it.
    bool gone = false;
    try {
        (void)co_await agent->get_run(rid);
    } catch (const ApiError& e) {
        if (e.status() != 404)
            throw;
        gone = true;
    }
    recheck_run_ = false;
    if (!gone || run_.active_run() != rid)
        co_return;
    log().warn("router no longer has run {} task={}; ending it", rid, tid);
    auto releasing = release_lost_run(rid, tid);
    co_await std::move(releasing);
}

boost::asio::awaitable<void> EventWatch::release_lost_run(std::string run_id, std::string task_id)
{
    auto self = session_.keep_alive();
    // The run's end as the router would have sent it: its reply as far as it
    // came, finished, then the failed status. The event application stores
    // the row, frees the session and lets the queue go on.
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        if (auto cached = live_.bubbles().find(run_id); cached != live_.bubbles().end() && cached->second) {
            json::object bubble = *cached->second;
            bubble["isDone"] = true;
            json::value final_bubble =
                json::object{{"kind", "bubble"}, {"run_id", run_id}, {"done", true}, {"bubble", std::move(bubble)}};
            auto applying = handle_ui_event(std::move(final_bubble), task_id);
            co_await std::move(applying);
        }
        json::value ended = json::object{{"kind", "status"}, {"run_id", run_id}, {"text", "failed"}, {"busy", false}};
        auto applying = handle_ui_event(std::move(ended), task_id);
        co_await std::move(applying);
    }());
    if (failure)
        log().warn("ending lost run {} failed: {}", run_id, chat_controller_detail::error_text(failure));
    if (run_.active_run() != run_id)
        co_return;
    // Whatever the application made of it, the session does not stay held
    // by a run nobody will end.
    live_.end_run(RunEndReason::Lost, run_id);
    co_await session_.emit_busy_state();
    sends_.schedule_drain_queue();
}

} // namespace quorv_ai_agent_vyn::control
