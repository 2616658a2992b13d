// The live bubble cache: the latest bubble of every run the session has
// seen, the streamed chunks folded into it, its re-emission after a focus or
// tab switch, and the short wait a paint grants a pending row write.
//
// What the session keeps of finished runs is bounded: once more than
// FINISHED_RUNS_CACHED runs have ended, the oldest lose their cached bubble
// and their per-run records (blob units written, failed tool blobs, the
// tool-body counter, the first-event probe, the tab that started them, the
// chat their adopted bubble belongs to). Their finalization markers stay, so
// a replayed final bubble is still dropped. A run keeps everything while
// anything may still need it: it streams again or is in the live set, it is
// the active, bubble, pending-row, snapshot or viewed run, blob rows of it
// wait, or its cached bubble is not finished (the reconciliation finalizes
// such bubbles). A later look-up of a dropped run goes to the stored
// subagent record or the router, as for any run the cache does not hold.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <cassert>
#include <functional>

#include <utility>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/bubble_builder.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

namespace live_bubble {

BubblePtr share(json::object bubble)
{
    // Made as a mutable object: its sole owner may still change it in place.
    return std::make_shared<json::object>(std::move(bubble));
}

json::object& sole_owner(const BubblePtr& only)
{
    assert(only && only.use_count() == 1);
    return const_cast<json::object&>(*only);  // NOLINT: made mutable by share()
}

json::object empty_bubble(bool done)
{
    return json::object{{"type", "ai"},          {"content", ""},          {"contentSegments", json::array()},
                        {"thinking", nullptr},   {"toolCalls", json::array()}, {"isDone", done},
                        {"pendingPermissions", json::array()}, {"subagents", json::array()}};
}

std::string first_chat(std::initializer_list<std::string_view> candidates)
{
    for (std::string_view c : candidates) {
        if (!c.empty())
            return common::strip(c);
    }
    return {};
}

} // namespace live_bubble

namespace {

std::string text_or_blank(const json::object& o, std::string_view key)
{
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null())
        return {};
    return v->is_string() ? std::string(v->get_string()) : common::py_str(*v);
}

// Joins a streamed piece onto the text under `key`, in place when it is a
// string already.
void join_text_in_place(json::object& o, std::string_view key, std::string_view chunk)
{
    json::value& slot = o[key];
    if (!slot.is_string()) {
        slot = append_content_delta(text_or_blank(o, key), chunk);
        return;
    }
    json::string& text = slot.get_string();
    apply_delta_join(text, content_delta_join(text, chunk), chunk);
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// The position of the last object element of a list; NONE when none. Other
// elements are left where they are and never joined onto.
std::size_t last_object(const json::array& list)
{
    for (std::size_t i = list.size(); i > 0; --i) {
        if (list[i - 1].is_object())
            return i - 1;
    }
    return NONE;
}

} // namespace

BubblePtr LiveRun::live_bubble(const std::string& run_id) const
{
    auto it = last_bubble_by_run_.find(run_id);
    return it == last_bubble_by_run_.end() ? nullptr : it->second;
}

void LiveRun::merge_delta_into_live_bubble(std::string_view run_id, std::string_view chunk,
                                                  std::string_view kind)
{
    const std::string rid = common::strip(run_id);
    if (rid.empty() || chunk.empty())
        return;
    // A bubble only the cache holds is changed in place: no writer, message
    // or worker can see it change, and a long answer streamed in small
    // pieces then costs in proportion to its length. A bubble shared with a
    // reader is copied first, as every bubble is immutable once shared.
    BubblePtr& slot = last_bubble_by_run_[rid];
    if (!slot || slot.use_count() != 1)
        slot = live_bubble::share(slot ? *slot : live_bubble::empty_bubble(false));
    json::object& bubble = live_bubble::sole_owner(slot);
    if (kind == "thinking") {
        json::value& thinking = bubble["thinking"];
        const std::size_t last = thinking.is_array() ? last_object(thinking.get_array()) : NONE;
        if (last == NONE) {
            json::object block{{"content", chunk}, {"order", 0}, {"closed", false}};
            if (thinking.is_array() && !thinking.get_array().empty())
                thinking.get_array().push_back(std::move(block));
            else
                thinking = json::array{std::move(block)};
        } else {
            join_text_in_place(thinking.get_array()[last].get_object(), "content", chunk);
        }
        if (!bubble["content"].is_string())
            bubble["content"] = text_or_blank(bubble, "content");
    } else {
        json::value& segments = bubble["contentSegments"];
        if (!segments.is_array())
            segments = json::array();
        json::array& list = segments.get_array();
        const std::size_t last = last_object(list);
        if (last == NONE || common::member_flag(list[last].get_object(), "closed"))
            list.push_back(json::object{{"text", chunk}, {"afterToolCallId", nullptr}, {"order", 0}, {"closed", false}});
        else
            join_text_in_place(list[last].get_object(), "text", chunk);
        join_text_in_place(bubble, "content", chunk);
    }
}

void LiveRun::cache_run_bubble(const std::string& run_id, json::object bubble, const std::string& task_id)
{
    set_bubble(run_id, live_bubble::share(std::move(bubble)));
    if (!task_id.empty())
        set_bubble_owner(run_id, task_id);
}

void LiveRun::note_run_finished(const std::string& run_id)
{
    if (run_id.empty())
        return;
    if (finished_run_set_.insert(run_id).second)
        finished_runs_.push_back(run_id);
    trim_finished_runs();
}

bool LiveRun::run_still_needed(const std::string& run_id) const
{
    if (run_.is_live(run_id) || run_id == run_.active_run() ||
        run_id == run_.bubble_run() ||
        run_id == pending_v2_bubble_run_ || run_id == view_child_run_id_ ||
        snapshot_saves_.pending_for(run_id) || blob_writes_pending(run_id))
        return true;
    BubblePtr cached = live_bubble(run_id);
    if (cached && !common::member_flag(*cached, "isDone"))
        return true;
    // The last cached bubble stays: an empty cache means a fresh session to
    // the snapshot restore.
    return cached && last_bubble_by_run_.size() == 1;
}

void LiveRun::trim_finished_runs()
{
    if (finished_runs_.size() <= FINISHED_RUNS_CACHED)
        return;
    std::size_t excess = finished_runs_.size() - FINISHED_RUNS_CACHED;
    std::deque<std::string> kept;
    for (std::string& rid : finished_runs_) {
        if (excess == 0 || run_still_needed(rid)) {
            kept.push_back(std::move(rid));
            continue;
        }
        --excess;
        finished_run_set_.erase(rid);
        last_bubble_by_run_.erase(rid);
        chat_of_run_.erase(rid);
        blobs_.forget(rid);
        if (tool_body_attempts_)
            tool_body_attempts_->erase(rid);
        probed_runs_.erase(rid);
        run_.forget_client(rid);
    }
    finished_runs_ = std::move(kept);
}

boost::asio::awaitable<bool> LiveRun::reemit_live_run()
{
    auto self = session_.keep_alive();
    const std::string rid = !run_.bubble_run().empty() ? run_.bubble_run() : run_.active_run();
    if (!run_.busy() || rid.empty())
        co_return false;
    BubblePtr bubble = live_bubble(rid);
    if (!bubble)
        co_return false;
    const std::string chat =
        live_bubble::first_chat({cursor_.watch_task_id(), session_.state() ? session_.state()->task_id : std::string()});
    json::object status = chat_controller_detail::status_message(
        {.text = "running",
         .run_id = rid,
         .busy = true,
         .silent = true,
         .run_started_at = watch_.run_started_at(rid)});
    co_await session_.emit(status, chat);
    json::object msg{{"type", "bubble"}, {"run_id", rid}, {"bubble", *bubble}, {"done", false}};
    co_await session_.emit(msg, chat);
    co_return true;
}

boost::asio::awaitable<void> LiveRun::await_pending_bubble_flush()
{
    return await_pending_bubble_flush(0.15);
}

boost::asio::awaitable<void> LiveRun::await_pending_bubble_flush(double limit_s)
{
    auto self = session_.keep_alive();
    common::TaskPtr pending = bubble_disk_task_;
    if (!common::is_running(pending))
        co_return;
    // The wait on the handle ends with the time limit; the write itself is
    // never cancelled and goes on in the background.
    try {
        auto written = pending->wait();
        auto limit = session_.clock().sleep_for(chat_controller_detail::seconds(limit_s));
        co_await common::race(std::move(written), std::move(limit));
    } catch (const std::exception&) {
        // A failed write and a cancelled wait end the wait as the time limit
        // does: the paint goes on with what is on disk.
    }
}

} // namespace quorv_ai_agent_vyn::control
