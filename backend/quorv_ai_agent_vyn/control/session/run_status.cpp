// The session's run status: the "status" message and which tab started
// each run.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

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
