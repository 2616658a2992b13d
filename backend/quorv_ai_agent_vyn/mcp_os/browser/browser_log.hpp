// The one logger of the workspace browser's files (the DevTools pipe keeps
// its own, "…browser.cdp", so its chatter can be told apart).
#pragma once

#include <memory>

#include "quorv_ai_agent_vyn/common/system/logging.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

inline const std::shared_ptr<spdlog::logger>& browser_log()
{
    static const auto logger = common::get_logger("quorv_ai_agent_vyn.mcp_os.browser");
    return logger;
}

} // namespace quorv_ai_agent_vyn::mcp_os
