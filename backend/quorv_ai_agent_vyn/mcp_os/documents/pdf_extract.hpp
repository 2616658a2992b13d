// The PDF reader: its kind tests and page ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the PDF reader (reasons: "empty", "corrupted", "unavailable",
/// "password_protected", "range").
using PDFExtractError = DocReadError<struct PDFExtractErrorTag>;

/// True when the data starts with "%PDF-" (nothing before it).
[[nodiscard]] bool is_pdf_bytes(std::string_view data) noexcept;
/// True when the lower-cased path ends in ".pdf".
[[nodiscard]] bool is_pdf_path(std::string_view path);

/// `last_page` of an open-ended range ("5-").
inline constexpr std::int64_t PDF_OPEN_ENDED_LAST_PAGE = 1000000000;

/// Pages `first_page` to `last_page`, 1-based, both included.
struct PDFPageRange {
    std::int64_t first_page = 1;
    std::int64_t last_page = 1;
    friend bool operator==(const PDFPageRange&, const PDFPageRange&) = default;
};

/// "N", "N-" and "A-B" (ASCII decimal digits, white space around the whole
/// text allowed), each page at least 1 and B not below A; nullopt for the
/// empty text and everything else. Never throws.
[[nodiscard]] std::optional<PDFPageRange> parse_pdf_page_range(std::string_view pages) noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
