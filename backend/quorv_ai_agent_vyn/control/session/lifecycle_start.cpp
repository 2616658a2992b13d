// The session's start: one bootstrap, the chat bound to the workspace, the
// model reconciled with the stored preferences, the event cursor restored.

#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"
#include "quorv_ai_agent_vyn/control/store/meta_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

boost::asio::awaitable<void> ChatController::rebind_started(std::string task_id, std::string workspace_id)
{
    auto bind = [this, &task_id, &workspace_id] { bind_active_task(task_id, workspace_id); };
    co_await common::run_on_pool(pool_, std::move(bind));
}

boost::asio::awaitable<void> ChatController::ensure_started()
{
    auto self = shared_from_this();
    if (state_) {
        co_await rebind_started(state_->task_id, state_->workspace_id);
        co_return;
    }
    auto guard = co_await lock_.lock();
    if (state_) {
        co_await rebind_started(state_->task_id, state_->workspace_id);
        co_return;
    }

    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<BootstrapState> started;
        if (shared_ && root_) {
            std::string no_model;
            started = co_await bootstrap_workspace(pool_, *root_, shared_, std::move(no_model));
        } else if (root_) {
            started = co_await bootstrap_local(pool_, *root_);
        } else {
            SharedTunnelOptions options;
            options.router_url = router_url_;
            options.clock = &clock_;
            started = co_await bootstrap(executor_, pool_, std::move(options));
            if (started && !started->root.empty())
                root_ = started->root;
        }
        state_ = started;
        error_.reset();
        const std::string task_id = started->task_id;
        co_await rebind_started(task_id, started->workspace_id);
        chats_.know(task_id);

        // The stored model wins over the one the bootstrap chose; with none
        // stored the bootstrap's becomes the preference. An SSH workspace
        // whose connection is not up yet starts without either.
        std::optional<ChatPrefs> record;
        // These two reads only paint and pick; the start's prefetch on an SSH
        // host has just read both files.
        auto load = [this, &record] {
            const MetaReadScope scope;
            try {
                record = load_prefs(MetaRoot(store()));
            } catch (const std::exception& e) {
                if (!is_backend_missing(e))
                    throw;
            }
        };
        co_await common::run_on_pool(pool_, std::move(load));
        prefs_cache_ = record;
        if (record && !record->model_id.empty()) {
            started->model_id = record->model_id;
        } else {
            const std::string model = started->model_id;
            bool saved = false;
            auto save = [this, &model, &saved] {
                try {
                    PrefsUpdate update;
                    update.model_id = model;
                    (void)save_prefs(update, MetaRoot(store()));
                    saved = true;
                } catch (const std::exception& e) {
                    if (!is_backend_missing(e))
                        throw;
                }
            };
            co_await common::run_on_pool(pool_, std::move(save));
            if (saved)
                prefs_cache_ = ChatPrefs{.model_id = model, .agent_mode = "agent"};
        }

        std::int64_t seq = 0;
        bool seq_unknown = false;
        auto load_seq = [this, &task_id, &seq, &seq_unknown] {
            const MetaReadScope scope;
            try {
                seq = load_events_seq(task_id, MetaRoot(store()));
            } catch (const std::exception& e) {
                if (!is_backend_missing(e))
                    throw;
                seq_unknown = is_host_unreachable(e);
                seq = 0;
            }
        };
        co_await common::run_on_pool(pool_, std::move(load_seq));
        // A cursor the host holds but cannot give now is left unknown: taken
        // as 0, the router would send the chat's whole history again as new
        // events, its first run shown and stored again as if it had just
        // ended. The watch reads it before it subscribes.
        if (seq_unknown)
            watch_.forget_cursor(task_id);
        else
            watch_.reset_cursor(task_id, seq);
        // What an earlier process kept for an SSH host lands from here on.
        live_.schedule_kept_run_ends();

        std::string model = started->model_id;
        if (model.empty())
            model = record && !record->model_id.empty() ? record->model_id : std::string("auto");
        log().info("Plimo ready for work — task={} model={} root={} tunnel=up", task_id, model,
                   root_ ? root_->string() : std::string("None"));
    }());
    if (!failure)
        co_return;
    const std::string text = chat_controller_detail::error_text(failure);
    log().error("bootstrap failed: {}", text);
    error_ = text;
    state_.reset();
    log().error("Plimo not ready — bootstrap failed: {}", text);
}

boost::asio::awaitable<void> ChatController::register_task_local_or_remote(std::string task_id)
{
    auto self = shared_from_this();
    if (!state_ || !state_->tunnel)
        co_return;
    std::shared_ptr<tunnel::TunnelClient> tunnel = state_->tunnel;
    try {
        (void)co_await tunnel->register_task(std::move(task_id));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().info("task register skipped (tunnel not ready?): {}", e.what());
    }
}

} // namespace quorv_ai_agent_vyn::control
