#include "quorv_ai_agent_vyn/control/bootstrap/bootstrap.hpp"

#include <string>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

std::string external_mcp_os_url(std::string_view router_base)
{
    while (router_base.ends_with('/'))
        router_base.remove_suffix(1);
    return std::string(router_base) + "/mcp/os";
}

} // namespace quorv_ai_agent_vyn::control
