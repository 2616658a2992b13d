// What the chat API client's files share; not for other modules.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace quorv_ai_agent_vyn::control {

/// The module's logger, "quorv_ai_agent_vyn.control.api_client".
const std::shared_ptr<spdlog::logger>& api_logger();

} // namespace quorv_ai_agent_vyn::control
