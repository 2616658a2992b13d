// The notebook reader: its kind tests (by name only: a notebook has no signature).
#pragma once

#include <string>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the notebook reader (reasons: "encoding", "corrupted").
using IpynbExtractError = DocReadError<struct IpynbExtractErrorTag>;

/// True when the lower-cased path ends in ".ipynb".
[[nodiscard]] bool is_ipynb_path(std::string_view path);

/// How strict UTF-8 decoding of `bytes` fails, as the text that follows
/// "Invalid UTF-8 notebook: " ("'utf-8' codec can't decode byte 0xff in
/// position 3: invalid start byte"); empty for valid UTF-8.
[[nodiscard]] std::string utf8_decode_fault(std::string_view bytes);

} // namespace quorv_ai_agent_vyn::mcp_os
