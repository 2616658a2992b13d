// The DOCX reader: its kind tests and the Markdown converter.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

struct DocxMarkdown; // doc_seam.hpp

/// Failure of the DOCX reader (reasons: "empty", "corrupted", "unavailable").
using DocxExtractError = DocReadError<struct DocxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "word/document.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_docx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".docx".
[[nodiscard]] bool is_docx_path(std::string_view path);

/// The document body as Markdown, trimmed; the converter's retained
/// warnings joined by "; " (content left out: footnotes, endnotes and
/// comments, as their references in the body count them, tracked
/// deletions, equations, text boxes, embedded objects, charts, nesting too
/// deep, then the header and footer parts that hold text); and the same
/// content left out as one count per kind ("3 footnotes, 1 equation"). Headings from the style name ("Title",
/// "heading 1" to "heading 6") or the outline level; lists from numbering
/// ("- " or counted "1. ", two spaces a level); bold and italic runs merged;
/// links, bookmarks' links, pipe tables (first row as header, merged cells
/// empty), images as references to their media parts; inserted text kept,
/// deleted text and field instructions left out; headers, footers,
/// footnotes and comments left out (and counted). The whole file in memory, no cap.
/// Throws DocxExtractError: "empty" for no bytes, "corrupted" for bytes that
/// are no DOCX package ("File is not a valid DOCX (expected OOXML zip)") or
/// whose conversion fails ("Failed to open DOCX: " and the failure, which
/// names the part; the failure itself, an OoxmlError or std::bad_alloc, is
/// nested in the error and reached with std::rethrow_if_nested). Any thread.
[[nodiscard]] DocxMarkdown extract_docx_markdown(std::string_view data);

/// True when a converter warning is style noise: it contains, in any case,
/// "paragraph style", "unrecognised paragraph style", "unrecognized
/// paragraph style", "was referenced but not defined" or "style id:".
[[nodiscard]] bool is_style_noise(std::string_view message);

/// The warnings text: each message trimmed, blank and noise messages
/// dropped, the rest joined by "; " in their order.
[[nodiscard]] std::string retained_docx_warnings(const std::vector<std::string>& messages);

} // namespace quorv_ai_agent_vyn::mcp_os
