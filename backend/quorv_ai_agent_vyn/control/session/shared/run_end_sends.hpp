// What the event watch asks of the send queue once a run it tracked is over:
// the footer's billing summary sent again, and the next queued message
// started. The send queue implements it; the watch holds it instead of the
// whole queue.
//
// Threads: the session's event loop.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::control {

class RunEndSends {
public:
    /// Sends the billing summary ("billing") when there is one.
    virtual boost::asio::awaitable<void> emit_billing_snapshot() = 0;
    /// Starts the drain unless one runs, a back-off waits, a run or a send
    /// holds the session or the queue is empty.
    virtual void schedule_drain_queue() = 0;

protected:
    ~RunEndSends() = default;
};

} // namespace quorv_ai_agent_vyn::control
