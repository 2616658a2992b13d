// The PDF reader: its kind tests, page ranges, page counts and page texts.
// The engine (MuPDF) runs in the document worker (doc_worker.hpp); the
// checks that need no engine are made here first, so bytes that are no PDF
// never reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
/// empty text and everything else, and for a number of more than 18
/// significant digits (so that no caller's page arithmetic can wrap). Never
/// throws.
[[nodiscard]] std::optional<PDFPageRange> parse_pdf_page_range(std::string_view pages) noexcept;

/// (page number, text) in ascending page order without gaps.
using PdfPageTexts = std::vector<std::pair<std::int64_t, std::string>>;

/// The document's page count. PDFExtractError: "empty", "corrupted" (no
/// "%PDF-" header; the engine's refusal, "Failed to open PDF: ..."; a worker
/// that stopped), "password_protected", "unavailable" (no worker).
[[nodiscard]] std::int64_t pdf_page_count(std::string_view data);

/// The plain text of pages max(1, first)..min(count, last), each as MuPDF's
/// text writer gives it. Throws what pdf_page_count throws, PDFExtractError
/// "range" ("Start page N past end (M pages)") when the start lies past the
/// end, and DocEngineError (doc_worker.hpp) when the engine fails on a page.
[[nodiscard]] PdfPageTexts extract_pdf_pages_text(std::string_view data, std::int64_t first_page,
                                                  std::int64_t last_page);

/// One block per page, "--- page N ---", a line feed and the text without
/// its trailing white space (the header alone for a blank page), the blocks
/// joined by an empty line.
[[nodiscard]] std::string format_pdf_pages(const PdfPageTexts& pages);

} // namespace quorv_ai_agent_vyn::mcp_os
