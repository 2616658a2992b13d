// The logger that the routes and the UI command channel of the web server
// write to.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::web {

/// The "quorv_ai_agent_vyn.web.server" logger.
inline const std::shared_ptr<spdlog::logger>& web_server_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.web.server");
    return logger;
}

} // namespace quorv_ai_agent_vyn::web
