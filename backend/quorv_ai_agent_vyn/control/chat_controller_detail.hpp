// Pieces the chat session's source files share; not for other modules.
#pragma once

#include <chrono>
#include <exception>
#include <string>

#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/common/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/clock.hpp"

namespace quorv_ai_agent_vyn::control::chat_controller_detail {

/// The module's logger, "quorv_ai_agent_vyn.control.chat_controller".
spdlog::logger& log();

/// The text of what was thrown ("unknown error" for a non-standard one).
using common::error_text;

/// Seconds as a clock duration.
inline common::Clock::Duration seconds(double s)
{
    return std::chrono::duration_cast<common::Clock::Duration>(std::chrono::duration<double>(s));
}

} // namespace quorv_ai_agent_vyn::control::chat_controller_detail
