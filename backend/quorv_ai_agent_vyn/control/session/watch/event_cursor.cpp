// The event cursor of each chat (the highest event seq seen), its gap
// detection, its debounced and immediate saves, and the guard that
// recognises the echo of a user message the send path has just shown.

#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"

namespace quorv_ai_agent_vyn::control {

using chat_controller_detail::log;

namespace {

// The echo guard remembers at most this many user items.
constexpr std::size_t RECENT_USER_ITEMS_MAX = 200;

} // namespace

std::int64_t EventWatch::cursor_of(const std::string& tid) const
{
    auto it = seq_by_task_.find(tid);
    return it != seq_by_task_.end() ? it->second : 0;
}

std::string EventWatch::watched_chat() const
{
    if (!watch_task_id_.empty())
        return watch_task_id_;
    return session_.state() ? session_.state()->task_id : std::string();
}

void EventWatch::reset_cursor(const std::string& tid, std::int64_t seq)
{
    after_seq_ = seq;
    seq_by_task_[tid] = after_seq_;
}

boost::asio::awaitable<void> EventWatch::enter_chat(std::string task_id)
{
    // Storage is read only for a chat without an entry.
    if (!seq_by_task_.contains(task_id)) {
        std::int64_t stored = 0;
        auto load_seq = [this, &task_id, &stored] { stored = load_events_seq(task_id, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(load_seq));
        seq_by_task_[task_id] = stored;
    }
    after_seq_ = seq_by_task_[task_id];
}

void EventWatch::note_event_seq(std::int64_t seq, std::string task_id)
{
    // No number (0) moves nothing; a negative one is no event number either.
    if (seq <= 0)
        return;
    const std::string tid = !task_id.empty() ? std::move(task_id) : watched_chat();
    const std::int64_t cur = cursor_of(tid);
    if (cur > 0 && seq > cur + 1) {
        const std::int64_t gap = seq - cur - 1;
        ++seq_gaps_;
        seq_gap_events_ += gap;
        log().warn("event seq gap task={} gap={} cur={} seq={}", tid, gap, cur, seq);
        gap_resync_seq_[tid] = seq;
    }
    const std::int64_t next = std::max(cur, seq);
    seq_by_task_[tid] = next;
    if (!tid.empty() && tid == watched_chat())
        after_seq_ = next;
    schedule_seq_save(tid);
}

void EventWatch::schedule_seq_save(const std::string& tid)
{
    // Test and start under one lock hold and without a suspension between
    // them, so one window of events leads to one flush.
    std::lock_guard lock(seq_save_lock_);
    if (common::is_running(seq_save_task_)) {
        pending_seq_save_tids_.insert(tid);
        return;
    }
    seq_save_task_ = session_.start_task(flush_seq_batch(tid), "events-seq save");
}

boost::asio::awaitable<void> EventWatch::flush_seq_batch(std::string tid)
{
    auto flushing = write_seq_batch(std::move(tid));
    const std::optional<std::string> failed = co_await common::failure_of(std::move(flushing));
    if (failed)
        log().debug("events-seq save failed: {}", *failed);
}

boost::asio::awaitable<void> EventWatch::write_seq_batch(std::string tid)
{
    // The chats to write; each gets its cursor as it is when its turn comes.
    std::set<std::string> batch{std::move(tid)};
    for (;;) {
        co_await session_.clock().sleep_for(chat_controller_detail::seconds(SEQ_SAVE_MS));
        {
            std::lock_guard lock(seq_save_lock_);
            batch.merge(pending_seq_save_tids_);
            pending_seq_save_tids_.clear();
        }
        for (const std::string& chat : batch) {
            const std::int64_t value = cursor_of(chat);
            // A value a run's end already stored is not written again.
            if (auto stored = seq_stored_.find(chat); stored != seq_stored_.end()) {
                const bool same = stored->second == value;
                seq_stored_.erase(stored);
                if (same)
                    continue;
            }
            // The store is built (first use) on the worker too: no disk work on
            // the loop. A failed write is not queued again; the next goes on.
            auto save = [this, &chat, value] { save_events_seq(value, chat, MetaRoot(session_.store())); };
            auto saving = common::run_on_pool(session_.pool(), std::move(save));
            const std::optional<std::string> failed = co_await common::failure_of(std::move(saving));
            if (failed)
                log().debug("events-seq save failed: {}", *failed);
            // While this write was on its way, the cursor may have moved and
            // a run's end may have stored the newer value, which this one
            // may then have landed after: the chat is written again in the
            // next round, whatever a run's end noted meanwhile. Events noted
            // meanwhile found this task running and wait in the pending map.
            if (!failed && cursor_of(chat) != value) {
                seq_stored_.erase(chat);
                std::lock_guard lock(seq_save_lock_);
                pending_seq_save_tids_.insert(chat);
            }
        }
        // The task ends only with nothing pending: a note that finds it
        // running leaves its chat to this loop. Nothing suspends between
        // this test and the task's end, so no note can come in between.
        batch.clear();
        std::lock_guard lock(seq_save_lock_);
        if (pending_seq_save_tids_.empty())
            co_return;
    }
}

void EventWatch::note_seq_stored(const std::string& tid, std::int64_t value)
{
    if (!tid.empty())
        seq_stored_[tid] = value;
}

boost::asio::awaitable<void> EventWatch::flush_seq_now(std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string tid = common::strip(!task_id.empty() ? task_id : watched_chat());
    const std::int64_t value = cursor_of(tid);
    if (tid.empty() || value == 0)
        co_return;
    seq_stored_.erase(tid);
    auto save = [this, &tid, value] { save_events_seq(value, tid, MetaRoot(session_.store())); };
    auto saving = common::run_on_pool(session_.pool(), std::move(save));
    const std::optional<std::string> failed = co_await common::failure_of(std::move(saving));
    if (failed)
        log().debug("events-seq immediate save failed: {}", *failed);
}

void EventWatch::note_sent_user_item(std::string_view item_id)
{
    std::string id = common::strip(item_id);
    if (id.empty())
        return;
    const auto now = session_.clock().monotonic_now();
    auto known = std::find_if(recent_user_item_ids_.begin(), recent_user_item_ids_.end(),
                              [&id](const auto& entry) { return entry.first == id; });
    if (known != recent_user_item_ids_.end())
        known->second = now;  // a new time, the same place in the order
    else
        recent_user_item_ids_.emplace_back(std::move(id), now);
    while (recent_user_item_ids_.size() > RECENT_USER_ITEMS_MAX)
        recent_user_item_ids_.pop_front();
}

bool EventWatch::user_item_just_sent(std::string_view item_id)
{
    const std::string id = common::strip(item_id);
    if (id.empty())
        return false;
    const auto now = session_.clock().monotonic_now();
    const auto grace = chat_controller_detail::seconds(USER_ITEM_DEDUP_GRACE_S);
    while (!recent_user_item_ids_.empty() && now - recent_user_item_ids_.front().second > grace)
        recent_user_item_ids_.pop_front();
    return std::any_of(recent_user_item_ids_.begin(), recent_user_item_ids_.end(),
                       [&id](const auto& entry) { return entry.first == id; });
}

void EventWatch::note_posted_user_row(std::string task_id, std::string text, std::string row_id)
{
    if (row_id.empty())
        return;
    posted_user_rows_.push_back(PostedUserRow{.task_id = std::move(task_id),
                                              .text = std::move(text),
                                              .row_id = std::move(row_id),
                                              .router_id = {},
                                              .run_id = {},
                                              .answered = false,
                                              .at = session_.clock().monotonic_now()});
    bool dropped = false;
    while (posted_user_rows_.size() > RECENT_USER_ITEMS_MAX) {
        posted_user_rows_.pop_front();
        dropped = true;
    }
    if (dropped)
        posted_rows_changed();
}

void EventWatch::note_posted_run(std::string_view row_id, std::string_view run_id)
{
    for (PostedUserRow& p : posted_user_rows_) {
        if (p.row_id != row_id || p.answered)
            continue;
        p.answered = true;
        p.run_id = common::strip(run_id);
        p.at = session_.clock().monotonic_now();  // the grace counts from the answer
        posted_rows_changed();
        return;
    }
}

void EventWatch::forget_posted_user_row(std::string_view row_id)
{
    if (std::erase_if(posted_user_rows_, [row_id](const PostedUserRow& p) { return p.row_id == row_id; }) > 0)
        posted_rows_changed();
}

void EventWatch::posted_rows_changed()
{
    // A pulse: every copy waiting now wakes and looks again.
    posted_rows_changed_.set();
    posted_rows_changed_.clear();
}

void EventWatch::drop_expired_posted_rows()
{
    const auto now = session_.clock().monotonic_now();
    const auto grace = chat_controller_detail::seconds(USER_ITEM_DEDUP_GRACE_S);
    std::erase_if(posted_user_rows_, [now, grace](const PostedUserRow& p) { return p.answered && now - p.at > grace; });
}

bool EventWatch::copy_awaits_answer(std::string_view task_id, std::string_view router_id, std::string_view run_id)
{
    drop_expired_posted_rows();
    const std::string rid = common::strip(router_id);
    const std::string run = common::strip(run_id);
    if (run.empty())
        return false;
    for (const PostedUserRow& p : posted_user_rows_) {
        if ((!rid.empty() && p.router_id == rid) || (p.run_id == run && p.router_id.empty()))
            return false;
    }
    return std::any_of(posted_user_rows_.begin(), posted_user_rows_.end(),
                       [task_id](const PostedUserRow& p) { return !p.answered && p.task_id == task_id; });
}

boost::asio::awaitable<std::optional<std::string>> EventWatch::posted_user_row_of(std::string task_id,
                                                                                  std::string text,
                                                                                  std::string router_id,
                                                                                  std::string run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(router_id);
    const std::string run = common::strip(run_id);
    auto claim = [&rid](PostedUserRow& p) {
        p.router_id = rid.empty() ? p.row_id : rid;
        return p.row_id;
    };
    // Each pass decides, or waits until a post of the chat is answered or
    // forgotten; posts are answered within their limit, so the waits end.
    while (true) {
        drop_expired_posted_rows();
        if (!rid.empty()) {
            for (const PostedUserRow& p : posted_user_rows_) {
                if (p.router_id == rid)
                    co_return p.row_id;  // the same copy replayed
            }
        }
        if (!run.empty()) {
            for (PostedUserRow& p : posted_user_rows_) {
                if (p.run_id == run && p.router_id.empty())
                    co_return claim(p);
            }
            if (copy_awaits_answer(task_id, rid, run)) {
                co_await posted_rows_changed_.wait();
                continue;
            }
        }
        // No run to go by (the event names none, or the router answered the
        // post without one): the oldest message of that chat and text not
        // yet matched, so two equal messages in a row each get their own copy.
        for (PostedUserRow& p : posted_user_rows_) {
            if (p.router_id.empty() && (run.empty() || p.run_id.empty()) && p.task_id == task_id && p.text == text)
                co_return claim(p);
        }
        co_return std::nullopt;
    }
}

} // namespace quorv_ai_agent_vyn::control
