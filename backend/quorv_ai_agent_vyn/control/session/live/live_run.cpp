// The live run's stored snapshot, which lets a restarted backend resume a
// run still streaming: noted on every live patch, written at most once per
// LIVE_RUN_SNAPSHOT_MS by one background save, restored into the live cache
// by the first history paint of a new process, deleted when the run ends.
// Also the per-run sequence record a chat's task state keeps.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"
#include "quorv_ai_agent_vyn/control/session/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// A whole number from a sequence record's member; nullopt for anything else.
std::optional<std::int64_t> seq_number(const json::value* v)
{
    if (v == nullptr)
        return std::nullopt;
    if (v->is_int64())
        return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->as_uint64());
    if (v->is_double()) {
        const double d = v->as_double();
        if (d >= -9.0e18 && d <= 9.0e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

void LiveRun::load_run_seq_meta(const json::value* meta)
{
    if (meta == nullptr || !meta->is_object())
        return;
    for (const auto& [key, entry] : meta->get_object()) {
        const std::string run_id(key);
        std::optional<std::int64_t> offset;
        std::optional<std::int64_t> high;
        if (entry.is_array() && entry.get_array().size() >= 2) {
            offset = seq_number(&entry.get_array()[0]);
            high = seq_number(&entry.get_array()[1]);
        } else if (entry.is_object()) {
            offset = seq_number(entry.get_object().if_contains("offset"));
            high = seq_number(entry.get_object().if_contains("high"));
        }
        if (run_id.empty() || !offset || !high)
            continue;
        run_seq_offset_[run_id] = *offset;
        run_eff_high_[run_id] = *high;
    }
}

void LiveRun::note_live_run_snapshot(std::string_view task_id)
{
    const std::string rid = run_.shown_run();
    if (rid.empty() || finalized_runs_done_.contains(rid))
        return;
    if (!live_bubble(rid))
        return;
    const std::string chat =
        live_bubble::first_chat({task_id, watch_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    if (chat.empty() || is_draft_task_id(chat))
        return;
    // The record names the run; its bubble is taken from the cache when the
    // save runs, since holding it would make every streamed piece copy it.
    live_snapshot_pending_ = LiveSnapshotRecord{
        .task_id = chat,
        .run_id = rid,
        .started_at_ms = static_cast<double>(watch_.run_started_at(rid))};
    if (common::is_running(live_snapshot_task_))
        return;
    const std::uint64_t generation = ++live_snapshot_generation_;
    live_snapshot_task_ = session_.start_task(live_snapshot_save(generation), "live-run snapshot");
}

boost::asio::awaitable<void> LiveRun::live_snapshot_save(std::uint64_t generation)
{
    std::exception_ptr failure;
    try {
        co_await session_.clock().sleep_for(chat_controller_detail::seconds(LIVE_RUN_SNAPSHOT_MS));
        std::optional<LiveSnapshotRecord> record = std::move(live_snapshot_pending_);
        live_snapshot_pending_.reset();
        // The run's bubble as it stands now. Held here it is shared, so a
        // piece streamed while the worker reads it copies it first.
        const BubblePtr bubble = record ? live_bubble(record->run_id) : nullptr;
        if (bubble) {
            auto save = [this, &record, &bubble] {
                save_live_run_snapshot(record->task_id, record->run_id, *bubble, record->started_at_ms,
                                       MetaRoot(session_.store()));
            };
            co_await common::run_on_pool(session_.pool(), std::move(save));
            // The run ended while the record waited or was written: the
            // terminal clear may have run before this write landed.
            if (finalized_runs_done_.contains(record->run_id)) {
                auto clear = [this, &record] {
                    control::clear_live_run_snapshot(record->task_id, MetaRoot(session_.store()));
                };
                co_await common::run_on_pool(session_.pool(), std::move(clear));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !common::is_cancellation(failure))
        log().debug("live-run snapshot save failed: {}", common::error_text(failure));
    live_snapshot_done_cb(generation);
    if (failure && common::is_cancellation(failure))
        std::rethrow_exception(failure);
}

void LiveRun::live_snapshot_done_cb(std::uint64_t generation)
{
    // A save that a clear cancelled, or that a newer one replaced, is no
    // longer the session's: it must not drop the current handle.
    if (generation != live_snapshot_generation_)
        return;
    live_snapshot_task_.reset();
    if (live_snapshot_pending_) {
        const std::string chat = live_snapshot_pending_->task_id;
        note_live_run_snapshot(chat);
    }
}

boost::asio::awaitable<void> LiveRun::restore_live_run_snapshot(std::string tid)
{
    auto self = session_.keep_alive();
    const std::string chat = common::strip(tid);
    // Only a fresh process restores: a session that mirrors a run already
    // keeps its own bubble.
    if (chat.empty() || !last_bubble_by_run_.empty())
        co_return;
    std::optional<LiveRunSnapshot> snapshot;
    try {
        auto load = [this, &chat] { return load_live_run_snapshot(chat, MetaRoot(session_.store())); };
        snapshot = co_await common::run_on_pool(session_.pool(), std::move(load));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("live-run snapshot load failed: {}", e.what());
        co_return;
    }
    if (!snapshot)
        co_return;
    const std::string rid = common::strip(snapshot->run_id);
    if (rid.empty())
        co_return;
    const json::value* is_done = snapshot->bubble.if_contains("isDone");
    bool finished = is_done != nullptr && is_done->is_bool() && is_done->get_bool();
    if (!finished)
        finished = co_await watch_.run_already_shown(rid, chat);  // its reply already reached the transcript
    if (finished) {
        try {
            co_await clear_live_run_snapshot(chat);
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
        }
        co_return;
    }
    last_bubble_by_run_[rid] = live_bubble::share(std::move(snapshot->bubble));
    watch_.note_live_run(rid);  // recently live from now on
    if (snapshot->started_at_ms != 0.0)
        watch_.set_run_started_at(rid, static_cast<std::int64_t>(snapshot->started_at_ms));
    run_.show(rid);
}

std::string LiveRun::live_run_snapshot_chat() const
{
    return live_bubble::first_chat(
        {watch_.watch_task_id(), session_.state() ? std::string_view(session_.state()->task_id) : ""});
}

boost::asio::awaitable<void> LiveRun::clear_live_run_snapshot(std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string chat =
        live_bubble::first_chat({task_id, watch_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    if (chat.empty())
        co_return;
    if (common::TaskPtr pending = cancel_live_run_snapshot_saves(); common::is_running(pending))
        co_await pending->wait();
    try {
        auto clear = [this, &chat] { control::clear_live_run_snapshot(chat, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(clear));
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().debug("live-run snapshot clear failed: {}", e.what());
    }
}

common::TaskPtr LiveRun::cancel_live_run_snapshot_saves()
{
    live_snapshot_pending_.reset();
    // A debounced save still pending would bring the snapshot back: it is
    // cancelled (and waited for by the caller), and its end no longer
    // re-arms.
    ++live_snapshot_generation_;
    common::TaskPtr pending = std::move(live_snapshot_task_);
    live_snapshot_task_.reset();
    if (common::is_running(pending))
        pending->cancel();
    return pending;
}

} // namespace quorv_ai_agent_vyn::control
