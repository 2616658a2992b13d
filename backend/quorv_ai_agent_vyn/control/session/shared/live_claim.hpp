// What the send road asks of the live run: the cached bubbles (a finished
// run no longer holds the busy claim), and the end of a claim, taken by a
// run or by none. The live run implements it; the send queue holds it
// instead of the whole live run.
//
// Threads: the session's event loop.
#pragma once

#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/control/session/shared/run_state.hpp"
#include "quorv_ai_agent_vyn/control/session/shared/session_types.hpp"

namespace quorv_ai_agent_vyn::control {

class LiveClaim {
public:
    /// Each run's latest bubble.
    [[nodiscard]] virtual const std::map<std::string, BubblePtr>& bubbles() const noexcept = 0;
    /// The one place where a run of the session ends, or a claim that no
    /// run took (LiveFeed::end_run tells it).
    virtual void end_run(RunEndReason why, const std::string& run = {}) = 0;
    /// Lands the run ends an SSH host has not taken yet before a new
    /// message is written behind them (LivePaint::land_kept_run_ends).
    virtual boost::asio::awaitable<bool> land_kept_run_ends(double limit_s) = 0;

protected:
    ~LiveClaim() = default;
};

} // namespace quorv_ai_agent_vyn::control
