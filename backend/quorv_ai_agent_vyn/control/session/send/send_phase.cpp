// One send of one user message under the caller's busy claim: the chat made
// current, a draft turned into a router task, the watch readied, the tunnel
// awaited and bound, the user row written (the commit point), the message
// posted and the run it starts recorded. Only bounded windows of the
// transcript are read or rewritten, whatever its size.

#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/cloud/agent_client.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::error_message;
using chat_controller_detail::error_text;
using chat_controller_detail::log;
using chat_controller_detail::seconds;

namespace {

constexpr double SEND_TUNNEL_READY_S = 45.0;
constexpr double SEND_APPEND_S = 60.0;
// How long a send waits for the host to take the run ends kept for it.
constexpr double KEPT_LANDING_WAIT_S = 10.0;

// Milliseconds on `clock` since `started` (its monotonic seconds).
std::int64_t ms_since(common::Clock& clock, double started)
{
    return static_cast<std::int64_t>(std::trunc((clock.monotonic_seconds() - started) * 1000.0));
}

// The transcript keeps the names of the attachments, never their content.
json::array attachment_names(const json::array& attachments)
{
    json::array names;
    for (const json::value& a : attachments) {
        std::string text = a.is_object() ? common::member_text(a.get_object(), "name") : std::string();
        if (common::strip(text).empty())
            continue;
        json::object entry;
        entry["name"] = std::move(text);
        names.emplace_back(std::move(entry));
    }
    return names;
}

// Why the service would not take a message.
struct SendRefusal {
    std::string code;   ///< "task_lost" for a task it no longer knows, else "send_refused"
    std::string detail; ///< the service's reason in words, never its error body
};

// A post the service answered with a client error: the message was not
// taken. Anything else (no answer, a server error) may have delivered it.
std::optional<SendRefusal> refusal_of(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ApiError& error) {
        if (error.status() < 400 || error.status() >= 500)
            return std::nullopt;
        const bool lost = error.status() == 404 || error.status() == 410;
        return SendRefusal{lost ? "task_lost" : "send_refused", error.reason()};
    } catch (...) {
        return std::nullopt;
    }
}

// The chat's preferences as a send reads them beside its other reads:
// what was read, or what the read threw.
struct PrefsRead {
    ChatPrefs prefs;
    bool read = false;
    std::exception_ptr failure;
};

boost::asio::awaitable<void> read_prefs(std::shared_ptr<PrefsRead> out, common::WorkerPool& pool, MetaStorePtr store)
{
    try {
        auto load = [out, store] {
            out->prefs = load_prefs(MetaRoot(store));
            out->read = true;
        };
        co_await common::run_on_pool(pool, std::move(load));
    } catch (...) {
        out->failure = std::current_exception();
    }
}

// The message's row as the transcript keeps it.
Row new_user_row(const std::string& mid, const std::string& text, const json::array& attachments)
{
    Row fresh;
    fresh["id"] = mid.empty() ? common::uuid4() : mid;
    fresh["kind"] = "user";
    fresh["text"] = text;
    if (!attachments.empty())
        fresh["attachments"] = attachment_names(attachments);
    return fresh;
}

// What the write of a message's row left: the row as stored and whether the
// busy mark beside it failed, or the row already stored under its id.
struct UserRowWrite {
    Row row;
    std::exception_ptr busy_unsaved;
    std::optional<json::object> existing;
};

// Writes the row `fresh` into `send_tid`'s transcript (on the pool). The
// chat's state says busy from the same write: on an SSH host
// (`one_command`) the row and the mark go in one remote command, the mark
// only once the row is stored, after a look for a row of the same id in the
// last `look_back` bytes and with the chat's preferences read first (into
// `prefs`). A mark that fails still stops the send, after the write.
UserRowWrite write_user_row(const Row& fresh, const std::string& send_tid, std::int64_t look_back, bool one_command,
                            PrefsRead& prefs, const MetaStorePtr& store)
{
    json::object busy;
    busy["busy"] = true;
    busy["active_run_id"] = "";
    UserRowWrite written;
    RowAndState stored;
    if (one_command) {
        NewRowAndState made =
            append_new_transcript_item_with_state(fresh, busy, look_back, prefs_rel(), send_tid, MetaRoot(store));
        if (made.first_read) {
            prefs.prefs = prefs_from_bytes(*made.first_read);
            prefs.read = true;
        }
        if (made.existing) {
            written.existing = std::move(made.existing);
            return written;
        }
        stored = std::move(made.stored);
    } else {
        stored = append_transcript_item_with_state(fresh, busy, send_tid, MetaRoot(store));
    }
    written.row = std::move(stored.row);
    written.busy_unsaved = stored.state_error;
    return written;
}

} // namespace

boost::asio::awaitable<SendOutcome> SendQueue::execute_send_phase(
    std::string text, json::array attachments, std::string originating_client_id, std::string task_id,
    std::string msg_id)
{
    auto self = session_.keep_alive();
    if (!session_.state())
        co_return SendOutcome{false, "pre_commit"};
    // The caller's claim: a stop that ended while this send waited may have
    // let another message claim the session since.
    const std::uint64_t claim = run_.generation();
    if (!originating_client_id.empty())
        run_.note_origin(originating_client_id);
    const double started = session_.clock().monotonic_seconds();
    auto elapsed = [this, started] { return ms_since(session_.clock(), started); };

    if (std::optional<SendOutcome> refused = co_await enter_send_chat(task_id, msg_id))
        co_return *refused;

    const std::string send_tid = session_.state() ? common::strip(session_.state()->task_id) : std::string();
    if (std::optional<SendOutcome> refused = co_await ready_send_path(send_tid, started))
        co_return *refused;

    // On an SSH host the chat's preferences, the look for a row of this
    // message and the row itself with the busy mark go in one remote command
    // (the look and the row under the host's lock, the preferences read
    // before either write), so nothing of the message reaches the host
    // before they are read and only one round trip stands before the post.
    // Elsewhere the preferences are read while the kept run ends land and
    // the duplicate check below reads the transcript's tail, and awaited
    // before the commit: a failure still refuses the message before
    // anything of it is stored.
    const bool one_command = dynamic_cast<const RemoteMetaStore*>(session_.store().get()) != nullptr;
    auto prefs = std::make_shared<PrefsRead>();
    common::TaskPtr prefs_read;
    if (!one_command)
        prefs_read = session_.start_task(read_prefs(prefs, session_.pool(), session_.store()), "send prefs");
    run_.hide_bubble();
    // Run ends an SSH host has not taken yet go before this message's row;
    // one still kept after the wait lands behind it.
    (void)co_await live_.land_kept_run_ends(KEPT_LANDING_WAIT_S);

    // A message already stored is never posted twice. Only the newest
    // window of the transcript is read; an older copy goes unseen.
    const std::string mid = common::strip(msg_id);
    if (!mid.empty() && !one_command) {
        if (std::optional<json::object> existing = co_await stored_copy_in_tail(mid, send_tid))
            co_return co_await answer_stored_row(std::move(*existing), mid, send_tid);
    }

    if (prefs_read) {
        co_await prefs_read->wait();
        if (prefs->failure)
            std::rethrow_exception(prefs->failure);
        if (!prefs->read)  // stopped before it ran: no mode is guessed for the post
            throw std::runtime_error("the chat's preferences were not read");
    }

    // Stopped by the user before anything of the message was stored: it is
    // never posted, so no run starts for it at the router, which had none
    // to stop yet. It ends as a refusal before the commit; the caller finds
    // the mark and reports the stop. No wait comes between this test and
    // the row's write.
    if (send_cancelled_msg_ids_.contains(mid)) {
        log().info("send {} stopped before its commit; not posted", mid);
        if (run_.generation() == claim)
            co_await release_send_claim(send_tid);
        co_return SendOutcome{false, "pre_commit"};
    }

    // The commit point: the user row is in the transcript.
    const Row fresh = new_user_row(mid, text, attachments);
    UserRowWrite written;
    const std::int64_t look_back = mid.empty() ? 0 : tail_.fast_tail_bytes();
    auto write = [&written, &fresh, &send_tid, &prefs, look_back, one_command, store = session_.store()] {
        written = write_user_row(fresh, send_tid, look_back, one_command, *prefs, store);
    };
    // An SSH host's workspace folder can be gone with nothing here knowing
    // it yet: the row's write refuses to make it again and marks it, and the
    // message is refused as the check above refuses it, handed back whole.
    if (const std::exception_ptr failure = co_await common::caught(common::run_on_pool(session_.pool(), std::move(write)))) {
        if (std::optional<std::string> gone = missing_root()) {
            co_await refuse_missing_root(mid, *gone, send_tid);
            if (run_.generation() == claim)
                co_await release_send_claim(send_tid);
            co_return SendOutcome{false, "pre_commit", std::string(WORKSPACE_MISSING), *gone};
        }
        std::rethrow_exception(failure);
    }
    if (written.existing)
        co_return co_await answer_stored_row(std::move(*written.existing), mid, send_tid);
    Row user_item = std::move(written.row);
    inflight_committed_.insert(mid);
    // The router's copy of the message may come back before its answer.
    const std::string row_id = common::member_text(user_item, "id");
    echo_.note_posted_user_row(send_tid, text, row_id);
    EchoGuard::PostedRowAnswer posted(echo_, row_id);
    // The chat list's paint goes on while the message is posted: the post
    // does not need it, and on an SSH host it is a round trip or more.
    chats_.invalidate();
    (void)session_.start_task(chats_.emit(true, std::string()), "chat list after a send");
    if (written.busy_unsaved)
        std::rethrow_exception(written.busy_unsaved);
    if (one_command && !prefs->read) {
        // The row's own command read them, but its answer did not hold them
        // whole: asked again (answered from what it learned, if anything).
        auto load = [prefs, store = session_.store()] {
            const MetaReadScope scope;
            prefs->prefs = load_prefs(MetaRoot(store));
            prefs->read = true;
        };
        co_await common::run_on_pool(session_.pool(), std::move(load));
    }
    const std::string agent_mode = prefs->prefs.agent_mode.empty() ? std::string("agent") : prefs->prefs.agent_mode;
    log().debug("send_ttft stage=append_start ms={} tid={}", elapsed(), send_tid);

    // The post, answered within its limit.
    std::optional<json::value> answer;
    std::exception_ptr append_failure;
    try {
        answer = co_await post_user_message(text, attachments, agent_mode, send_tid);
    } catch (...) {
        append_failure = std::current_exception();
    }
    run_.stop_awaiting();
    if (append_failure && common::is_cancellation(append_failure))
        std::rethrow_exception(append_failure);
    if (append_failure || !answer) {
        echo_.forget_posted_user_row(row_id);
        co_return co_await answer_failed_post(append_failure, mid, row_id, send_tid);
    }

    const std::string run_id =
        answer->is_object() ? common::member_text(answer->get_object(), "run_id") : std::string();
    // Its copy in the router's stream is known by this run from now on.
    posted.answered(run_id);

    // Stopped by the user while the post was under way.
    if (send_cancelled_msg_ids_.erase(mid) > 0) {
        co_await emit_send_failed(mid, "committed", "send_cancelled", send_tid);
        inflight_committed_.erase(mid);
        co_return SendOutcome{true, "committed"};
    }

    log().debug("send_ttft stage=append_ack ms={} tid={} run={}", elapsed(), send_tid, run_id);
    co_await record_send_run(run_id, std::move(user_item), mid, send_tid);
    inflight_committed_.erase(mid);
    co_return SendOutcome{true, "committed"};
}

boost::asio::awaitable<std::optional<json::value>> SendQueue::post_user_message(std::string text,
                                                                             json::array attachments,
                                                                             std::string agent_mode,
                                                                             std::string send_tid)
{
    std::shared_ptr<AgentClient> agent = session_.agent_required();
    UserMessage message;
    message.text = std::move(text);
    message.permission_mode = permission_mode_for_agent_mode(agent_mode);
    message.mcp_os_url = session_.tunnel_required()->worker_mcp_os_url();
    message.model_id = session_.state() ? session_.state()->model_id : std::string();
    message.attachments = std::move(attachments);
    auto request = agent->append_user_message(send_tid, std::move(message));
    co_return co_await chat_controller_detail::within(session_.clock(), std::move(request), seconds(SEND_APPEND_S));
}

boost::asio::awaitable<std::optional<SendOutcome>> SendQueue::enter_send_chat(std::string task_id,
                                                                            std::string msg_id)
{
    // A message that waited in the queue while its workspace folder went:
    // refused before anything of it is stored.
    if (std::optional<std::string> gone = co_await missing_root_now()) {
        const std::string chat = common::strip(task_id);
        co_await refuse_missing_root(msg_id, *gone, chat);
        co_await release_send_claim(chat);
        co_return SendOutcome{false, "pre_commit", std::string(WORKSPACE_MISSING), *gone};
    }

    // The chat the message is for.
    auto current_chat = [this] { return session_.state() ? session_.state()->task_id : std::string(); };
    const std::string tid = common::strip(task_id);
    if (!tid.empty() && tid != current_chat()) {
        if (!is_draft_task_id(tid) && !chats_.knows(tid)) {
            co_await release_send_claim(tid);
            json::object msg = error_message("chat not found in this workspace", "unknown_chat");
            co_await session_.emit(msg, tid);
            co_await emit_send_failed(msg_id, "committed", "unknown_chat", tid);
            co_return SendOutcome{true, "consumed"};
        }
        auto guard = co_await session_.switch_lock().lock();
        co_await activate_for_send(tid);
    }

    // A draft becomes a router task.
    std::exception_ptr draft_failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
        (void)co_await materialize_draft_task();
    }());
    if (draft_failure) {
        log().warn("materialize draft failed: {}", error_text(draft_failure));
        co_await release_send_claim(tid);
        json::object msg = error_message("failed to create chat", "");
        co_await session_.emit(msg, tid);
        co_return SendOutcome{false, "pre_commit"};
    }
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<SendOutcome>> SendQueue::ready_send_path(std::string send_tid, double started)
{
    auto elapsed = [this, started] { return ms_since(session_.clock(), started); };
    // The watch follows the chat before the run can start.
    run_.await_in(send_tid);
    if (!send_tid.empty()) {
        watch_.set_watched_chat(send_tid);
        if (!watch_.has_cursor(send_tid)) {
            std::int64_t seq = 0;
            auto load = [this, &send_tid, &seq] { seq = load_events_seq(send_tid, MetaRoot(session_.store())); };
            co_await common::run_on_pool(session_.pool(), std::move(load));
            watch_.keep_cursor(send_tid, seq);
        }
        chats_.know(send_tid);
    }
    co_await watch_.start_watch();
    log().debug("send_ttft stage=watch ms={} tid={}", elapsed(), send_tid);

    // The tunnel, live and bound to the chat.
    std::shared_ptr<tunnel::TunnelClient> tunnel = session_.tunnel_required();
    auto ready = tunnel->wait_ready(-1.0);
    const bool tunnel_ready =
        co_await chat_controller_detail::within(session_.clock(), std::move(ready), seconds(SEND_TUNNEL_READY_S));
    if (!tunnel_ready) {
        co_await release_send_claim(send_tid);
        json::object msg = error_message("tunnel not ready — reconnect and try again", "tunnel_not_ready");
        co_await session_.emit(msg, send_tid);
        // The answer names the same reason as the error line: the tab may
        // read either one first.
        co_return SendOutcome{false, "pre_commit", "tunnel_not_ready"};
    }
    log().debug("send_ttft stage=ready ms={} tid={}", elapsed(), send_tid);
    if (!send_tid.empty() && !is_draft_task_id(send_tid)) {
        bool bound = false;
        std::exception_ptr bind_failure = co_await common::caught([&]() -> boost::asio::awaitable<void> {
            auto bind = tunnel->register_task(send_tid);
            bound = co_await std::move(bind);
        }());
        if (bind_failure)
            log().warn("pre-send register failed: {}", error_text(bind_failure));
        if (!bound) {
            co_await release_send_claim(send_tid);
            json::object msg =
                error_message("tunnel not registered — reconnect and try again", "tunnel_not_registered");
            co_await session_.emit(msg, send_tid);
            co_return SendOutcome{false, "pre_commit", "tunnel_not_registered"};
        }
    }
    log().debug("send_ttft stage=register ms={} tid={}", elapsed(), send_tid);
    co_return std::nullopt;
}

boost::asio::awaitable<std::optional<json::object>> SendQueue::stored_copy_in_tail(std::string mid,
                                                                                 std::string send_tid)
{
    std::optional<json::object> existing;
    // Only the window's lines that can name the id are parsed.
    auto check = [this, &send_tid, &mid, &existing] {
        existing = find_transcript_item_in_tail(mid, tail_.fast_tail_bytes(), send_tid, MetaRoot(session_.store()));
    };
    auto checked = common::run_on_pool(session_.pool(), std::move(check));
    const std::optional<std::string> unreadable = co_await common::failure_of(std::move(checked));
    if (unreadable) {
        log().debug("send duplicate check skipped: {}", *unreadable);
        existing.reset();
    }
    co_return existing;
}

boost::asio::awaitable<SendOutcome> SendQueue::answer_failed_post(std::exception_ptr append_failure, std::string mid,
                                                              std::string row_id, std::string send_tid)
{
    // The service refused the message (a lost task, an attachment it
    // will not take): it was never taken, so its row goes and the tab
    // gets the message back with the reason. A time-out or a lost
    // connection may have delivered it: those keep the row.
    std::optional<SendRefusal> refusal = append_failure ? refusal_of(append_failure) : std::nullopt;
    if (refusal) {
        bool withdrawn = false;
        auto withdraw = [this, &row_id, &send_tid, &withdrawn] {
            withdrawn = withdraw_user_row(row_id, send_tid, MetaRoot(session_.store()));
        };
        if (auto kept = co_await common::failure_of(common::run_on_pool(session_.pool(), std::move(withdraw))))
            log().warn("refused message's row kept: {}", *kept);
        if (withdrawn) {
            chats_.invalidate();
            co_await chats_.emit(true, std::string());
        } else {
            refusal.reset();
        }
    }
    co_await release_send_claim(send_tid);
    if (session_.state()) {
        // The report below goes out even when the idle state cannot be stored.
        auto idle = save_send_task_state(send_tid, false, std::string());
        const std::optional<std::string> unsaved = co_await common::failure_of(std::move(idle));
        if (unsaved)
            log().warn("send idle state not stored: {}", *unsaved);
    }
    if (refusal) {
        log().info("send {} refused by the service: {}", mid, refusal->detail);
        inflight_committed_.erase(mid);
        json::object msg;
        msg["type"] = "send_failed";
        msg["msg_id"] = mid;
        msg["phase"] = "pre_commit";
        msg["ok"] = false;
        msg["error"] = refusal->code;
        msg["detail"] = refusal->detail;
        co_await session_.emit(msg, send_tid);
        co_return SendOutcome{false, "consumed", refusal->code, refusal->detail};
    }
    co_await emit_send_failed(mid, "committed", append_failure ? "send_failed" : "tunnel_timeout", send_tid);
    if (append_failure)
        std::rethrow_exception(append_failure);
    inflight_committed_.erase(mid);
    co_return SendOutcome{false, "committed"};
}

boost::asio::awaitable<void> SendQueue::record_send_run(std::string run_id, Row user_item, std::string mid,
                                                      std::string send_tid)
{
    const std::string row_id = common::member_text(user_item, "id");
    if (run_id.empty()) {
        co_await save_send_task_state(send_tid, false, std::string());
    } else {
        // The binding below is this send's: the run's copy leaves the row alone.
        echo_.note_send_binds_row(row_id);
        watch_.wake_watch();
        send_probe_ts_ = session_.clock().monotonic_seconds();
        user_item["run_id"] = run_id;
        run_.bind_client(run_id);
        co_await save_send_task_state(send_tid, true, run_id);
        // The row written above is near the end: it is found and rewritten
        // within the tail window, never by a pass over the whole file.
        // The window holds at least the row itself, however long the message.
        const auto window = tail_.fast_tail_bytes() + static_cast<std::int64_t>(serialise_row(user_item).size());
        bool found = true;
        auto bind = [this, &user_item, &send_tid, &found, window] {
            found = update_transcript_item_in_tail(user_item, window, send_tid, MetaRoot(session_.store())).has_value();
        };
        auto bound = common::run_on_pool(session_.pool(), std::move(bind));
        const std::optional<std::string> failed = co_await common::failure_of(std::move(bound));
        if (failed)
            log().debug("persist user run bind failed: {}", *failed);
        else if (!found)
            log().debug("persist user run bind failed: row {} not within the transcript's tail", mid);
    }

    json::object item;
    item["type"] = "history_item";
    item["item"] = user_item;
    item["task_id"] = send_tid;
    co_await session_.emit(item);
    echo_.note_sent_user_item(common::member_text(user_item, "id"));

    bool finished = false;
    if (!run_id.empty()) {
        auto last = live_.bubbles().find(run_id);
        finished = last != live_.bubbles().end() && last->second && last->second->contains("isDone") &&
                   common::py_truthy(last->second->at("isDone"));
    }
    if (!run_id.empty() && !finished) {
        run_.hold();
        // A finished run the watch attached meanwhile gives way to this one.
        if (run_.active_run().empty() || !live_run_holds_claim()) {
            run_.attach(run_id);
            watch_.sync_run_started_at(run_id, send_tid);
        }
        run_.bind_client(run_id);
        json::object status = chat_controller_detail::status_message(
            {.text = "running",
             .run_id = run_id,
             .busy = true,
             .run_started_at = watch_.run_started_at(run_id)});
        co_await session_.emit(status, send_tid);
    } else if (finished) {
        json::object extra;
        extra["run_id"] = run_id;
        extra["silent"] = true;
        co_await set_idle_and_drain(true, "succeeded", send_tid, std::move(extra));
    }
}

boost::asio::awaitable<SendOutcome> SendQueue::answer_stored_row(json::object existing, std::string msg_id,
                                                             std::string task_id)
{
    if (!common::member_text(existing, "run_id").empty()) {
        // Its run owns the claim while it streams; a run long over would
        // leave the session claimed for good.
        if (!live_run_holds_claim())
            co_await release_send_claim(task_id);
        co_return SendOutcome{true, "committed"};
    }
    co_await release_send_claim(task_id);
    co_await emit_send_failed(std::move(msg_id), "committed", "send_failed", std::move(task_id));
    co_return SendOutcome{false, "committed"};
}

bool SendQueue::live_run_holds_claim() const
{
    if (run_.active_run().empty())
        return false;
    auto last = live_.bubbles().find(run_.active_run());
    const bool done = last != live_.bubbles().end() && last->second && last->second->contains("isDone") &&
                      common::py_truthy(last->second->at("isDone"));
    return !done;
}

boost::asio::awaitable<void> SendQueue::activate_for_send(std::string task_id)
{
    // The tab that sends already shows the chat: no repaint.
    co_await session_.activate_task(std::move(task_id), false);
}

} // namespace quorv_ai_agent_vyn::control
