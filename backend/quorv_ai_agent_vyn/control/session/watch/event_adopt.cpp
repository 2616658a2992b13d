// Run adoption and finished-run reconciliation (finished_runs.hpp): after a
// reload, a chat switch or a restart the run state is brought in line with
// the router's task record, and the cached replies of runs that ended
// unseen are finalized, shown and stored.

#include "quorv_ai_agent_vyn/control/session/watch/event_watch.hpp"
#include "quorv_ai_agent_vyn/control/session/watch/finished_runs.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/live_bubble.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

constexpr int ADOPT_RETRY_ATTEMPTS = 8;
constexpr double ADOPT_RETRY_MAX_SLEEP_S = 15.0;

bool bubble_is_done(const json::object& bubble)
{
    const json::value* done = bubble.if_contains("isDone");
    return done && done->is_bool() && done->as_bool();
}

json::object empty_pending_bubble()
{
    return json::object{{"type", "ai"},           {"content", ""},     {"contentSegments", json::array{}},
                        {"thinking", nullptr},    {"toolCalls", json::array{}}, {"isDone", false},
                        {"pendingPermissions", json::array{}}, {"subagents", json::array{}}};
}

bool has_thinking_text(const json::object& o)
{
    const json::value* v = o.if_contains("thinking");
    if (!v || !v->is_array())
        return false;
    for (const json::value& block : v->as_array()) {
        if (block.is_object() &&
            !common::member_text(block.as_object(), "content", {.blank = common::Blank::strip}).empty())
            return true;
    }
    return false;
}

double wall_ms(const common::Clock& clock)
{
    return clock.wall_seconds() * 1000.0;
}

// The retry of a failed lookup. It holds the session only while it acts:
// the sleeps in between hold nothing, so the session may end meanwhile,
// and the loop ends with it (its scope cancels the sleep).
boost::asio::awaitable<void> adopt_retry_loop(std::weak_ptr<void> weak, common::Clock* clock,
                                              std::string tid,
                                              std::function<bool()> attached,
                                              std::function<boost::asio::awaitable<bool>()> lookup)
{
    for (int attempt = 0; attempt < ADOPT_RETRY_ATTEMPTS; ++attempt) {
        {
            std::shared_ptr<void> self = weak.lock();
            if (!self || attached())
                co_return;
            auto looking = lookup();
            const bool answered = co_await std::move(looking);
            if (answered)
                co_return;
        }
        const double pause = std::min(std::pow(2.0, attempt), ADOPT_RETRY_MAX_SLEEP_S);
        co_await clock->sleep_for(chat_controller_detail::seconds(pause));
    }
}

} // namespace

boost::asio::awaitable<void> EventWatch::adopt_active_run()
{
    co_await adopt_active_run(std::string(), false);
}

boost::asio::awaitable<void> EventWatch::adopt_active_run(std::string task_id, bool allow_awaiting)
{
    auto self = session_.keep_alive();
    // Choosing the chat: while a run is shown the watched chat goes first.
    std::string tid = common::strip(task_id);
    const std::string active_chat = session_.state() ? common::strip(session_.state()->task_id) : std::string();
    if (tid.empty()) {
        if (run_.busy() || !run_.active_run().empty())
            tid = !common::strip(watch_task_id_).empty() ? common::strip(watch_task_id_) : active_chat;
        else
            tid = active_chat;
    }
    if (!session_.state() || tid.empty() || is_draft_task_id(tid) || session_.is_local_mode())
        co_return;
    if (!run_.awaited_chat().empty() && !allow_awaiting)
        co_return;

    std::string active;
    bool lookup_failed = false;
    std::exception_ptr failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        std::shared_ptr<AgentClient> agent = session_.agent_required();
        std::optional<json::object> task = co_await agent->get_task(tid);
        if (task)
            active = common::member_text(*task, "active_run_id", {.blank = common::Blank::strip});
    }());
    if (failure) {
        log().debug("get_task for adopt failed: {}", chat_controller_detail::error_text(failure));
        lookup_failed = true;
        active = run_.active_run();
    }
    if (lookup_failed && active.empty()) {
        log().debug("adopt get_task failed; keeping current state");
        if (allow_awaiting)
            schedule_adopt_retry(tid);
        co_return;
    }

    if (active.empty()) {
        if (allow_awaiting && !run_.awaited_chat().empty())
            co_return;
        const std::string tracked = common::strip(!common::strip(run_.active_run()).empty() ? run_.active_run() : run_.bubble_run());
        if (run_.busy() && run_recently_live(tracked))
            co_return;
        if (run_.busy() && !tracked.empty()) {
            // Only a run whose final bubble the router confirms is finalized
            // while the session shows it busy.
            bool confirmed = false;
            std::int64_t final_seq = 0;
            try {
                std::shared_ptr<AgentClient> agent = session_.agent_required();
                const json::value peeked = co_await agent->peek_ui_bubble(tid, tracked);
                const json::value* bubble = peeked.is_object() ? peeked.as_object().if_contains("bubble") : nullptr;
                confirmed = bubble && bubble->is_object() && bubble_is_done(bubble->as_object());
                const json::value* item = peeked.is_object() ? peeked.as_object().if_contains("item") : nullptr;
                if (confirmed && item && item->is_object())
                    final_seq = common::member_int(item->as_object(), "seq");
            } catch (const std::exception& e) {
                if (common::is_cancellation(e))
                    throw;
            }
            if (!confirmed)
                co_return;
            // The router finished the run after the last stream ended (a
            // send's run over before the session read any of its events):
            // its final bubble lies past the cursor, and the next stream
            // shows and stores it. Ended here, the run would stay without
            // its reply in the tab and the transcript, and no stream would
            // open again for an idle task. A stream opened since that did
            // not bring it leaves the ending to this adoption.
            if (final_seq > cursor_of(tid) &&
                !(left_to_stream_.first == tracked && left_to_stream_.second != streams_opened_)) {
                left_to_stream_ = {tracked, streams_opened_};
                wake_watch();
                co_return;
            }
        }
        if (run_.busy() || !run_.active_run().empty()) {
            const std::string rid = run_.shown_run();
            live_.end_run(RunEndReason::NotRunning, rid);
            json::object idle = chat_controller_detail::status_message(
                {.text = "idle", .run_id = rid, .busy = false, .silent = true});
            co_await session_.emit(idle);
            sends_.schedule_drain_queue();
        }
        auto reconciling = finished_.reconcile(tid);
        co_await std::move(reconciling);
        if (session_.state()) {
            auto save = [this, &tid] {
                const json::object fields{{"busy", false}, {"active_run_id", ""}, {"ui_schema_version", UI_SCHEMA_VERSION}};
                (void)save_task_state(fields, tid, MetaRoot(session_.store()));
            };
            co_await common::run_on_pool(session_.pool(), std::move(save));
        }
        co_return;
    }

    // Adopting the running run.
    run_.adopt(active);
    note_live_run(active);
    std::int64_t started = co_await load_run_started_at(active);
    if (started == 0) {
        auto cached = run_started_at_.find(active);
        if (cached == run_started_at_.end() || cached->second == 0) {
            started = static_cast<std::int64_t>(wall_ms(session_.clock()));
            run_started_at_[active] = started;
        }
    }
    std::optional<json::object> bubble;
    if (auto cached = live_.bubbles().find(active);
        cached != live_.bubbles().end() && cached->second)
        bubble = *cached->second;
    if (!bubble) {
        std::exception_ptr peek_failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            std::shared_ptr<AgentClient> agent = session_.agent_required();
            const json::value peeked = co_await agent->peek_ui_bubble(tid, active);
            if (!peeked.is_object())
                throw std::runtime_error("peek answer is not an object");
            const json::value* b = peeked.as_object().if_contains("bubble");
            if (b && b->is_object()) {
                bubble = b->as_object();
                live_.cache_run_bubble(active, *bubble, tid);
            }
        }());
        if (peek_failure)
            log().debug("peek_ui_bubble adopt: {}", chat_controller_detail::error_text(peek_failure));
    }
    if (bubble && bubble_is_done(*bubble)) {
        // A run the router still reports active is never shown finished.
        (*bubble)["isDone"] = false;
        live_.cache_run_bubble(active, *bubble, tid);
        live_.reopen_run(active);
    }
    run_.show(active);
    // Before the empty placeholder below: a run with neither a cached nor a
    // peeked bubble has nothing worth a snapshot yet.
    live_.note_live_run_snapshot(tid);
    if (!bubble) {
        bubble = empty_pending_bubble();
        live_.cache_run_bubble(active, *bubble, tid);
    }
    json::object running = chat_controller_detail::status_message(
        {.text = "running", .run_id = active, .busy = true, .silent = true, .run_started_at = started});
    co_await session_.emit(running, tid);
    json::object shown{{"type", "bubble"}, {"run_id", active}, {"bubble", *bubble}, {"done", false}};
    co_await session_.emit(shown, tid);
}

void EventWatch::schedule_adopt_retry(std::string_view task_id)
{
    std::string tid = common::strip(task_id);
    if (tid.empty())
        return;
    auto attached = [this] { return !session_.state() || run_.busy() || !run_.active_run().empty(); };
    // One attempt: true once the router answered (the loop ends then).
    auto lookup = [this, tid]() -> boost::asio::awaitable<bool> {
        auto self = session_.keep_alive();
        std::optional<json::object> task;
        try {
            std::shared_ptr<AgentClient> agent = session_.agent_required();
            task = co_await agent->get_task(tid);
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            co_return false;
        }
        if (task && !common::member_text(*task, "active_run_id", {.blank = common::Blank::strip}).empty()) {
            auto adopting = adopt_active_run(tid, true);
            std::optional<std::string> failed = co_await common::failure_of(std::move(adopting));
            if (failed)
                log().debug("adopt retry: {}", *failed);
        }
        co_return true;
    };
    detached_.spawn(session_.executor(), adopt_retry_loop(session_.weak_keep_alive(), &session_.clock(), tid, attached, lookup),
                    "adopt retry");
}

boost::asio::awaitable<void> FinishedRunReconciler::reconcile(std::string task_id)
{
    auto self = session_.keep_alive();
    std::string tid = common::strip(task_id);
    if (tid.empty() && session_.state())
        tid = common::strip(session_.state()->task_id);
    if (!session_.state() || tid.empty() || is_draft_task_id(tid))
        co_return;

    std::vector<std::string> candidates;
    auto add = [&candidates](std::string_view id) {
        std::string rid = common::strip(id);
        if (!rid.empty() && std::find(candidates.begin(), candidates.end(), rid) == candidates.end())
            candidates.push_back(std::move(rid));
    };
    add(run_.bubble_run());
    add(run_.active_run());
    for (const auto& [rid, bubble] : live_.bubbles()) {
        if (bubble && !bubble_is_done(*bubble))
            add(rid);
    }
    const std::string owner = tid;

    for (const std::string& r : candidates) {
        if (runs_.run_recently_live(r) || r == run_.active_run() || r == run_.bubble_run())
            continue;
        // Only a run cached for this chat is finalized into its transcript.
        auto recorded_owner = live_.bubble_owners().find(r);
        if (recorded_owner == live_.bubble_owners().end() || recorded_owner->second != owner)
            continue;
        std::optional<json::object> peeked;
        std::int64_t seq = 0;
        std::optional<json::object> cached;
        if (auto hit = live_.bubbles().find(r); hit != live_.bubbles().end() && hit->second)
            cached = *hit->second;
        try {
            std::shared_ptr<AgentClient> agent = session_.agent_required();
            const json::value answer = co_await agent->peek_ui_bubble(tid, r);
            if (const json::object* o = answer.if_object()) {
                if (const json::value* b = o->if_contains("bubble"); b && b->is_object())
                    peeked = b->as_object();
                if (const json::value* item = o->if_contains("item"); item && item->is_object()) {
                    seq = common::member_int(item->as_object(), "seq");
                }
            }
        } catch (const std::exception& e) {
            if (common::is_cancellation(e))
                throw;
            log().debug("reconcile peek_ui_bubble {}: {}", r, e.what());
        }
        if (!peeked) {
            if (!cached)
                continue;
            peeked = *cached;
        }
        (*peeked)["isDone"] = true;
        if (cached) {
            if (has_thinking_text(*cached) && !has_thinking_text(*peeked))
                (*peeked)["thinking"] = cached->at("thinking");
            if (!common::member_list_or_empty(*cached, "toolCalls").empty() &&
                common::member_list_or_empty(*peeked, "toolCalls").empty())
                (*peeked)["toolCalls"] = cached->at("toolCalls");
            if (!common::member_list_or_empty(*cached, "contentSegments").empty() &&
                common::member_list_or_empty(*peeked, "contentSegments").empty())
                (*peeked)["contentSegments"] = cached->at("contentSegments");
            if (common::member_flag(*cached, "content") && !common::member_flag(*peeked, "content"))
                (*peeked)["content"] = cached->at("content");
        }
        if (!common::member_flag(*peeked, "tsMs")) {
            const json::value* cached_ts = cached ? cached->if_contains("tsMs") : nullptr;
            if (cached_ts && common::py_truthy(*cached_ts) && (cached_ts->is_number()))
                (*peeked)["tsMs"] = *cached_ts;
            else
                (*peeked)["tsMs"] = wall_ms(session_.clock());
        }
        live_.set_bubble(r, live_bubble::share(*peeked));
        if (seq != 0)
            cursor_.note_event_seq(seq);
        json::object final_bubble{{"type", "bubble"}, {"run_id", r}, {"bubble", *peeked}, {"done", true}};
        co_await session_.emit(final_bubble, owner);
        const std::int64_t row_seq = seq != 0 ? seq : cursor_.after_seq();
        co_await live_.write_final_bubble_row(owner, r, row_seq, *peeked);
        json::object status = chat_controller_detail::status_message(
            {.text = "succeeded", .run_id = r, .busy = false, .silent = true});
        co_await session_.emit(status, owner);
        live_.end_run(RunEndReason::FinishedUnseen, r);
    }
}

} // namespace quorv_ai_agent_vyn::control
