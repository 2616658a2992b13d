// The send queue: the messages that wait while a run is busy, how the tabs
// see them, their removal by the user, and the drain that sends them one
// per run, retrying a refusal before the commit after a back-off.

#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/text/json_fields.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_detail.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;
using chat_controller_detail::log;

namespace {

// Bytes of a base64 text once decoded; white space and padding carry none.
std::int64_t attachment_body_size(std::string_view b64)
{
    // A 64-bit count leaves room for the multiplication by three before the division.
    std::int64_t digits = 0;
    for (const char c : b64) {
        if (c != '=' && c != '\n' && c != '\r' && c != ' ' && c != '\t')
            ++digits;
    }
    // Four digits carry three bytes, and multiplying first keeps the remainder of an unpadded
    // tail: "QUJD" gives 4 * 3 / 4 = 3, "QQ==" counts two digits and gives 6 / 4 = 1.
    return digits * 3 / 4;
}

} // namespace

// Replaces each body by its size, so envelopes sent to the tabs stay small. The result has one
// view per attachment in the same order.
json::array attachment_views(const json::array& attachments)
{
    json::array views;
    views.reserve(attachments.size());
    for (const json::value& value : attachments) {
        json::object view;
        const json::object* record = value.if_object();
        if (!record) {
            // A value that is not an object still yields an empty view, which keeps the positions
            // aligned with the input.
            views.emplace_back(std::move(view));
            continue;
        }
        view["name"] = common::member_text(*record, "name");
        view["content_type"] = common::member_text(*record, "content_type");
        // A stored size wins if it is a non-negative int64. Otherwise the size is worked out from
        // the body, so a size of -1 beside the body "QUJD" shows as 3, and without a string body
        // it is 0.
        const json::value* size = record->if_contains("size");
        if (size && size->is_int64() && size->as_int64() >= 0)
            view["size"] = size->as_int64();
        else if (const json::value* body = record->if_contains("data_base64"); body && body->is_string())
            view["size"] = attachment_body_size(body->as_string());
        else
            view["size"] = 0;
        views.emplace_back(std::move(view));
    }
    return views;
}

// Builds a full snapshot rather than a change, head first, which is the order of sending. An empty
// queue gives an empty items array.
json::object SendQueue::queue_envelope() const
{
    json::array items;
    items.reserve(send_queue_.size());
    for (const SendQueueEntry& entry : send_queue_) {
        json::object item;
        item["id"] = entry.id;
        item["msg_id"] = entry.msg_id;
        item["text"] = entry.text;
        item["attachments"] = attachment_views(entry.attachments);
        item["task_id"] = entry.task_id;
        items.emplace_back(std::move(item));
    }
    json::object msg;
    msg["type"] = "queue_updated";
    msg["items"] = std::move(items);
    msg["max"] = SEND_QUEUE_MAX;
    msg["run_id"] = run_.shown_run();
    return msg;
}

boost::asio::awaitable<void> SendQueue::emit_queue_updated()
{
    auto self = session_.keep_alive();
    json::object msg = queue_envelope();
    co_await session_.emit(msg);
}

// Runs without suspending, so no other coroutine on the same thread sees the ids marked but the
// queue still full.
void SendQueue::clear_send_queue()
{
    // Messages dropped here are never put back or retried by a drain that
    // holds one of them right now.
    for (const SendQueueEntry& entry : send_queue_) {
        std::string msg_id = common::strip(entry.msg_id);
        if (!msg_id.empty())
            inflight_removed_.insert(std::move(msg_id));
    }
    send_queue_.clear();
    // With nothing left to retry, a running waiter would only make schedule_drain_queue() turn
    // down the next message.
    cancel_drain_waiter();
}

void SendQueue::leave_chat()
{
    if (common::is_running(drain_task_))
        drain_task_->cancel();
    drain_task_.reset();
    // schedule_drain_queue() returns early while this flag is set, so it has to be down before the
    // queue can drain again.
    draining_queue_ = false;
    clear_send_queue();
}

// Leaves a mark and stops nothing by itself. drain_queue() reads it once the send phase has been
// refused or has thrown; a committed send discards it. Does nothing when no drain holds a message.
void SendQueue::cancel_current_message()
{
    if (!drain_current_msg_id_.empty())
        send_cancelled_msg_ids_.insert(drain_current_msg_id_);
}

void SendQueue::cancel_drain_waiter()
{
    if (drain_waiter_task_)
        drain_waiter_task_->cancel();
    drain_waiter_task_.reset();
}

// Returns false for a blank or unknown id, with nothing changed or emitted. Every entry that
// carries the id is taken out, and the others keep their order.
boost::asio::awaitable<bool> SendQueue::dequeue_send(std::string item_id, RestoreReply reply)
{
    auto self = session_.keep_alive();
    const std::string id = common::strip(item_id);
    if (id.empty())
        co_return false;
    // The queue is shortened in one step, before the first suspension.
    std::vector<SendQueueEntry> removed;
    std::deque<SendQueueEntry> kept;
    for (SendQueueEntry& entry : send_queue_) {
        if (entry.id == id)
            removed.push_back(std::move(entry));
        else
            kept.push_back(std::move(entry));
    }
    send_queue_ = std::move(kept);
    if (removed.empty())
        co_return false;
    for (const SendQueueEntry& entry : removed) {
        std::string msg_id = common::strip(entry.msg_id);
        // A drain may have just put this entry back and still be emitting. It looks for the mark
        // after that emit and then skips the back-off.
        if (!msg_id.empty())
            inflight_removed_.insert(std::move(msg_id));
        json::object restore;
        restore["type"] = "dequeue_restore";
        restore["msg_id"] = entry.msg_id;
        restore["text"] = entry.text;
        restore["attachments"] = entry.attachments;
        restore["task_id"] = entry.task_id;
        // The bodies go where the composer takes them back, not to every tab.
        if (reply)
            co_await reply(std::move(restore));
        else
            co_await session_.emit(restore);
    }
    // The waiter's delay was chosen for the head of the queue, which may be the entry just
    // removed.
    cancel_drain_waiter();
    co_await emit_queue_updated();
    co_return true;
}

boost::asio::awaitable<void> SendQueue::drain_queue()
{
    auto self = session_.keep_alive();
    SendQueueEntry entry;
    {
        // The conditions are tested again under the lock because they may have changed since the
        // task was scheduled. Taking the entry and claiming the run in the same locked step keeps
        // a second drain from taking a message too.
        auto guard = co_await session_.lock().lock();
        if (draining_queue_ || run_.in_flight() || send_queue_.empty() || !session_.state())
            co_return;
        draining_queue_ = true;
        // From here this coroutine holds the sole copy of the message, so a refusal or failure
        // before the commit has to push it back or report it as cancelled.
        entry = std::move(send_queue_.front());
        send_queue_.pop_front();
        drain_current_msg_id_ = entry.msg_id;
        // An entry without its own task id claims the run for the task the session currently
        // shows.
        run_.claim(!entry.task_id.empty() ? entry.task_id : session_.state()->task_id);
        run_.note_origin(entry.originating_client_id);
    }
    const std::string chat = entry.task_id;
    const std::string mid = entry.msg_id;

    co_await emit_queue_updated();
    json::object ack;
    ack["type"] = "send_ack";
    ack["ok"] = true;
    ack["accepted"] = true;
    ack["committed"] = false;
    ack["queued"] = false;
    ack["msg_id"] = entry.msg_id;
    ack["text"] = entry.text;
    ack["attachments"] = attachment_views(entry.attachments);
    co_await session_.emit(ack, chat);
    json::object running =
        chat_controller_detail::status_message({.text = "running", .run_id = run_.active_run(), .busy = true});
    co_await session_.emit(running, chat);

    // C++ does not allow co_await inside a catch handler, so the exception is stored there and
    // dealt with below, where emits are possible.
    std::exception_ptr failure;
    try {
        auto phase = execute_send_phase(entry.text, entry.attachments, entry.originating_client_id, entry.task_id,
                                        entry.msg_id);
        const SendOutcome outcome = co_await std::move(phase);
        if (outcome.phase == "committed" || outcome.phase == "consumed") {
            inflight_committed_.erase(mid);
            send_cancelled_msg_ids_.erase(mid);
        } else if (!outcome.accepted) {
            // The count travels with the entry when it is put back, which is what lengthens the
            // next back-off.
            entry.attempts += 1;
            if (inflight_removed_.contains(mid) || send_cancelled_msg_ids_.contains(mid)) {
                co_await emit_send_failed(mid, "pre_commit", "send_cancelled", chat);
                inflight_removed_.erase(mid);
                send_cancelled_msg_ids_.erase(mid);
            } else {
                {
                    // The inner scope releases the lock before the emits. Pushing to the front
                    // keeps the message ahead of those queued after it.
                    auto guard = co_await session_.lock().lock();
                    send_queue_.push_front(entry);
                }
                co_await emit_queue_updated();
                // A message held back by its missing workspace folder was
                // reported as such already; it waits at the head for the
                // folder to come back.
                if (outcome.error != WORKSPACE_MISSING)
                    co_await emit_send_failed(mid, "pre_commit", "tunnel_not_ready", chat);
                // Armed after the push, since the delay is read from the attempts of the entry at
                // the head.
                arm_drain_backoff();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation is passed on without a retry or a failure message, after the drain flags are
    // lowered.
    if (failure && common::is_cancellation(failure)) {
        draining_queue_ = false;
        drain_current_msg_id_.clear();
        std::rethrow_exception(failure);
    }
    if (failure) {
        const std::string text = chat_controller_detail::error_text(failure);
        log().warn("drain send failed: {}", text);
        // A committed message is already stored, so putting it back would send it twice.
        if (inflight_committed_.contains(mid)) {
            co_await emit_send_failed(mid, "committed", text, chat);
            inflight_committed_.erase(mid);
            // The user row is stored but no run took the claim: it goes
            // back, as after a direct send, or nothing would drain again.
            if (run_.busy() && !live_run_holds_claim())
                live_.end_run(RunEndReason::ClaimUntaken);
        } else {
            entry.attempts += 1;
            // A message the user removed or stopped is never put back; one
            // taken out of the queue while it is shown again is not retried.
            bool put_back = false;
            {
                auto guard = co_await session_.lock().lock();
                put_back = !inflight_removed_.contains(mid) && !send_cancelled_msg_ids_.contains(mid);
                if (put_back)
                    send_queue_.push_front(entry);
                // An empty active run means the claim made above never became a run, so it is
                // given back here.
                if (run_.busy() && run_.active_run().empty())
                    live_.end_run(RunEndReason::ClaimGivenBack);
            }
            co_await emit_queue_updated();
            // The removal mark is tested a second time because the user can dequeue the message
            // during the emit above.
            if (put_back && !inflight_removed_.contains(mid)) {
                co_await emit_send_failed(mid, "pre_commit", text, chat);
                arm_drain_backoff();
            } else {
                co_await emit_send_failed(mid, "pre_commit", "send_cancelled", chat);
                inflight_removed_.erase(mid);
                send_cancelled_msg_ids_.erase(mid);
            }
        }
        // Idle is announced only if no run is in flight by now, as one may have started during the
        // emits.
        if (!run_.in_flight()) {
            json::object idle = chat_controller_detail::status_message({.text = "idle", .busy = false});
            co_await session_.emit(idle, chat);
        }
    }

    // The flag and the task handle are cleared first because schedule_drain_queue() refuses while
    // either shows a drain. After a refused send the back-off waiter is running, so the call below
    // does not cut the delay short.
    draining_queue_ = false;
    drain_current_msg_id_.clear();
    drain_task_.reset();
    if (!send_queue_.empty() && !run_.in_flight())
        schedule_drain_queue();
}

// Safe to call at any time: it starts at most one drain and does nothing while a run, a drain or a
// back-off is under way.
void SendQueue::schedule_drain_queue()
{
    if (draining_queue_ || run_.in_flight() || send_queue_.empty())
        return;
    if (common::is_running(drain_task_) || common::is_running(drain_waiter_task_))
        return;
    drain_task_ = session_.start_task(drain_queue(), "drain queue");
}

double drain_backoff_delay(std::int64_t attempts) noexcept
{
    const std::int64_t last = static_cast<std::int64_t>(DRAIN_BACKOFF_DELAYS.size()) - 1;
    // Attempts count from 1 and the table from 0. Attempts 0 and 1 both use the first delay, 2 the
    // second, and counts past the end stay at the last.
    const std::int64_t index = std::clamp<std::int64_t>(attempts - 1, 0, last);
    return DRAIN_BACKOFF_DELAYS[static_cast<std::size_t>(index)];
}

void SendQueue::arm_drain_backoff()
{
    if (common::is_running(drain_waiter_task_))
        return;
    const double delay = drain_backoff_delay(send_queue_.empty() ? 0 : send_queue_.front().attempts);
    drain_waiter_task_ = session_.start_task(drain_backoff_wait(delay), "drain back-off");
}

boost::asio::awaitable<void> SendQueue::drain_backoff_wait(double delay)
{
    co_await session_.clock().sleep_for(chat_controller_detail::seconds(delay));
    // Dropped before scheduling, or this very task would count as a running waiter and block the
    // drain.
    drain_waiter_task_.reset();
    schedule_drain_queue();
}

boost::asio::awaitable<void> SendQueue::set_idle_and_drain(bool emit_status, std::string status_text,
                                                            std::string task_id, json::object status_extra)
{
    auto self = session_.keep_alive();
    // Cleared before the only wait, so a send arriving during the emit
    // already finds the chat idle.
    live_.end_run(RunEndReason::SendOver, common::member_text(status_extra, "run_id"));
    if (emit_status) {
        // The caller's members (run_id among them) follow busy.
        json::object msg = chat_controller_detail::status_message({.text = std::move(status_text), .busy = false});
        // A key already in the message is overwritten by the caller's value.
        for (const auto& [key, value] : status_extra)
            msg[key] = value;
        co_await session_.emit(msg, task_id);
    }
    // Scheduled after the emit, so a drain started here announces running after the idle status.
    schedule_drain_queue();
}

} // namespace quorv_ai_agent_vyn::control
