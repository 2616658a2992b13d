// The prefix of the names the router gives this backend's own ("os" server) tools.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::control {

inline constexpr std::string_view OS_TOOL_PREFIX = "mcp__os__";

} // namespace quorv_ai_agent_vyn::control
