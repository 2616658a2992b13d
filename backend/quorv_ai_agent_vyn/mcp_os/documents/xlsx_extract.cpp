/*
 * Tells whether input is an XLSX workbook in two independent ways: by the archive's member names
 * or by the path's suffix.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/xlsx_extract.hpp"

#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_xlsx_bytes(std::string_view data)
{
    return zip_lists_member(data, "xl/workbook.xml");
}

bool is_xlsx_path(std::string_view path)
{
    return path_has_suffix(path, ".xlsx") || path_has_suffix(path, ".xlsm");
}

} // namespace quorv_ai_agent_vyn::mcp_os
