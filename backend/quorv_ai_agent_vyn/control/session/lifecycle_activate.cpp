// Chat activation: the one way the session's active chat changes, and the
// background refresh of the panels and the chat list after a repaint.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

boost::asio::awaitable<void> ChatController::activate_task(std::string task_id, bool clear_ui)
{
    auto self = shared_from_this();
    if (!state_ || task_id.empty())
        co_return;

    // A running run keeps its watch and background work; otherwise they
    // belong to the chat left and stop.
    if (!is_run_active()) {
        co_await stop_background();
        watch_.leave_chat();
    }

    // The session names the new chat from here on.
    state_->task_id = task_id;
    chats_.know(task_id);

    // Process-wide binding (with the task registry entry and SSH binding
    // of a router chat), the remembered last chat, the shared tunnel's table.
    const std::string workspace_id = state_->workspace_id;
    auto bind = [this, &task_id, &workspace_id] { bind_active_task(task_id, workspace_id); };
    co_await common::run_on_pool(pool_, std::move(bind));
    bound_task_id_ = task_id;
    auto remember = [this, &task_id] {
        if (root_)
            save_session_state(task_id, *root_);
        else
            save_session_state(task_id);
    };
    co_await common::run_on_pool(pool_, std::move(remember));
    if (shared_)
        shared_->track_task(state_);

    const bool draft = is_draft_task_id(task_id);
    if (!draft)
        co_await register_task_local_or_remote(task_id);

    // The Load-Older pager of the chat left.
    history_.leave_chat();

    // The event cursor: storage is read only for a chat without an entry.
    co_await watch_.enter_chat(task_id);

    // Run bookkeeping of the chat; a failure costs only that.
    try {
        json::object task_state;
        auto load_state = [this, &task_id, &task_state] { task_state = load_task_state(task_id, MetaRoot(store())); };
        co_await common::run_on_pool(pool_, std::move(load_state));
        live_.load_run_seq_meta(task_state.if_contains("run_seq_meta"));
        // The same read serves the markers: on an SSH host one round trip
        // fewer.
        history_.take_finalized_markers(task_id, task_state);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("run seq meta load failed: {}", e.what());
    }

    // Decided once: a run, a drain or waiting messages survive the switch.
    const bool in_flight = is_run_active() || sends_.has_pending();
    if (!in_flight) {
        sends_.leave_chat();
        live_.end_run(RunEndReason::ChatLeft);
        panels_.clear_active();
        co_await sends_.emit_queue_updated();
    }

    // The watch follows the new chat.
    if (!draft && !run_.busy())
        co_await start_watch();
    wake_watch();

    if (!clear_ui)
        co_return;

    // The repaint. A send may have claimed the chat while the activation
    // waited: its run is not adopted from under it.
    if (!draft && !in_flight && run_.awaited_chat().empty()) {
        auto adopting = adopt_active_run();
        const std::optional<std::string> failed = co_await common::failure_of(std::move(adopting));
        if (failed)
            log().debug("adopt before hydrate: {}", *failed);
    }
    Rows items = co_await history_.hydrate();
    json::object ready = co_await snapshot_ready();
    co_await emit(ready);
    json::object history = history_.history_envelope(items);
    co_await emit(history);

    // One refresh per session: a newer repaint's replaces an unfinished one.
    if (common::is_running(post_refresh_task_))
        post_refresh_task_->cancel();
    try {
        post_refresh_task_ = start_task(post_activate_refresh(), "post-activate refresh");
    } catch (const std::exception& e) {
        log().debug("post-activate refresh not started: {}", e.what());
    }
}

boost::asio::awaitable<void> ChatController::post_activate_refresh()
{
    auto self = shared_from_this();
    try {
        const std::string chat = state_ ? state_->task_id : std::string();
        co_await refresh_todos(chat);
        co_await refresh_plan(chat);
        co_await refresh_context(true);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("post-activate refresh failed: {}", e.what());
    }
    invalidate_chats_cache();
    try {
        co_await emit_chats(true, std::string());
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("post-activate chats failed: {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
