// Applying one router UI event to the session: the binding of the chat whose
// stream delivered it, the schema check, plan and todo updates, and the
// dispatch by kind (errors, streamed text and thinking, run status, reply
// bubbles, permission requests, subagent bubbles, the user's messages).
//
// Every event is applied under its event task id, the chat whose stream
// delivered it: its rows, blobs, state, snapshot and messages belong to that
// chat, whichever chat the user looks at. The event's sequence number is
// recorded once, after its effects; an ownership check that does not match
// stops without recording, and a failure reaches the watch loop unrecorded.

#include "quorv_ai_agent_vyn/control/session/live/live_run.hpp"

#include <exception>
#include <iterator>
#include <utility>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/replay/hydrate.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

bool is_terminal_word(std::string_view text)
{
    return text == "succeeded" || text == "failed" || text == "cancelled";
}

// A run's end status that reports a failure ("failed", "Run failed"), a
// cancellation aside.
bool status_reports_failure(std::string_view text)
{
    const std::string low = common::lower(text);
    return low.find("fail") != std::string::npos && low.find("cancel") == std::string::npos;
}

// Error texts kept for runs that have not ended yet.
constexpr std::size_t RUN_ERRORS_KEPT = 16;

json::object finalized_markers(const std::set<std::string>& ids)
{
    json::object markers;
    for (const std::string& id : ids)
        markers[id] = true;
    return markers;
}

// The bubble with its time: the event's wall time when later than the
// bubble's own, else, on a final bubble without one, the time now.
BubblePtr stamped_bubble(BubblePtr bubble, const json::value& event, common::Clock& clock)
{
    const json::object& e = event.get_object();
    const double ts = common::member_number(*bubble, "tsMs").value_or(0.0);
    const std::optional<double> wall = live_bubble::event_wall_ms(event);
    if (wall && *wall > ts) {
        json::object stamped = *bubble;
        stamped["tsMs"] = *wall;
        return live_bubble::share(std::move(stamped));
    }
    if ((common::member_flag(e, "done") || common::member_flag(*bubble, "isDone")) &&
        !common::member_flag(*bubble, "tsMs")) {
        json::object stamped = *bubble;
        stamped["tsMs"] = clock.wall_seconds() * 1000.0;
        return live_bubble::share(std::move(stamped));
    }
    return bubble;
}

// The files the bubble's mutating tool calls name (a path starting with
// "!" names none).
std::vector<std::string> changed_paths(const json::object& bubble)
{
    std::vector<std::string> paths;
    const json::value* calls = bubble.if_contains("toolCalls");
    if (calls == nullptr || !calls->is_array())
        return paths;
    for (const json::value& call : calls->get_array()) {
        if (!call.is_object())
            continue;
        const json::object& card = call.get_object();
        const std::string name = common::member_text(card, "name", {.fallback = common::member_text(card, "toolName")});
        bool mutating = false;
        for (std::string_view m : FS_MUTATING)
            mutating = mutating || name.find(m) != std::string::npos;
        if (!mutating)
            continue;
        const json::value* args = common::member_flag(card, "arguments") ? card.if_contains("arguments")
                                  : common::member_flag(card, "input")   ? card.if_contains("input")
                                                                         : nullptr;
        std::string path = args != nullptr && args->is_object() ? common::member_text(args->get_object(), "path") : "";
        if (!path.empty() && !path.starts_with("!"))
            paths.push_back(std::move(path));
    }
    return paths;
}

// The ids of the permission requests the bubble holds open.
std::vector<std::string> pending_permission_ids(const json::object& bubble)
{
    std::vector<std::string> ids;
    const json::value* pending = bubble.if_contains("pendingPermissions");
    if (pending == nullptr || !pending->is_array())
        return ids;
    for (const json::value& card : pending->get_array()) {
        if (!card.is_object())
            continue;
        const json::object& p = card.get_object();
        std::string id = common::strip(
            common::member_text(p, "permissionRequestId", {.fallback = common::member_text(p, "toolCallId")}));
        if (!id.empty())
            ids.push_back(std::move(id));
    }
    return ids;
}

// The stored user row that the router's copy `item` (its own id) of a
// message that started `run` stands for, looked for among the newest rows: the row bound to
// the same run under another id, else the newest row of the same text that
// no run was bound to yet (the send wrote it, and the process ended before
// the router's answer named its run). The rows in `skipped` are passed
// over. Its id, or nullopt.
std::optional<std::string> stored_row_of_copy(const Rows& rows, const json::object& item, const std::string& run,
                                              const std::set<std::string>& skipped)
{
    const std::string id = common::member_text(item, "id");
    const std::string text = common::member_text(item, "text");
    if (run.empty())
        return std::nullopt;
    std::optional<std::string> unbound;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (!*it || common::member_text(**it, "kind") != "user")
            continue;
        const std::string row_id = common::member_text(**it, "id");
        const std::string row_run = common::member_text(**it, "run_id");
        if (row_id == id)
            return std::nullopt;  // the copy itself is stored: the usual upsert
        if (skipped.contains(row_id))
            continue;
        if (row_run == run)
            return row_id;
        if (!unbound && row_run.empty() && common::member_text(**it, "text") == text)
            unbound = row_id;
    }
    return unbound;
}

} // namespace

boost::asio::awaitable<void> LiveRun::apply_ui_event(json::value event, std::string watch_tid)
{
    auto self = session_.keep_alive();
    static const json::object no_fields;
    const json::object& e = event.is_object() ? event.get_object() : no_fields;

    // 1. The chat the store and the tools are bound to follows the stream.
    if (session_.state()) {
        const std::string bound = !watch_tid.empty()                ? watch_tid
                                  : !cursor_.watch_task_id().empty() ? cursor_.watch_task_id()
                                                                    : session_.state()->task_id;
        if (!bound.empty() && bound != session_.bound_chat()) {
            const std::string workspace = session_.state()->workspace_id;
            auto bind = [this, &bound, &workspace] { session_.bind_active_task(bound, workspace); };
            co_await common::run_on_pool(session_.pool(), std::move(bind));
            session_.set_bound_chat(bound);
        }
    }

    // 2. The derived values.
    const std::string tid = !watch_tid.empty()                ? watch_tid
                            : !cursor_.watch_task_id().empty() ? cursor_.watch_task_id()
                            : session_.state()                ? session_.state()->task_id
                                                              : std::string();
    const std::int64_t seq = common::member_int(e, "seq");
    const std::string kind = common::lower(common::member_text(e, "kind"));
    const std::string run_id = common::member_text(e, "run_id");
    const std::int64_t schema = common::member_int(e, "ui_schema_version", {.fallback = UI_SCHEMA_VERSION});

    // A run id becomes part of file names (blobs, snapshots, subagent
    // records): one that cannot be is refused before anything is written.
    if (!run_id.empty() && !common::is_safe_id(run_id)) {
        log().warn("ui event ignored: unsafe run id {} task={} seq={}", common::py_repr(run_id), tid, seq);
        cursor_.note_event_seq(seq, tid);
        co_return;
    }

    // 3. A newer projection marks the local transcripts for repair.
    if (schema > UI_SCHEMA_VERSION)
        schema_.set_local_ui_schema_version(0);

    // 4, 5. Plan and todo updates, whatever the kind.
    if (common::member_flag(e, "plan_updated")) {
        const json::value* payload = common::member_flag(e, "payload") ? e.if_contains("payload") : nullptr;
        const json::value* plan = payload && payload->is_object() ? payload->get_object().if_contains("plan") : nullptr;
        if (plan != nullptr && plan->is_object())
            co_await panels_.set_plan(*plan, tid);
        else
            co_await panels_.refresh_plan(tid);
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    if (common::member_flag(e, "todo_updated")) {
        const json::value* payload = common::member_flag(e, "payload") ? e.if_contains("payload") : nullptr;
        if (payload != nullptr && payload->is_object() && payload->get_object().contains("items")) {
            const json::value& items = payload->get_object().at("items");
            co_await panels_.set_todos(is_empty_value(&items) ? json::value(json::array()) : items, tid);
        }
        cursor_.note_event_seq(seq, tid);
        co_return;
    }

    // 6. The dispatch.
    if (kind == "error") {
        const std::string message = common::member_text(e, "message", {.fallback = "agent error"});
        if (!run_id.empty()) {
            run_error_text_[run_id] = message;
            while (run_error_text_.size() > RUN_ERRORS_KEPT)
                run_error_text_.erase(run_error_text_.begin());
        }
        json::object msg{{"type", "error"}, {"message", message}, {"recoverable", true}};
        co_await session_.emit(msg);
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    if (kind == "delta" || kind == "thinking") {
        co_await apply_text_event(e, kind, run_id, tid, seq);
        co_return;
    }
    if (kind == "status") {
        co_await apply_status_event(e, run_id, tid, seq);
        co_return;
    }
    if (kind == "subagent_bubble") {
        co_await apply_subagent_bubble_event(e, run_id, tid, seq);
        co_return;
    }
    if (kind == "bubble" || kind == "permission") {
        co_await apply_bubble_event(event, kind, run_id, tid, seq);
        co_return;
    }
    if (kind == "user") {
        co_await apply_user_event(e, tid, seq);
        co_return;
    }
    cursor_.note_event_seq(seq, tid);
}

boost::asio::awaitable<void> LiveRun::apply_user_event(const json::object& e, std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    const json::value* raw = e.if_contains("item");
    if (raw == nullptr || !raw->is_object()) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    json::object item = raw->get_object();
    auto store_item = [this, &item, &tid] {
        upsert_transcript_item(item, tid, MetaRoot(session_.store()), &session_.pool());
    };
    // This session showed the message when it sent it: stored, not shown again.
    if (echo_.user_item_just_sent(common::member_text(item, "id"))) {
        if (!tid.empty())
            co_await common::run_on_pool(session_.pool(), store_item);
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    std::string run_id = common::member_text(item, "run_id");
    if (run_id.empty())
        run_id = common::member_text(e, "run_id");
    // Whose copy this is may be known only once a pending post of the chat
    // is answered. The stream goes on meanwhile: the runs' text and their
    // permission cards must not wait on a slow answer.
    if (echo_.copy_awaits_answer(tid, common::member_text(item, "id"), run_id)) {
        (void)session_.start_task(apply_user_copy(std::move(item), tid, std::move(run_id)), "user copy");
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    co_await apply_user_copy(std::move(item), tid, std::move(run_id));
    cursor_.note_event_seq(seq, tid);
}

boost::asio::awaitable<void> LiveRun::apply_user_copy(json::object item, std::string tid, std::string run_id)
{
    auto self = session_.keep_alive();
    auto store_item = [this, &item, &tid] {
        upsert_transcript_item(item, tid, MetaRoot(session_.store()), &session_.pool());
    };
    const std::string text = common::member_text(item, "text");
    // The router's copy of a message this session posted: the send showed
    // and stored it already. Only the run it started is bound to that row,
    // found near the end of the file; a second row would show the message
    // twice and cost a search of the whole transcript.
    auto recognised = echo_.posted_user_row_of(tid, text, common::member_text(item, "id"), run_id);
    if (std::optional<std::string> own = co_await std::move(recognised)) {
        // A send answered with this run binds the row itself: a second
        // binding would only hold a worker and the transcript's lock while
        // the run's tools and writes wait for them. Otherwise (a send
        // stopped while posting, a post this session answered elsewhere)
        // the copy binds it.
        if (!tid.empty() && !run_id.empty() && !echo_.send_binds_row(*own, run_id)) {
            // The binding is a write of the chat's file: on an SSH host a
            // round trip or more, which the run's own events that follow
            // this copy in the stream must not wait for. It goes on behind
            // them.
            auto bind_behind = [](LiveRun* live, std::shared_ptr<void> keep, Row bind,
                                  std::string chat) -> boost::asio::awaitable<void> {
                auto bind_run = [live, &bind, &chat] {
                    (void)update_transcript_item_in_tail(bind, live->tail_.fast_tail_bytes(), chat,
                                                         MetaRoot(live->session_.store()));
                };
                const std::optional<std::string> failed =
                    co_await common::failure_of(common::run_on_pool(live->session_.pool(), std::move(bind_run)));
                if (failed)
                    log().debug("user copy run bind failed: {}", *failed);
                keep.reset();
            };
            (void)session_.start_task(bind_behind(this, self, Row{{"id", *own}, {"run_id", run_id}}, tid),
                                      "user copy bind");
        }
        co_return;
    }
    // A process that ended after the send forgot what it posted: the copy
    // is known by its run from the stored rows, and keeps the place (and
    // the id) of the row written at send time. The rows this process
    // posted are left to the answers it noted above.
    if (!tid.empty() && !run_id.empty()) {
        std::optional<std::string> stored;
        const std::set<std::string> posted_here = echo_.posted_row_ids();
        auto look = [this, &item, &tid, &run_id, &posted_here, &stored] {
            TailOptions window;
            window.max_bytes = tail_.fast_tail_bytes();
            stored = stored_row_of_copy(load_transcript_tail(tid, MetaRoot(session_.store()), window).rows, item,
                                        run_id, posted_here);
            if (stored) {
                Row bind{{"id", *stored}, {"run_id", run_id}};
                (void)update_transcript_item_in_tail(bind, tail_.fast_tail_bytes(), tid, MetaRoot(session_.store()));
            }
        };
        co_await common::run_on_pool(session_.pool(), std::move(look));
        if (stored)
            co_return;
    }
    if (is_prior_actions_noise(text))
        co_return;
    if (std::string cut = strip_prior_actions_tail(text); cut != text)
        item["text"] = std::move(cut);
    json::object msg{{"type", "history_item"}, {"item", item}};
    co_await session_.emit(msg, tid);
    if (!tid.empty())
        co_await common::run_on_pool(session_.pool(), store_item);
}

boost::asio::awaitable<void> LiveRun::apply_text_event(const json::object& e, std::string kind,
                                                              std::string run_id, std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    if (run_id.empty()) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    watch_.note_live_run(run_id);
    finalized_runs_done_.erase(run_id);  // a run that streams again is not final
    if (run_.busy() && !run_.active_run().empty() && run_id != run_.active_run()) {
        if (watch_.run_recently_live(run_.active_run())) {
            cursor_.note_event_seq(seq, tid);  // another run's chunk while the session's run streams
            co_return;
        }
        run_.take_over(run_id);  // the session's run went silent: this one takes over
        run_.bind_client(run_id);
    }
    if (!run_.awaited_chat().empty() && run_.active_run().empty()) {
        if (tid.empty() || tid != run_.awaited_chat())
            co_return;  // another chat while a send awaits its run: not recorded
        run_.adopt(run_id);
        run_.bind_client(run_id);
    }
    run_.show(run_id);
    watch_.sync_run_started_at(run_id, tid);
    const std::string chunk = common::member_text(e, "text");
    if (!chunk.empty()) {
        merge_delta_into_live_bubble(run_id, chunk, kind);
        json::object msg{{"type", kind == "thinking" ? "thinking" : "delta"}, {"run_id", run_id}, {"text", chunk}};
        co_await session_.emit(msg, tid);
        note_live_run_snapshot(tid);
    }
    cursor_.note_event_seq(seq, tid);
}

boost::asio::awaitable<void> LiveRun::apply_status_event(const json::object& e, std::string run_id,
                                                                std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    probe_first_event(run_id);
    const std::string text = common::member_text(e, "text");
    const bool busy = e.contains("busy") ? common::member_flag(e, "busy") : run_.busy();
    if (!run_id.empty()) {
        if (busy) {
            watch_.note_live_run(run_id);
            watch_.sync_run_started_at(run_id, tid);
            finalized_runs_done_.erase(run_id);
        } else {
            watch_.note_run_terminal(run_id);
        }
    }
    bool forward = true;
    if (!run_id.empty() && !busy) {
        if (!run_.awaited_chat().empty() && run_.active_run().empty()) {
            if (!session_.state() || session_.state()->task_id != run_.awaited_chat())
                co_return;  // not recorded, nothing sent
            end_run(RunEndReason::StatusEnded);
        } else if (run_.active_run() == run_id || run_.active_run().empty()) {
            end_run(RunEndReason::StatusEnded);
        } else {
            forward = false;
        }
    } else if (!run_id.empty() && busy) {
        if (!run_.active_run().empty() && run_.active_run() != run_id) {
            forward = false;
        } else {
            run_.adopt(run_id);
            run_.bind_client(run_id);
        }
    } else if (run_id.empty() && !busy && run_.busy()) {
        // The task reports idle while the session is busy: believed only
        // once neither the session's run nor its bubble run still streams.
        if (run_.any_live() && (watch_.run_recently_live(run_.active_run()) ||
                                              watch_.run_recently_live(run_.bubble_run()))) {
            cursor_.note_event_seq(seq, tid);
            co_return;
        }
        end_run(RunEndReason::TaskIdle);
        co_await session_.emit_busy_state();
        cursor_.note_event_seq(seq, tid);
        sends_.schedule_drain_queue();
        co_return;
    }
    // A failed run's reason: the status's own, else the run's last error.
    std::string failure;
    const bool failed = !run_id.empty() && !busy && status_reports_failure(text) && !common::member_flag(e, "silent");
    if (failed) {
        failure = common::member_text(e, "error");
        if (failure.empty())
            failure = common::member_text(e, "message");
        if (auto it = run_error_text_.find(run_id); failure.empty() && it != run_error_text_.end())
            failure = it->second;
    }
    if (!run_id.empty() && !busy)
        run_error_text_.erase(run_id);
    if (forward) {
        // The router's text follows busy here, so it is added after.
        json::object msg = chat_controller_detail::status_message({.run_id = run_id, .busy = busy});
        if (!text.empty())
            msg["text"] = text;
        if (common::member_flag(e, "silent"))
            msg["silent"] = true;
        if (!failure.empty())
            msg["error"] = failure;
        if (busy && !run_id.empty()) {
            msg["run_started_at"] = watch_.run_started_at(run_id);
        }
        co_await session_.emit(msg, tid);
    }
    if (failed && forward && !tid.empty())
        co_await keep_failure_in_bubble(run_id, tid, failure);
    if (is_terminal_word(text))
        co_await panels_.refresh_plan(tid);
    cursor_.note_event_seq(seq, tid);
    // The finished run's cursor is on disk before a reconnect could replay it.
    if (!run_id.empty() && !busy)
        co_await cursor_.flush_seq_now(tid);
}

boost::asio::awaitable<void> LiveRun::keep_failure_in_bubble(std::string run_id, std::string tid, std::string reason)
{
    auto self = session_.keep_alive();
    const BubblePtr last = live_bubble(run_id);
    if (!last)
        co_return;  // nothing of the run is known here: no row to mark
    json::object marked = *last;
    marked["runFailed"] = true;
    if (!reason.empty())
        marked["failureText"] = reason;
    BubblePtr bubble = live_bubble::share(std::move(marked));
    // Later writes of the run's row start from this copy.
    last_bubble_by_run_[run_id] = bubble;
    try {
        co_await write_bubble_row(tid, run_id, cursor_.cursor_of(tid), std::move(bubble), GiantTranscript::Write);
    } catch (const std::exception& e) {
        if (common::is_cancellation(e))
            throw;
        log().warn("failed run's row write failed task={} run={}: {}", tid, run_id, e.what());
    }
}

boost::asio::awaitable<void> LiveRun::apply_subagent_bubble_event(const json::object& e, std::string run_id,
                                                                         std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    const json::value* raw = e.if_contains("bubble");
    if (raw == nullptr || !raw->is_object() || run_id.empty()) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    BubblePtr bubble = live_bubble::share(raw->get_object());
    last_bubble_by_run_[run_id] = bubble;
    watch_.note_live_run(run_id);
    const bool done = common::member_flag(e, "done") || common::member_flag(*bubble, "isDone");
    if (done)
        watch_.note_run_terminal(run_id);
    const bool viewed = !view_child_run_id_.empty() && view_child_run_id_ == run_id;
    json::object item{{"run_id", run_id},
                      {"parent_run_id", common::member_text(e, "parent_run_id")},
                      {"prompt", viewed ? view_prompt_ : std::string()},
                      {"bubble", *bubble}};
    schedule_subagent_disk(std::move(item), done, tid);
    if (viewed) {
        json::object msg{{"type", "subagent_view"}, {"run_id", run_id}, {"prompt", view_prompt_},
                         {"bubble", *bubble},       {"is_done", done},   {"live", !done}};
        co_await session_.emit(msg, tid);
    }
    cursor_.note_event_seq(seq, tid);
}

boost::asio::awaitable<void> LiveRun::clear_finalized_marker(std::string run_id, std::string tid)
{
    // The stored markers change only when the run held one: rewriting
    // the whole map at every patch of a streaming run costs a state
    // write per patch (an SSH round trip on a remote workspace).
    if (finalized_run_ids_file_.erase(run_id).empty())
        co_return;
    const std::string state_tid = marker_chat(tid);
    json::object fields{{"finalized_run_ids", finalized_markers(finalized_run_ids_file_.ids(state_tid))}};
    // Stored markers merge with other machines' ones: the run's own
    // is taken out by name.
    fields["finalized_run_ids"].as_object()[run_id] = false;
    try {
        auto save = [this, &fields, &state_tid] { save_task_state(fields, state_tid, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(save));
    } catch (const std::exception& err) {
        if (common::is_cancellation(err))
            throw;
        log().debug("clear finalized run marker {}: {}", run_id, err.what());
    }
}

boost::asio::awaitable<void> LiveRun::save_finalized_markers(std::string run_id, std::string tid)
{
    json::object fields{{"finalized_run_ids", finalized_markers(finalized_run_ids_file_.ids(tid))}};
    try {
        auto save = [this, &fields, &tid] { save_task_state(fields, tid, MetaRoot(session_.store())); };
        co_await common::run_on_pool(session_.pool(), std::move(save));
    } catch (const std::exception& err) {
        if (common::is_cancellation(err))
            throw;
        log().debug("persist finalized run marker {}: {}", run_id, err.what());
    }
}

boost::asio::awaitable<std::optional<std::int64_t>> LiveRun::write_finished_run(
    std::vector<BlobUnit> last_units, std::string owner, std::string run_id, std::string tid, std::int64_t seq,
    std::string with_end, common::TaskPtr snapshot_save, bool behind)
{
    // The blob rows of a run are written in the background; its
    // earlier ones are on disk before its end is written. Those
    // still queued behind a write under way go out with the end,
    // before its own: on a remote host that is one command fewer
    // for the run's end to wait for.
    std::vector<BlobUnit> queued = take_queued_blob_units(owner, run_id);
    if (!queued.empty()) {
        std::move(last_units.begin(), last_units.end(), std::back_inserter(queued));
        last_units = std::move(queued);
    }
    // Behind the events, the landing waits for them instead.
    if (!behind)
        co_await await_blob_writes(run_id);
    if (common::is_running(bubble_disk_task_))
        bubble_disk_task_->cancel();
    // The markers first and the time after them: the keys land where
    // a marker write followed by the run's end would put them.
    json::object fields;
    if (owner == tid) {
        fields["finalized_run_ids"] = finalized_markers(finalized_run_ids_file_.ids(marker_chat(tid)));
        fields["updated_at"] = common::now_iso();
    }
    fields["busy"] = false;
    fields["active_run_id"] = "";
    fields["ui_schema_version"] = UI_SCHEMA_VERSION;
    // The event chat's cursor goes last, with the run's other
    // writes, when nothing else of that chat is written before it.
    const std::int64_t cursor = owner == tid ? std::max(cursor_.cursor_of(tid), seq) : 0;
    if (!with_end.empty() && common::is_running(snapshot_save)) {
        if (behind)
            before_landing_.push_back(snapshot_save);
        else
            co_await snapshot_save->wait();
    }
    if (co_await store_run_end(owner, run_id, std::move(last_units), std::move(fields), tid, cursor,
                               std::move(with_end)))
        co_return cursor;
    co_return std::nullopt;
}

boost::asio::awaitable<bool> LiveRun::claim_for_bubble(std::string run_id, BubblePtr bubble, std::string tid,
                                                      std::int64_t seq, bool done)
{
    // Ownership, read before the waits below change the fields.
    const bool live_root = (run_.active_run().empty() && !run_.busy()) ||
                           run_id == run_.active_run() || run_id == run_.bubble_run();
    if (run_.busy() && !run_.active_run().empty() && run_id != run_.active_run()) {
        if (watch_.run_recently_live(run_.active_run())) {
            const bool sub = run_id != run_.active_run() && run_id != run_.bubble_run();
            if (done) {
                // Another run finished while the session's run streams: stored, not shown.
                co_await persist_seeded_done_bubble(run_id, bubble, tid, seq);
                cursor_.note_event_seq(seq, tid);
                co_return false;
            }
            if (sub)
                cursor_.note_event_seq(seq, tid);
            co_return false;  // the session's own bubble run: not recorded
        }
        run_.take_over(run_id);
        run_.bind_client(run_id);
    }
    if (!run_.awaited_chat().empty() && run_.active_run().empty()) {
        if (tid.empty() || tid != run_.awaited_chat())
            co_return false;
        // A final bubble at or below the cursor is the router's replay of a
        // run that ended before this subscription (one that ended while no
        // backend watched has no final row yet): stored, and never taken
        // for the run the send awaits, whose events lie past the cursor.
        if (done && seq > 0 && seq <= cursor_.cursor_of(tid)) {
            co_await persist_seeded_done_bubble(run_id, bubble, tid, seq);
            watch_.note_run_terminal(run_id);
            cursor_.note_event_seq(seq, tid);
            co_return false;
        }
        run_.adopt(run_id);
        run_.bind_client(run_id);
    }
    if (!live_root && run_.busy() && run_id != run_.active_run()) {
        cursor_.note_event_seq(seq, tid);
        co_return false;
    }
    run_.show(run_id);
    watch_.sync_run_started_at(run_id, tid);
    if (done && finalized_runs_done_.contains(run_id)) {
        cursor_.note_event_seq(seq, tid);
        co_return false;
    }
    co_return true;
}

boost::asio::awaitable<bool> LiveRun::replay_of_shown_run(std::string run_id, std::string tid)
{
    if (!co_await watch_.run_already_shown(run_id, tid))
        co_return false;
    // A replay of a run held finished keeps its place among the marks, and
    // one that left them stays out.
    if (!finalized_runs_done_.contains(run_id) && !finalized_before_marks_.contains(run_id)) {
        finalized_runs_done_.insert(run_id);
        finalized_run_ids_file_.insert(marker_chat(tid), run_id);
    }
    co_return true;
}

boost::asio::awaitable<void> LiveRun::apply_bubble_event(const json::value& event, std::string kind,
                                                                std::string run_id, std::string tid, std::int64_t seq)
{
    auto self = session_.keep_alive();
    const json::object& e = event.get_object();
    probe_first_event(run_id);
    const json::value* raw = e.if_contains("bubble");
    if (raw == nullptr || !raw->is_object() || run_id.empty()) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    const bool done = common::member_flag(e, "done") || common::member_flag(raw->get_object(), "isDone");

    // A finished run the router replays on every new subscription.
    if (done && co_await replay_of_shown_run(run_id, tid)) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }

    const BubblePtr previous = live_bubble(run_id);
    BubblePtr bubble = previous ? live_bubble::share(prefer_longer_answer(*previous, raw->get_object()))
                                : live_bubble::share(raw->get_object());
    bubble = live_bubble::enrich_edit_tool_lines(bubble);
    const std::string ledger_tid =
        live_bubble::first_chat({tid, session_.state() ? std::string_view(session_.state()->task_id) : std::string_view()});
    bubble = live_bubble::full_tool_args_from_ledger(bubble, run_id, ledger_tid);
    bubble = co_await enrich_tool_bodies(bubble, run_id, ledger_tid);

    bubble = stamped_bubble(std::move(bubble), event, session_.clock());
    // The cache may have changed while this bubble was being filled (the
    // router asked for tool bodies above): a stop the user made meanwhile
    // marks the run's bubble. The new bubble merges into what the cache holds
    // now, as it did into what it held before, so that what was set meanwhile
    // stays with the run: the copy cached here is what the tabs, the row and
    // every later paint of the turn start from.
    const BubblePtr held = live_bubble(run_id);
    if (held && held != previous)
        bubble = live_bubble::share(prefer_longer_answer(*held, *bubble));
    // A run finalized here already (the user's stop) keeps the bubble it
    // was finalized with: the tabs were shown it and its row holds it. The
    // router's own final bubble, which comes after, changes neither the
    // cache a later paint merges in nor the row, nor claims the session for
    // a run that is over.
    if (done && held && common::member_flag(*held, "isDone") && finalized_runs_done_.contains(run_id)) {
        cursor_.note_event_seq(seq, tid);
        co_return;
    }
    last_bubble_by_run_[run_id] = bubble;
    if (!done)
        note_live_run_snapshot(tid);
    watch_.note_live_run(run_id);

    if (!co_await claim_for_bubble(run_id, bubble, tid, seq, done))
        co_return;

    // Finalization markers. A final bubble of the event's own chat stores
    // them with the run's end below: one write of the chat's task state, not
    // two, and never before the run's final row.
    if (done) {
        finalized_runs_done_.insert(run_id);
        finalized_run_ids_file_.insert(marker_chat(tid), run_id);
    } else {
        finalized_runs_done_.erase(run_id);
        co_await clear_finalized_marker(run_id, tid);
    }
    // The live-run snapshot of a run whose end is written below is removed
    // with that write, after its final row: on an SSH host that is one
    // command fewer beside the run's end. Left behind by a failure before
    // it, the snapshot is found shown (or shown again) at the next start.
    std::string snapshot_chat;
    common::TaskPtr snapshot_save;  // a save under way, cancelled here
    if (done) {
        if (!live_bubble::first_chat({tid, session_.state() ? std::string_view(session_.state()->task_id) : ""})
                 .empty())
            snapshot_chat = live_run_snapshot_chat();
        if (!snapshot_chat.empty())
            snapshot_save = cancel_live_run_snapshot_saves();
        watch_.note_run_terminal(run_id, snapshot_chat.empty() ? RunWatch::SnapshotClear::Now
                                                               : RunWatch::SnapshotClear::ByCaller);
    }
    if (done && !common::member_flag(*bubble, "isDone")) {
        json::object finished = *bubble;
        finished["isDone"] = true;
        bubble = live_bubble::share(std::move(finished));
        last_bubble_by_run_[run_id] = bubble;
    }
    json::object shown{{"type", "bubble"}, {"run_id", run_id}, {"bubble", *bubble}, {"done", done}};
    co_await session_.emit(shown, tid);

    // Files the run's mutating tools changed; the notice's debounce merges repeats.
    for (const std::string& path : changed_paths(*bubble))
        session_.schedule_fs_changed(path);

    if (kind == "permission" || common::member_flag(*bubble, "pendingPermissions")) {
        for (std::string& id : pending_permission_ids(*bubble))
            pending_permission_ids_.insert(std::move(id));
        json::object msg{{"type", "permission"}, {"run_id", run_id}, {"bubble", *bubble}};
        co_await session_.emit(msg, tid);
    }

    const std::string owner =
        live_bubble::first_chat({tid, session_.state() ? std::string_view(session_.state()->task_id) : std::string_view()});
    // The cursor value the run's end stored with its other writes, if any.
    std::optional<std::int64_t> cursor_stored;
    // On an SSH host the run's end is kept here first and lands behind the
    // live events: "idle", the queue's next send and the next run's events
    // wait for no host write.
    const bool behind = done && run_end_behind();
    if (!owner.empty()) {
        std::vector<BlobUnit> last_units;
        co_await persist_bubble_blobs(previous, bubble, run_id, owner, done, done ? &last_units : nullptr);
        if (done) {
            std::string with_end = snapshot_chat == owner ? std::exchange(snapshot_chat, {}) : std::string();
            cursor_stored = co_await write_finished_run(std::move(last_units), owner, run_id, tid, seq,
                                                        std::move(with_end), snapshot_save, behind);
        } else {
            schedule_v2_bubble_upsert(run_id, seq, tid);
        }
    }
    if (!snapshot_chat.empty())
        (void)session_.start_task(clear_live_run_snapshot(snapshot_chat), "live-run snapshot clear");
    // An event chat that is not the row's owner keeps a marker write of its
    // own, best effort.
    if (done && !tid.empty() && owner != tid)
        co_await save_finalized_markers(run_id, tid);

    // The end of the session's run, judged on the fields as they are now.
    if (done && (run_.active_run().empty() || run_id == run_.active_run() ||
                 run_id == run_.bubble_run())) {
        end_run(RunEndReason::Finished, run_id);
        co_await panels_.refresh_plan(tid);
        sends_.schedule_drain_queue();
        co_await session_.emit_busy_state();
    }
    cursor_.note_event_seq(seq, tid);
    if (done && cursor_stored && cursor_.cursor_of(tid) == *cursor_stored)
        cursor_.note_seq_stored(tid, *cursor_stored);
    else if (done && !behind)
        co_await cursor_.flush_seq_now(tid);
}

} // namespace quorv_ai_agent_vyn::control
