// Reaches the send queue's own state for the tests: they arrange a queue,
// a drain or a message in flight that no public operation makes on its own,
// and read what the drain left.
#pragma once

#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/control/session/send/send_queue.hpp"

namespace quorv_ai_agent_vyn::control {

struct SendQueuePeer {
    SendQueue& q;

    std::deque<SendQueueEntry>& queue() { return q.send_queue_; }
    bool& draining_queue() { return q.draining_queue_; }
    common::TaskPtr& drain_task() { return q.drain_task_; }
    const std::vector<double>& drain_backoff_delays() const { return q.drain_backoff_delays_; }
    std::string& drain_current_msg_id() { return q.drain_current_msg_id_; }
    std::set<std::string>& send_cancelled_msg_ids() { return q.send_cancelled_msg_ids_; }
    double& send_probe_ts() { return q.send_probe_ts_; }
    void arm_drain_backoff() { q.arm_drain_backoff(); }
    boost::asio::awaitable<void> set_idle_and_drain(bool emit_status, std::string text, std::string task_id,
                                                    boost::json::object extra)
    {
        return q.set_idle_and_drain(emit_status, std::move(text), std::move(task_id), std::move(extra));
    }
};

} // namespace quorv_ai_agent_vyn::control
