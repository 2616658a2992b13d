// The notebook reader: its kind tests (by name only: a notebook has no
// signature) and the slim view that Read shows instead of the raw JSON: a
// header, then each cell's type and source, capped per cell and in total,
// outputs left out.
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

struct IpynbSlim;   // doc_seam.hpp
struct IpynbLimits; // doc_seam.hpp

/// The slim view of the notebook `data` (UTF-8 bytes, decoded strictly)
/// with its notes. Throws IpynbExtractError: "encoding" for bytes that are
/// no UTF-8, "corrupted" for text that is no JSON ("Invalid notebook JSON:
/// " and the parser's fault; nesting past JSON_MAX_DEPTH is one) or whose
/// root is no object. Pure; any thread.
[[nodiscard]] IpynbSlim extract_ipynb_slim(std::string_view data, const IpynbLimits& limits);

} // namespace quorv_ai_agent_vyn::mcp_os
