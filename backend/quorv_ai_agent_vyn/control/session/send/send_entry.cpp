// The send entry: one message of a tab is refused, queued behind a busy
// session, or claims the session and goes out at once; and the pieces the
// send, its execution and the queue drain share.

#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/bubbles/transcript_rows.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::error_message;
using chat_controller_detail::log;

namespace {

json::object refused_record(const std::string& msg_id, std::string_view error)
{
    json::object record;
    record["ok"] = false;
    record["msg_id"] = msg_id;
    record["queued"] = false;
    record["error"] = error;
    return record;
}

json::object queued_record(const std::string& task_id, const std::string& msg_id, const std::string& text,
                           const json::array& attachments)
{
    json::object record;
    record["ok"] = true;
    record["accepted"] = true;
    record["queued"] = true;
    record["task_id"] = task_id;
    record["msg_id"] = msg_id;
    record["text"] = text;
    record["attachments"] = attachment_views(attachments);
    return record;
}

// The answer of a send that went out: accepted, and committed once its user
// row is stored.
json::object sent_record(bool committed, const std::string& task_id, const std::string& msg_id,
                         const std::string& text, const json::array& attachments)
{
    json::object record;
    record["ok"] = true;
    record["accepted"] = true;
    record["committed"] = committed;
    record["phase"] = committed ? "committed" : "pre_commit";
    record["task_id"] = task_id;
    record["msg_id"] = msg_id;
    record["queued"] = false;
    record["text"] = text;
    record["attachments"] = attachment_views(attachments);
    return record;
}

} // namespace

std::optional<std::string> SendQueue::missing_root() const
{
    // An SSH workspace's folder is on the host: its store knows it gone
    // from the last write there, which refused rather than make it again.
    if (const auto* remote = dynamic_cast<const RemoteMetaStore*>(session_.store().get());
        remote != nullptr && remote->root_missing())
        return remote->root().substr(0, std::max<std::size_t>(1, remote->root().rfind('/')));
    const auto& root = session_.root();
    if (!root)
        return std::nullopt;
    std::error_code ec;
    if (std::filesystem::is_directory(*root, ec))
        return std::nullopt;
    return root->string();
}

boost::asio::awaitable<std::optional<std::string>> SendQueue::missing_root_now()
{
    auto* remote = dynamic_cast<RemoteMetaStore*>(session_.store().get());
    if (remote != nullptr && remote->root_missing()) {
        auto look = [remote] { (void)remote->recheck_root(); };
        if (const auto unknown = co_await common::failure_of(common::run_on_pool(session_.pool(), std::move(look))))
            log().debug("workspace folder not looked for again: {}", *unknown);
    }
    co_return missing_root();
}

boost::asio::awaitable<void> SendQueue::refuse_missing_root(std::string msg_id, std::string root, std::string task_id)
{
    // Said once as the send's own refusal: the tab takes the message back and
    // tells the user the folder is gone. Nothing is written, so nothing under
    // the missing folder (and not the folder itself) comes back into being.
    log().warn("send {} refused: workspace folder missing: {}", msg_id, root);
    json::object msg;
    msg["type"] = "send_failed";
    msg["msg_id"] = std::move(msg_id);
    msg["phase"] = "pre_commit";
    msg["ok"] = false;
    msg["error"] = std::string(WORKSPACE_MISSING);
    msg["detail"] = std::move(root);
    co_await session_.emit(msg, std::move(task_id));
}

boost::asio::awaitable<std::optional<json::object>> SendQueue::repeated_send_record(
    std::string msg_id, std::string named_chat, std::string task_id, std::string text, json::array attachments)
{
    // Still queued: the same entry, its queue shown again.
    for (const SendQueueEntry& entry : send_queue_) {
        if (entry.msg_id != msg_id)
            continue;
        json::object envelope = queue_envelope();
        co_await session_.emit(envelope);
        co_return queued_record(entry.task_id, entry.msg_id, entry.text, entry.attachments);
    }
    // Being sent now: its own answer follows.
    if (msg_id == drain_current_msg_id_ || inflight_committed_.contains(msg_id))
        co_return sent_record(inflight_committed_.contains(msg_id), named_chat, msg_id, text, attachments);
    // Sent already: its row is in the newest part of the chat's transcript
    // (the window the send's own duplicate check reads).
    if (task_id.empty())
        co_return std::nullopt;
    std::optional<Row> existing;
    auto check = [this, &msg_id, &task_id, &existing] {
        existing =
            find_transcript_item_in_tail(msg_id, tail_.fast_tail_bytes(), task_id, MetaRoot(session_.store()));
    };
    auto checked = common::run_on_pool(session_.pool(), std::move(check));
    if (const std::optional<std::string> unreadable = co_await common::failure_of(std::move(checked))) {
        log().debug("send duplicate check skipped: {}", *unreadable);
        co_return std::nullopt;
    }
    if (!existing)
        co_return std::nullopt;
    if (!common::member_text(*existing, "run_id").empty())
        co_return sent_record(true, named_chat, msg_id, text, attachments);
    // Stored, but no run took it: reported as the send itself reports it.
    co_await emit_send_failed(msg_id, "committed", "send_failed", task_id);
    json::object record;
    record["ok"] = false;
    record["accepted"] = false;
    record["committed"] = false;
    record["phase"] = "committed";
    record["task_id"] = named_chat;
    record["msg_id"] = msg_id;
    record["queued"] = false;
    record["text"] = text;
    record["attachments"] = attachment_views(attachments);
    record["error"] = "send_failed";
    co_return record;
}

boost::asio::awaitable<void> SendQueue::save_send_task_state(std::string task_id, bool busy, std::string run_id)
{
    json::object fields;
    fields["busy"] = busy;
    fields["active_run_id"] = std::move(run_id);
    auto save = [this, &fields, &task_id] { (void)save_task_state(fields, task_id, MetaRoot(session_.store())); };
    co_await common::run_on_pool(session_.pool(), std::move(save));
}

boost::asio::awaitable<void> SendQueue::emit_send_failed(std::string msg_id, std::string phase, std::string error,
                                                         std::string task_id)
{
    json::object msg;
    msg["type"] = "send_failed";
    msg["msg_id"] = std::move(msg_id);
    msg["phase"] = std::move(phase);
    msg["ok"] = false;
    msg["error"] = std::move(error);
    co_await session_.emit(msg, std::move(task_id));
}

boost::asio::awaitable<void> SendQueue::release_send_claim(std::string task_id)
{
    co_await set_idle_and_drain(true, "idle", std::move(task_id), json::object{});
}

boost::asio::awaitable<json::object> SendQueue::send(SendCommand command)
{
    auto self = session_.keep_alive();
    const std::string text = common::strip(command.text);
    json::array attachments;
    if (command.attachments.is_array()) {
        attachments = command.attachments.get_array();
    } else if (!command.attachments.is_null()) {
        // Dropping them would send a message other than the one written.
        json::object msg = error_message("attachments must be a list", "bad_attachments");
        co_await session_.emit(msg);
        co_return refused_record(common::strip(command.msg_id), "bad_attachments");
    }
    if (text.empty() && attachments.empty())
        co_return refused_record(std::string(), "empty");
    std::string msg_id = common::strip(command.msg_id);
    const bool tab_named_id = !msg_id.empty();
    if (msg_id.empty())
        msg_id = common::uuid4();
    // The chat id names files and router paths; one that cannot is refused
    // before anything changes.
    const std::string chat = common::strip(command.task_id);
    if (!chat.empty() && !common::is_safe_id(chat)) {
        json::object msg = error_message("invalid chat id", "bad_chat_id");
        co_await session_.emit(msg);
        co_return refused_record(msg_id, "bad_chat_id");
    }
    if (!session_.state()) {
        json::object msg = error_message("workspace not ready — reconnect and try again", "send_no_state");
        co_await session_.emit(msg);
        co_return refused_record(msg_id, "send_no_state");
    }
    if (session_.is_local_mode()) {
        json::object msg = error_message("авторизация нужна для отправки; войдите через свой профиль", "send_auth_required");
        co_await session_.emit(msg);
        co_return refused_record(msg_id, "auth_required");
    }
    if (std::optional<std::string> gone = co_await missing_root_now()) {
        co_await refuse_missing_root(msg_id, *gone, chat);
        json::object record = refused_record(msg_id, WORKSPACE_MISSING);
        record["detail"] = std::move(*gone);
        co_return record;
    }

    // The tab shows another chat: the session follows it while nothing is
    // in flight. A chat the session does not know is left to the execution
    // phase, which refuses it.
    if (!chat.empty() && session_.state() && chat != session_.state()->task_id &&
        (is_draft_task_id(chat) || chats_.knows(chat))) {
        auto guard = co_await session_.switch_lock().lock();
        if (!run_.busy() && run_.active_run().empty() && run_.awaited_chat().empty())
            co_await activate_for_send(chat);
    }

    {
        auto guard = co_await session_.lock().lock();
        if (!session_.state()) {
            json::object msg = error_message("workspace not ready — reconnect and try again", "send_no_state");
            co_await session_.emit(msg);
            co_return refused_record(msg_id, "send_no_state");
        }
        if (run_.in_flight() || !send_queue_.empty()) {
            // A tab that sends a message again (a retry after a lost answer)
            // gets the answer of the first copy; a second entry would post
            // the message twice.
            if (tab_named_id) {
                const std::string target = !chat.empty() ? chat : session_.state()->task_id;
                auto repeated = repeated_send_record(msg_id, chat, target, text, attachments);
                if (std::optional<json::object> repeat = co_await std::move(repeated))
                    co_return std::move(*repeat);
            }
            if (send_queue_.size() >= SEND_QUEUE_MAX) {
                json::object msg = error_message("queue_full", "queue_full");
                co_await session_.emit(msg);
                co_return refused_record(msg_id, "queue_full");
            }
            SendQueueEntry entry;
            entry.id = common::uuid4();
            entry.msg_id = msg_id;
            entry.text = text;
            entry.attachments = attachments;
            entry.originating_client_id = command.originating_client_id;
            entry.task_id = !chat.empty() ? chat : session_.state()->task_id;
            const std::string queued_chat = entry.task_id;
            send_queue_.push_back(std::move(entry));
            json::object envelope = queue_envelope();
            co_await session_.emit(envelope);
            co_return queued_record(queued_chat, msg_id, text, attachments);
        }
        run_.claim(session_.state()->task_id);
        run_.note_origin(command.originating_client_id);
    }

    json::object running = chat_controller_detail::status_message(
        {.text = "running",
         .run_id = run_.active_run(),
         .busy = true,
         .run_started_at = watch_.run_started_at(run_.active_run())});
    co_await session_.emit(running, chat);

    drain_current_msg_id_ = msg_id;
    SendOutcome outcome;
    std::exception_ptr failure;
    try {
        auto phase = execute_send_phase(text, attachments, command.originating_client_id, chat, msg_id);
        outcome = co_await std::move(phase);
    } catch (...) {
        failure = std::current_exception();
    }
    drain_current_msg_id_.clear();
    // The user's stop of this message has no further use once its send is
    // over; before the commit it is the reason the message went nowhere.
    const bool stopped = send_cancelled_msg_ids_.erase(msg_id) > 0;
    if (failure) {
        // No run took the claim: it goes back before the error leaves.
        if (!common::is_cancellation(failure) && run_.busy() && !live_run_holds_claim())
            co_await set_idle_and_drain(true, "idle", chat, json::object{});
        std::rethrow_exception(failure);
    }

    json::object record;
    const bool consumed = outcome.accepted && outcome.phase == "consumed";
    record["ok"] = outcome.accepted && !consumed;
    record["accepted"] = outcome.accepted && !consumed;
    record["committed"] = outcome.accepted;
    if (!outcome.accepted)
        record["phase"] = outcome.phase.empty() ? std::string("pre_commit") : outcome.phase;
    else
        record["phase"] = outcome.phase.empty() ? std::string("committed") : outcome.phase;
    record["task_id"] = chat;
    record["msg_id"] = msg_id;
    record["queued"] = false;
    record["text"] = text;
    record["attachments"] = attachment_views(attachments);
    if (!outcome.accepted || consumed)
        record["error"] = stopped && !outcome.accepted ? std::string("send_cancelled")
                          : !outcome.error.empty()       ? outcome.error
                                                         : std::string("send_failed");
    if (!outcome.detail.empty())
        record["detail"] = outcome.detail;
    co_return record;
}

} // namespace quorv_ai_agent_vyn::control
