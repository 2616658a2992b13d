// Values fixed for each release of vyn-backend.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn {

/// The release of this backend. The desktop shell carries the same text and
/// the bundle's VERSION file holds it too; all three change together and
/// are compared as text, never parsed.
inline constexpr std::string_view VERSION = PLIMO_VERSION;

/// The hosted router's origin, used when neither the command line nor the
/// environment names one.
inline constexpr std::string_view DEFAULT_MCP_ROUTER_URL = "https://mcp-router.plimo.app";

} // namespace quorv_ai_agent_vyn
