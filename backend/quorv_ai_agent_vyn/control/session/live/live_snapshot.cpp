// The debounced saves of the live run's snapshot.

#include "quorv_ai_agent_vyn/control/session/live/live_snapshot.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

void LiveSnapshotSaves::note(std::string task_id, std::string run_id, double started_at_ms)
{
    // The record names the run; its bubble is taken from the cache when the
    // save runs, since holding it would make every streamed piece copy it.
    pending_ = Record{.task_id = std::move(task_id), .run_id = std::move(run_id), .started_at_ms = started_at_ms};
    if (common::is_running(task_))
        return;
    const std::uint64_t generation = ++generation_;
    task_ = tasks_.start_task(save(generation), "live-run snapshot");
}

boost::asio::awaitable<void> LiveSnapshotSaves::save(std::uint64_t generation)
{
    std::exception_ptr failure;
    try {
        co_await tasks_.clock().sleep_for(chat_controller_detail::seconds(LIVE_RUN_SNAPSHOT_MS));
        std::optional<Record> record = std::move(pending_);
        pending_.reset();
        // The run's bubble as it stands now. Held here it is shared, so a
        // piece streamed while the worker reads it copies it first.
        const BubblePtr bubble = record ? live_.live_bubble(record->run_id) : nullptr;
        if (bubble) {
            auto save = [this, &record, &bubble] {
                save_live_run_snapshot(record->task_id, record->run_id, *bubble, record->started_at_ms,
                                       MetaRoot(storage_.store()));
            };
            co_await common::run_on_pool(storage_.pool(), std::move(save));
            // The run ended while the record waited or was written: the
            // terminal clear may have run before this write landed.
            if (live_.finalized_runs().contains(record->run_id)) {
                auto clear = [this, &record] {
                    control::clear_live_run_snapshot(record->task_id, MetaRoot(storage_.store()));
                };
                co_await common::run_on_pool(storage_.pool(), std::move(clear));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !common::is_cancellation(failure))
        log().debug("live-run snapshot save failed: {}", common::error_text(failure));
    done(generation);
    if (failure && common::is_cancellation(failure))
        std::rethrow_exception(failure);
}

void LiveSnapshotSaves::done(std::uint64_t generation)
{
    // A save that a clear cancelled, or that a newer one replaced, is no
    // longer the session's: it must not drop the current handle.
    if (generation != generation_)
        return;
    task_.reset();
    if (pending_) {
        const std::string chat = pending_->task_id;
        live_.note_live_run_snapshot(chat);
    }
}

common::TaskPtr LiveSnapshotSaves::cancel()
{
    pending_.reset();
    // A debounced save still pending would bring the snapshot back: it is
    // cancelled (and waited for by the caller), and its end no longer
    // re-arms.
    ++generation_;
    common::TaskPtr pending = std::move(task_);
    task_.reset();
    if (common::is_running(pending))
        pending->cancel();
    return pending;
}

} // namespace quorv_ai_agent_vyn::control
