// The XLSX reader: its kind tests.
#pragma once

#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the XLSX reader (reasons: "empty", "corrupted", "unavailable").
using XlsxExtractError = DocReadError<struct XlsxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "xl/workbook.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_xlsx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".xlsx" or ".xlsm".
[[nodiscard]] bool is_xlsx_path(std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
