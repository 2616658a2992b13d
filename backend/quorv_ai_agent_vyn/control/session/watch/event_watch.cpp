// The session's background work and the run liveness it keeps: which runs
// are live, when each started on the router, and the bookkeeping of a run's
// end.

#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store_files.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

std::string_view to_text(WatchTransport transport) noexcept
{
    return transport == WatchTransport::Ws ? "ws" : "sse";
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
    cursor_.set(tid, after_seq_);
}

void EventWatch::forget_cursor(const std::string& tid)
{
    after_seq_ = 0;
    cursor_.forget(tid);
}

boost::asio::awaitable<void> EventWatch::enter_chat(std::string task_id)
{
    // A host that cannot be reached leaves the cursor unknown, not 0: the
    // watch reads it before it subscribes.
    std::exception_ptr failure;
    try {
        after_seq_ = co_await cursor_.load(task_id);
        co_return;
    } catch (const std::exception& e) {
        if (common::is_cancellation(e) || !is_host_unreachable(e))
            throw;
        failure = std::current_exception();
    }
    log().info("event cursor of {} not read, the host is not reachable: {}", task_id,
               chat_controller_detail::error_text(failure));
    forget_cursor(task_id);
}

void EventWatch::note_event_seq(std::int64_t seq, std::string task_id)
{
    // No number (0) moves nothing; a negative one is no event number either.
    if (seq <= 0)
        return;
    const std::string tid = !task_id.empty() ? std::move(task_id) : watched_chat();
    const std::int64_t next = cursor_.note(seq, tid);
    if (!tid.empty() && tid == watched_chat())
        after_seq_ = next;
}

boost::asio::awaitable<void> EventWatch::flush_seq_now(std::string task_id)
{
    auto self = session_.keep_alive();
    co_await cursor_.save_now(!task_id.empty() ? std::move(task_id) : watched_chat());
}

boost::asio::awaitable<void> EventWatch::stop_background()
{
    if (common::is_running(watch_task_))
        watch_task_->cancel();
    watch_task_.reset();
    context_poll_.stop();
    session_.stop_fs_watcher();
    watch_task_id_.clear();
    co_return;
}

void EventWatch::note_live_run(std::string_view run_id)
{
    std::string rid = common::strip(run_id);
    if (rid.empty())
        return;
    run_.note_live(std::move(rid), session_.clock().monotonic_now());
}

bool EventWatch::run_recently_live(std::string_view run_id) const
{
    // Asked of every re-sent final bubble on each subscription: the few live
    // runs are looked through first, and the id copied only for one of them.
    const std::string_view rid = common::strip_view(run_id);
    const std::set<std::string>& live = run_.live_runs();
    if (std::none_of(live.begin(), live.end(), [rid](const std::string& r) { return r == rid; }))
        return false;
    return run_.recently_live(std::string(rid), session_.clock().monotonic_now(),
                              chat_controller_detail::seconds(LIVE_RUN_TTL_S));
}

std::int64_t EventWatch::run_started_at(const std::string& run_id) const
{
    auto recorded = run_started_at_.find(run_id);
    return recorded != run_started_at_.end() ? recorded->second : 0;
}

boost::asio::awaitable<std::int64_t> EventWatch::load_run_started_at(std::string run_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    if (rid.empty())
        co_return 0;
    if (auto recorded = run_started_at_.find(rid); recorded != run_started_at_.end() && recorded->second != 0)
        co_return recorded->second;
    if (!session_.state())
        co_return 0;
    std::optional<json::object> run;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        run = co_await agent->get_run(rid);
    }());
    if (failure) {
        log().debug("get_run started_at failed run={}: {}", rid, chat_controller_detail::error_text(failure));
        co_return 0;
    }
    const json::value* started = run ? run->if_contains("started_at") : nullptr;
    std::optional<double> ms;
    try {
        if (started)
            ms = common::parse_ts_ms(*started);
    } catch (const std::exception&) {
        ms.reset();  // an unreadable start time is no start time
    }
    if (!ms || !std::isfinite(*ms) || *ms <= 0 || *ms > 9.0e15)
        co_return 0;
    const auto value = static_cast<std::int64_t>(*ms);
    if (value > 0)
        run_started_at_[rid] = value;
    co_return value;
}

void EventWatch::sync_run_started_at(std::string_view run_id, std::string_view task_id)
{
    const std::string rid = common::strip(run_id);
    if (rid.empty())
        return;
    if (auto recorded = run_started_at_.find(rid); recorded != run_started_at_.end() && recorded->second != 0)
        return;
    (void)session_.start_task(push_run_started_at(rid, common::strip(task_id)), "run start time");
}

boost::asio::awaitable<void> EventWatch::push_run_started_at(std::string run_id, std::string task_id)
{
    const std::int64_t started = co_await load_run_started_at(run_id);
    if (started <= 0)
        co_return;
    // The answer may come after the run ended or another replaced it.
    if (!run_.busy() || (run_id != run_.active_run() && run_id != run_.bubble_run()))
        co_return;
    json::object msg;
    msg["type"] = "ready_patch";
    msg["busy"] = true;
    msg["run_id"] = run_id;
    msg["run_started_at"] = started;
    co_await session_.emit(msg, task_id);
}

void EventWatch::note_run_terminal(std::string_view run_id, SnapshotClear clear)
{
    const std::string rid = common::strip(run_id);
    const bool was_live = !rid.empty() && run_.is_live(rid);
    if (!rid.empty()) {
        run_.forget_live(rid);
        run_started_at_.erase(rid);
        live_.note_run_finished(rid);
    }
    if (clear == SnapshotClear::Now)
        (void)session_.start_task(live_.clear_live_run_snapshot(std::string()), "live-run snapshot clear");
    if (was_live)
        (void)session_.start_task(sends_.emit_billing_snapshot(), "billing snapshot");
    maybe_repaint_fast_tail();
}

void EventWatch::maybe_repaint_fast_tail()
{
    if (history_.fast_tail_tids().empty() || run_.busy() || !run_.awaited_chat().empty())
        return;
    const std::string tid = watched_chat();
    if (!history_.fast_tail_tids().contains(tid) || common::is_running(full_repaint_task_))
        return;
    full_repaint_task_ = session_.start_task(history_.repaint_full_history(tid), "history repaint");
}

boost::asio::awaitable<bool> EventWatch::run_already_shown(std::string run_id, std::string task_id)
{
    auto self = session_.keep_alive();
    const std::string rid = common::strip(run_id);
    const std::string tid = common::strip(task_id);
    if (rid.empty() || tid.empty())
        co_return false;
    // A run that still streams: its whole row is not on disk yet and its
    // terminal patch must pass.
    if (rid == run_.active_run() || rid == run_.bubble_run() || run_recently_live(rid))
        co_return false;
    // A run this session saw end is never the one a send awaits (that run
    // is new): its replay is dropped, or it would take the send's place.
    if (live_.finalized_runs().contains(rid) || live_.finalized_before_marks().contains(rid))
        co_return true;
    // Nor is a run whose final row is stored: the session holds only its
    // newest finished runs marked, and the transcript answers for older
    // ones. Any other run may be the awaited one, finished before the
    // send's answer named it: its terminal patch passes.
    std::shared_ptr<const std::set<std::string>> finished;
    try {
        auto looking = history_.finished_run_ids(tid);
        finished = co_await std::move(looking);
    } catch (...) {
        if (common::is_cancellation(std::current_exception()))
            throw;
        log().debug("run_already_shown load failed {}: {}", rid,
                    chat_controller_detail::error_text(std::current_exception()));
        co_return false;
    }
    co_return finished && finished->contains(rid);
}

bool EventWatch::replay_changes_nothing(const SseReplayCandidate& replay, const std::string& task_id) const
{
    // The conditions under which the full application of the event ends in
    // its replay guard with every mark already set: the binding stays, no
    // send's first-event probe is taken, the schema is known, the number
    // leaves the cursor as it is, and the run is safe to name, not live and
    // held finished.
    // Cheapest first: a chat with a long history meets this once per
    // finished run on every subscription.
    if (replay.schema > UI_SCHEMA_VERSION || (session_.state() && session_.bound_chat() != task_id) ||
        replay.seq > cursor_of(task_id))
        return false;
    const std::string_view rid = replay.run_id;
    if (common::strip_view(rid).size() != rid.size())
        return false;
    // The runs that left the marks are most of a long history: hashed, asked
    // first, and without a copy of the id (this runs once per finished run
    // of the chat on every subscription).
    if (!live_.finalized_before_marks().contains(rid) && !live_.finalized_runs().contains(std::string(rid)))
        return false;
    return rid != run_.active_run() && rid != run_.bubble_run() && common::is_safe_id(rid) &&
           !live_.takes_send_probe(rid) && !run_recently_live(rid);
}

} // namespace quorv_ai_agent_vyn::control
