// What the live run asks of the send queue: the next queued turn started
// once a run is over, and the time of the last accepted post, which the run's
// first event is timed against. The send queue implements it; the live run
// holds it instead of the whole queue.
//
// Threads: the session's event loop.
#pragma once

namespace quorv_ai_agent_vyn::control {

class NextTurn {
public:
    /// Starts the drain unless one runs, a back-off waits, a run or a send
    /// holds the session or the queue is empty.
    virtual void schedule_drain_queue() = 0;
    /// When the last accepted post was answered with a run (monotonic
    /// seconds; 0 when none waits for its first event), and its clearing
    /// once the first event was timed.
    [[nodiscard]] virtual double send_probe_ts() const noexcept = 0;
    virtual void clear_send_probe() noexcept = 0;

protected:
    ~NextTurn() = default;
};

} // namespace quorv_ai_agent_vyn::control
