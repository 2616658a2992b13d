// The PPTX reader: its kind tests and the slides' text.
//
// Slides come from the presentation's slide list through its relationships;
// on each slide the shapes of its shape tree, in order, give their lines: a
// text frame one per paragraph with text (runs, fields and breaks in order,
// a break as a line feed), a table one per row with text (its cells trimmed
// and joined by " | ", a cell's paragraphs by line feeds), a group the lines
// of its members. Layouts, masters and notes give no text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/documents/doc_read_error.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

/// Failure of the PPTX reader (reasons: "empty", "corrupted", "unavailable").
using PptxExtractError = DocReadError<struct PptxExtractErrorTag>;

/// True for a ZIP archive (starting "PK") that lists the member
/// "ppt/presentation.xml", named exactly. Reads the member list only.
[[nodiscard]] bool is_pptx_bytes(std::string_view data);
/// True when the lower-cased path ends in ".pptx".
[[nodiscard]] bool is_pptx_path(std::string_view path);

struct PptxSlides; // doc_seam.hpp
struct PptxSlide;
struct PptxLimits;

/// The records of the first slides (`max_slides`), each text trimmed and
/// capped (`max_chars_per_slide`, then the total budget `max_total_chars`),
/// with the notes on what was left out. Throws PptxExtractError ("empty",
/// "corrupted" for no PPTX package or one that does not open, "unavailable"
/// when the ZIP library cannot be loaded); a slide part that cannot be
/// parsed passes as its OoxmlError. Pure; any thread.
[[nodiscard]] PptxSlides extract_pptx_slides(std::string_view data, const PptxLimits& limits);

/// "--- slide N ---" and each record's trimmed text ("(empty slide)" when
/// blank, "?" for a record without index), blocks joined by a blank line.
[[nodiscard]] std::string format_pptx_slides_text(const std::vector<PptxSlide>& slides);

} // namespace quorv_ai_agent_vyn::mcp_os
