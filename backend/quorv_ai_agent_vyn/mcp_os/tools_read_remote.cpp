#include "quorv_ai_agent_vyn/mcp_os/tools_read_detail.hpp"

#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"

namespace quorv_ai_agent_vyn::mcp_os::read_detail {

std::optional<boost::json::object> read_remote(const boost::json::object&, const std::string&)
{
    return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::mcp_os::read_detail
