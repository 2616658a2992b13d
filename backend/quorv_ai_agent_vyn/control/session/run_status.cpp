// The session's run status: the "status" message, the release of the busy
// state, the scheduling of the queue drain with its back-off, and which tab
// started each run.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <algorithm>
#include <utility>

#include "quorv_ai_agent_vyn/common/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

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

void ChatController::schedule_drain_queue()
{
    if (draining_queue_ || is_run_active() || send_queue_.empty())
        return;
    if (common::is_running(drain_task_) || common::is_running(drain_waiter_task_))
        return;
    drain_task_ = start_task(drain_queue(), "drain queue");
}

void ChatController::arm_drain_backoff()
{
    if (common::is_running(drain_waiter_task_))
        return;
    const std::int64_t attempts = send_queue_.empty() ? 0 : send_queue_.front().attempts;
    const std::int64_t last = static_cast<std::int64_t>(drain_backoff_delays_.size()) - 1;
    const std::int64_t index = std::clamp<std::int64_t>(attempts - 1, 0, last);
    const double delay = drain_backoff_delays_[static_cast<std::size_t>(index)];
    drain_waiter_task_ = start_task(drain_backoff_wait(delay), "drain back-off");
}

boost::asio::awaitable<void> ChatController::drain_backoff_wait(double delay)
{
    co_await clock_.sleep_for(chat_controller_detail::seconds(delay));
    drain_waiter_task_.reset();
    schedule_drain_queue();
}

boost::asio::awaitable<void> ChatController::set_idle_and_drain(bool emit_status, std::string status_text,
                                                                 std::string task_id, json::object status_extra)
{
    auto self = shared_from_this();
    // Cleared before the only wait, so a send arriving during the emit
    // already finds the chat idle.
    run_.release();
    const std::string run_id = common::member_text(status_extra, "run_id");
    if (!run_id.empty())
        watch_.note_run_terminal(run_id);
    if (emit_status) {
        // The caller's members (run_id among them) follow busy.
        json::object msg = chat_controller_detail::status_message({.text = std::move(status_text), .busy = false});
        for (const auto& [key, value] : status_extra)
            msg[key] = value;
        co_await emit(msg, task_id);
    }
    schedule_drain_queue();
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

} // namespace quorv_ai_agent_vyn::control
