// The event cursor of each chat (the highest event seq seen), its gap
// detection and its debounced and immediate saves.

#include "quorv_ai_agent_vyn/control/session/watch/event_cursor.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

std::int64_t EventCursor::of(const std::string& tid) const
{
    auto it = seq_by_task_.find(tid);
    return it != seq_by_task_.end() ? it->second : 0;
}

boost::asio::awaitable<std::int64_t> EventCursor::load(std::string tid)
{
    // Storage is read only for a chat without an entry.
    if (!seq_by_task_.contains(tid)) {
        std::int64_t stored = 0;
        auto load_seq = [this, &tid, &stored] { stored = load_events_seq(tid, MetaRoot(storage_.store())); };
        co_await common::run_on_pool(storage_.pool(), std::move(load_seq));
        seq_by_task_[tid] = stored;
    }
    co_return seq_by_task_[tid];
}

std::int64_t EventCursor::note(std::int64_t seq, const std::string& tid)
{
    const std::int64_t cur = of(tid);
    if (cur > 0 && seq > cur + 1) {
        const std::int64_t gap = seq - cur - 1;
        ++gaps_;
        gap_events_ += gap;
        log().warn("event seq gap task={} gap={} cur={} seq={}", tid, gap, cur, seq);
        gap_resync_seq_[tid] = seq;
    }
    const std::int64_t next = std::max(cur, seq);
    seq_by_task_[tid] = next;
    schedule_save(tid);
    return next;
}

std::optional<std::int64_t> EventCursor::take_gap(const std::string& tid)
{
    auto gap = gap_resync_seq_.find(tid);
    if (gap == gap_resync_seq_.end())
        return std::nullopt;
    const std::int64_t seq = gap->second;
    gap_resync_seq_.erase(gap);
    return seq;
}

void EventCursor::schedule_save(const std::string& tid)
{
    // Test and start under one lock hold and without a suspension between
    // them, so one window of events leads to one flush.
    std::lock_guard lock(save_lock_);
    if (common::is_running(save_task_)) {
        pending_saves_.insert(tid);
        return;
    }
    save_task_ = tasks_.start_task(flush_batch(tid), "events-seq save");
}

boost::asio::awaitable<void> EventCursor::flush_batch(std::string tid)
{
    auto flushing = write_batch(std::move(tid));
    const std::optional<std::string> failed = co_await common::failure_of(std::move(flushing));
    if (failed)
        log().debug("events-seq save failed: {}", *failed);
}

boost::asio::awaitable<void> EventCursor::write_batch(std::string tid)
{
    // The chats to write; each gets its cursor as it is when its turn comes.
    std::set<std::string> batch{std::move(tid)};
    for (;;) {
        co_await tasks_.clock().sleep_for(chat_controller_detail::seconds(SEQ_SAVE_MS));
        {
            std::lock_guard lock(save_lock_);
            batch.merge(pending_saves_);
            pending_saves_.clear();
        }
        for (const std::string& chat : batch) {
            const std::int64_t value = of(chat);
            // A value a run's end already stored is not written again.
            if (auto stored = stored_.find(chat); stored != stored_.end()) {
                const bool same = stored->second == value;
                stored_.erase(stored);
                if (same)
                    continue;
            }
            // The store is built (first use) on the worker too: no disk work on
            // the loop. A failed write is not queued again; the next goes on.
            auto save = [this, &chat, value] { save_events_seq(value, chat, MetaRoot(storage_.store())); };
            auto saving = common::run_on_pool(storage_.pool(), std::move(save));
            const std::optional<std::string> failed = co_await common::failure_of(std::move(saving));
            if (failed)
                log().debug("events-seq save failed: {}", *failed);
            // While this write was on its way, the cursor may have moved and
            // a run's end may have stored the newer value, which this one
            // may then have landed after: the chat is written again in the
            // next round, whatever a run's end noted meanwhile. Events noted
            // meanwhile found this task running and wait in the pending map.
            if (!failed && of(chat) != value) {
                stored_.erase(chat);
                std::lock_guard lock(save_lock_);
                pending_saves_.insert(chat);
            }
        }
        // The task ends only with nothing pending: a note that finds it
        // running leaves its chat to this loop. Nothing suspends between
        // this test and the task's end, so no note can come in between.
        batch.clear();
        std::lock_guard lock(save_lock_);
        if (pending_saves_.empty())
            co_return;
    }
}

void EventCursor::note_stored(const std::string& tid, std::int64_t value)
{
    if (!tid.empty())
        stored_[tid] = value;
}

boost::asio::awaitable<void> EventCursor::save_now(std::string tid)
{
    auto self = tasks_.keep_alive();
    tid = common::strip(tid);
    const std::int64_t value = of(tid);
    if (tid.empty() || value == 0)
        co_return;
    stored_.erase(tid);
    auto save = [this, &tid, value] { save_events_seq(value, tid, MetaRoot(storage_.store())); };
    auto saving = common::run_on_pool(storage_.pool(), std::move(save));
    const std::optional<std::string> failed = co_await common::failure_of(std::move(saving));
    if (failed)
        log().debug("events-seq immediate save failed: {}", *failed);
}

boost::asio::awaitable<void> EventCursor::restart(std::string tid)
{
    gap_resync_seq_.erase(tid);
    seq_by_task_[tid] = 0;
    {
        // Written at once below: a save still waiting would only repeat it.
        std::lock_guard lock(save_lock_);
        pending_saves_.erase(tid);
    }
    stored_.erase(tid);
    auto save = [this, &tid] { save_events_seq(0, tid, MetaRoot(storage_.store())); };
    auto saving = common::run_on_pool(storage_.pool(), std::move(save));
    const std::optional<std::string> failed = co_await common::failure_of(std::move(saving));
    if (failed)
        log().debug("events-seq reset save failed: {}", *failed);
}

} // namespace quorv_ai_agent_vyn::control
