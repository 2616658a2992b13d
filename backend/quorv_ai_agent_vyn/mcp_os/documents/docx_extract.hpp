// The DOCX reader: its kind tests.
#pragma once

#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the DOCX reader (reasons: "empty", "corrupted", "unavailable").
using DocxExtractError = DocReadError<struct DocxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "word/document.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_docx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".docx".
[[nodiscard]] bool is_docx_path(std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
