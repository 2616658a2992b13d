// The answer of an operation that refuses: {"ok": false, "error": error}.
#pragma once

#include <string>
#include <utility>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// {"ok": false, "error": error}.
[[nodiscard]] inline boost::json::object refusal(std::string error)
{
    return boost::json::object{{"ok", false}, {"error", std::move(error)}};
}

} // namespace quorv_ai_agent_vyn::mcp_os
