// The send queue: the messages that wait while a run is busy, how the tabs
// see them, and the drain that sends them one per run.

#include "quorv_ai_agent_vyn/control/chat_controller.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/text.hpp"

namespace quorv_ai_agent_vyn::control {

namespace json = boost::json;

json::object ChatController::queue_envelope() const
{
    json::array items;
    items.reserve(send_queue_.size());
    for (const SendQueueEntry& entry : send_queue_) {
        json::object item;
        item["id"] = entry.id;
        item["msg_id"] = entry.msg_id;
        item["text"] = entry.text;
        item["attachments"] = entry.attachments;
        item["task_id"] = entry.task_id;
        items.emplace_back(std::move(item));
    }
    json::object msg;
    msg["type"] = "queue_updated";
    msg["items"] = std::move(items);
    msg["max"] = SEND_QUEUE_MAX;
    msg["run_id"] = !active_run_id_.empty() ? active_run_id_ : bubble_run_id_;
    return msg;
}

boost::asio::awaitable<void> ChatController::emit_queue_updated()
{
    auto self = shared_from_this();
    json::object msg = queue_envelope();
    co_await emit(msg);
}

void ChatController::clear_send_queue()
{
    // Messages dropped here are never put back or retried by a drain that
    // holds one of them right now.
    for (const SendQueueEntry& entry : send_queue_) {
        std::string msg_id = common::strip(entry.msg_id);
        if (!msg_id.empty())
            inflight_removed_.insert(std::move(msg_id));
    }
    send_queue_.clear();
    cancel_drain_waiter();
}

void ChatController::cancel_drain_waiter()
{
    if (drain_waiter_task_)
        drain_waiter_task_->cancel();
    drain_waiter_task_.reset();
}

boost::asio::awaitable<void> ChatController::drain_queue()
{
    // FIXME: the drain pass (claim, send, re-queue with back-off) comes with
    // the send road; until then a pass ends at once and leaves the queue.
    co_return;
}

} // namespace quorv_ai_agent_vyn::control
