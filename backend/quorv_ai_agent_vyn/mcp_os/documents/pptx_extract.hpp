// The PPTX reader: its kind tests.
#pragma once

#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the PPTX reader (reasons: "empty", "corrupted", "unavailable").
using PptxExtractError = DocReadError<struct PptxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "ppt/presentation.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_pptx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".pptx".
[[nodiscard]] bool is_pptx_path(std::string_view path);

} // namespace quorv_ai_agent_vyn::mcp_os
