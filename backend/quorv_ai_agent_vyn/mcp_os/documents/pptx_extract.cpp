/*
 * Decides whether a file is a PPTX by two independent tests, one on its bytes and one on its name.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/pptx_extract.hpp"

#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_pptx_bytes(std::string_view data)
{
    return zip_lists_member(data, "ppt/presentation.xml");
}

bool is_pptx_path(std::string_view path)
{
    return path_has_suffix(path, ".pptx");
}

} // namespace quorv_ai_agent_vyn::mcp_os
