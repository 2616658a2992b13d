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
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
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
        live_bubble::first_chat({task_id, cursor_.watch_task_id(),
                                 session_.state() ? std::string_view(session_.state()->task_id) : ""});
    if (chat.empty() || is_draft_task_id(chat))
        return;
    snapshot_saves_.note(chat, rid, static_cast<double>(watch_.run_started_at(rid)));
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
        auto load = [this, &chat] {
            // Only paints: the start's prefetch on an SSH host has just read it.
            const MetaReadScope scope;
            return load_live_run_snapshot(chat, MetaRoot(session_.store()));
        };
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
        {cursor_.watch_task_id(), session_.state() ? std::string_view(session_.state()->task_id) : ""});
}

boost::asio::awaitable<void> LiveRun::clear_live_run_snapshot(std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string chat =
        live_bubble::first_chat({task_id, cursor_.watch_task_id(),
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

} // namespace quorv_ai_agent_vyn::control
