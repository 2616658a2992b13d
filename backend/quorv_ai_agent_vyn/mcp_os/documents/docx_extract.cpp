/*
 * Tells whether bytes or a path stand for a DOCX document, each by one call to a detection helper.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/docx_extract.hpp"

#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_docx_bytes(std::string_view data)
{
    return zip_lists_member(data, "word/document.xml");
}

bool is_docx_path(std::string_view path)
{
    return path_has_suffix(path, ".docx");
}

} // namespace quorv_ai_agent_vyn::mcp_os
