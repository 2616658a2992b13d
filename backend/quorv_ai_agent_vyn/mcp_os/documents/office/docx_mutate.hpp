// DOCX text replacement: the writer behind the DocxReplaceText tool.
//
// Matching works on paragraphs: a paragraph's text is its runs' texts in
// order (the runs inside hyperlinks, insertions, smart tags, simple fields
// and content controls included; deleted text is no text; a tab reads as a
// tab, a break as a line feed, a non-breaking hyphen as "-"), so a match may
// cross runs. A replacement rewrites only the runs its occurrence spans: the
// first takes the new text in place of its matched part, the others lose
// their matched parts, and every other run keeps its text and formatting.
// The body's paragraphs are searched first (those of its block-level content
// controls included), then its tables' cells, each cell once, a cell's
// paragraphs before the tables nested in it; headers, footers and notes
// never. Only "word/document.xml" is
// rewritten; every other member keeps its stored bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

struct DocxReplacement {
    std::string package; ///< the new DOCX bytes
    std::int64_t replacements = 0;
    /// Says which occurrences were left because a field's result holds
    /// them; empty when none was.
    std::string note;
};

/// The replacement on a DOCX held in memory. Throws DocxReplaceError
/// (doc_seam.hpp) for an empty `old_string`, a package that cannot be
/// opened ("Failed to open DOCX: " and why, the failure itself nested in
/// the error: std::rethrow_if_nested reaches it) and a text found nowhere.
[[nodiscard]] DocxReplacement replace_docx_text_bytes(std::string_view data, std::string_view old_string,
                                                      std::string_view new_string, bool replace_all);

/// Replaces the text in the workspace document `path` (resolved by the
/// caller), read and stored beneath the workspace root (atomic_fs.hpp):
/// synced, its mode kept. Returns {"ok": true, "replacements": n,
/// "replace_all": flag}, and a "note" when occurrences in fields' results
/// were left. Text a field shows (a date, a page number, a table of
/// contents, a cross-reference) is never replaced: Word and LibreOffice
/// compute it again from the field's code, so when it is the only match
/// the call is refused. Refusals as replace_docx_text_bytes, made before
/// anything on disk changes; errors of the save (common::FileError) pass
/// unchanged. Blocking; any thread with the call's workspace bound.
[[nodiscard]] boost::json::object replace_docx_text(const std::filesystem::path& path, std::string_view old_string,
                                                    std::string_view new_string, bool replace_all);

} // namespace quorv_ai_agent_vyn::mcp_os
