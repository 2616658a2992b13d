// Seconds as a clock duration, for the waits and limits given in seconds.
#pragma once

#include <chrono>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"

namespace quorv_ai_agent_vyn::control {

/// Seconds as a clock duration.
inline common::Clock::Duration seconds(double s)
{
    return std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(s));
}

} // namespace quorv_ai_agent_vyn::control
