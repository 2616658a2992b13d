// The user's stop of a run, and the claim of the run whose generation tells
// a stop which run state is still its own.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>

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
using chat_controller_detail::seconds;

namespace {

constexpr double CANCEL_ATTEMPT_TIMEOUT_S = 10.0;
constexpr double CANCEL_RETRY_PAUSE_S = 0.5;
constexpr int CANCEL_ATTEMPTS = 2;

// The router's answer when the chat has no run to stop.
bool says_not_found(const std::string& text)
{
    const std::string lowered = common::lower(text);
    return lowered.find("not found") != std::string::npos || lowered.find("not_found") != std::string::npos;
}

} // namespace

boost::asio::awaitable<ChatController::StopAnswer> ChatController::request_stop(std::string chat)
{
    auto self = shared_from_this();
    for (int attempt = 1; attempt <= CANCEL_ATTEMPTS; ++attempt) {
        if (attempt > 1)
            co_await clock_.sleep_for(seconds(CANCEL_RETRY_PAUSE_S));
        bool in_time = false;
        std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            std::shared_ptr<AgentClient> agent = agent_required();
            auto stop = agent->cancel_task(chat);
            in_time = co_await chat_controller_detail::within(clock_, std::move(stop),
                                                              seconds(CANCEL_ATTEMPT_TIMEOUT_S));
        }());
        if (!failure) {
            if (in_time)
                co_return StopAnswer::Stopped;
            log().warn("cancel_task {} timed out (attempt {}/{})", chat, attempt, CANCEL_ATTEMPTS);
            continue;
        }
        const std::string text = error_text(failure);
        log().warn("cancel_task {} failed: {}", chat, text);
        if (says_not_found(text))
            co_return StopAnswer::NothingToStop;
    }
    co_return StopAnswer::Unconfirmed;
}

boost::asio::awaitable<void> ChatController::cancel()
{
    auto self = shared_from_this();
    if (!state_ || is_local_mode())
        co_return;

    const std::string chat = common::strip(!watch_.watch_task_id().empty() ? watch_.watch_task_id() : state_->task_id);
    const std::string run_id = run_.shown_run();
    bool bubble_done = false;
    if (!run_id.empty()) {
        auto cached = live_.bubbles().find(run_id);
        bubble_done = cached != live_.bubbles().end() && cached->second &&
                      common::member_flag(*cached->second, "isDone");
    }
    const std::uint64_t generation = run_.generation();

    // The message being sent is never queued again, and never posted when
    // its row is not stored yet: the user stopped it, whether or not the
    // router confirms (before the post it has no run to stop).
    sends_.cancel_current_message();

    StopAnswer answer = StopAnswer::NothingToStop;
    if (!chat.empty() && !is_draft_task_id(chat) && !bubble_done) {
        answer = co_await request_stop(chat);
        if (answer == StopAnswer::Unconfirmed) {
            json::object msg;
            msg["type"] = "error";
            msg["message"] = "stop request failed; run continues, retry";
            msg["recoverable"] = true;
            co_await emit(msg, chat);
            co_return;
        }
    }

    // A send or plan execution that claimed the run while the router was
    // asked owns the run state now: resetting it would orphan that run and
    // let the queue start another beside it. Only the run the user stopped
    // is finalized then.
    const bool still_ours = run_.generation() == generation;
    std::string stopped;
    if (still_ours) {
        if (!bubble_done)
            stopped = run_.shown_run();
        // The router may end the run, and its final bubble be applied,
        // before it answers the stop: the run the stop was taken for is the
        // one it stopped all the same. A router that had nothing to stop saw
        // the run end by itself, which then keeps its own end.
        if (stopped.empty() && !bubble_done && answer == StopAnswer::Stopped)
            stopped = run_id;
        live_.end_run(bubble_done ? RunEndReason::StoppedDone : RunEndReason::Stopped);
    } else if (!bubble_done && run_id != run_.active_run()) {
        stopped = run_id;
    }

    if (!stopped.empty()) {
        // A run stopped before anything of it came (the turn still waits,
        // "Thinking") has no bubble yet: it gets one of its own, empty,
        // dated at the stop, so that the stop is stored with its run like
        // any other and the turn is drawn from what is stored.
        auto cached = live_.bubbles().find(stopped);
        const bool held = cached != live_.bubbles().end() && cached->second;
        json::object finalized = held ? json::object(*cached->second) : live_bubble::empty_bubble(true);
        if (!held)
            finalized["tsMs"] = clock_.wall_seconds() * 1000.0;
        finalized["isDone"] = true;
        // The turn says it was stopped, also when drawn again later.
        finalized["stoppedByUser"] = true;
        live_.set_bubble(stopped, live_bubble::share(finalized));
        json::object msg;
        msg["type"] = "bubble";
        msg["run_id"] = stopped;
        msg["bubble"] = finalized;
        msg["done"] = true;
        co_await emit(msg, chat);
        if (!chat.empty()) {
            auto written = live_.write_final_bubble_row(chat, stopped, watch_.after_seq(), std::move(finalized));
            std::optional<std::string> failed = co_await common::failure_of(std::move(written));
            // The stop itself stands: the status still goes out and the
            // queue still moves on.
            if (failed)
                log().warn("cancel bubble row write failed task={} run={}: {}", chat, stopped, *failed);
        }
        live_.mark_finalized(stopped, chat);
        watch_.note_run_terminal(stopped);
        co_await live_.clear_live_run_snapshot(chat);
    }

    if (still_ours) {
        json::object msg = chat_controller_detail::status_message({.text = bubble_done ? "idle" : "stopped",
                                                                         .run_id = run_id,
                                                                         .busy = false,
                                                                         .user_stop = !bubble_done,
                                                                         .silent = true});
        co_await emit(msg, chat);

        const std::string state_chat = !chat.empty() ? chat : (state_ ? state_->task_id : std::string());
        json::object fields;
        fields["busy"] = false;
        fields["active_run_id"] = "";
        fields["ui_schema_version"] = UI_SCHEMA_VERSION;
        auto save = [this, &fields, &state_chat] { save_task_state(fields, state_chat, MetaRoot(store())); };
        auto saved = common::run_on_pool(pool_, std::move(save));
        std::optional<std::string> failed = co_await common::failure_of(std::move(saved));
        if (failed)
            log().warn("cancel task state write failed task={}: {}", state_chat, *failed);
    } else {
        co_await emit_busy_state();
    }
    sends_.schedule_drain_queue();
}

} // namespace quorv_ai_agent_vyn::control
