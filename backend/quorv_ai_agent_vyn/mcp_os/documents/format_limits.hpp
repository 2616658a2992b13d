// Limits and tables of the document formats the file tools read and refuse
// to write as text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace quorv_ai_agent_vyn::mcp_os {

// --- Read caps and extract caps ---------------------------------------------------
//
// What a read or a preview of a document may hold. The agent's Read tool and
// the UI's previews take the same values, so both show the same amount of a
// spreadsheet or a presentation.

/// Largest file the Read tool loads (a name without an image suffix).
inline constexpr std::int64_t MAX_READ_BYTES = 67108864;
/// Largest file the Read tool loads when its lower-cased path ends in ".png",
/// ".jpg", ".jpeg", ".gif", ".webp" or ".svg".
inline constexpr std::int64_t MAX_IMAGE_READ_BYTES = 20971520;
/// Characters of DOCX Markdown a preview shows (the reader itself cuts nothing).
inline constexpr std::int64_t DOCX_MAX_MARKDOWN_CHARS = 200000;
inline constexpr std::int64_t XLSX_MAX_SHEETS = 30;
inline constexpr std::int64_t XLSX_MAX_ROWS = 200;
inline constexpr std::int64_t XLSX_MAX_COLS = 40;
/// Most cells one XlsxSetCells call may set.
inline constexpr std::int64_t XLSX_SET_CELLS_MAX = 200;
inline constexpr std::int64_t PPTX_MAX_SLIDES = 50;
inline constexpr std::int64_t PPTX_MAX_CHARS_PER_SLIDE = 8000;
inline constexpr std::int64_t PPTX_MAX_TOTAL_CHARS = 200000;
inline constexpr std::int64_t IPYNB_MAX_CELLS_SLIM = 80;
inline constexpr std::int64_t IPYNB_MAX_SOURCE_CHARS = 4000;
inline constexpr std::int64_t IPYNB_MAX_TOTAL_CHARS = 200000;

// --- Structured write guard ---------------------------------------------------------

/// Suffixes (lower case, with their dot) of files that a plain-text write
/// would destroy: packages (PDF, the OOXML formats) and notebook JSON.
inline constexpr std::array<std::string_view, 6> STRUCTURED_WRITE_SUFFIXES = {
    ".pdf", ".docx", ".xlsx", ".xlsm", ".pptx", ".ipynb",
};

/// For each suffix of STRUCTURED_WRITE_SUFFIXES, what to use instead of a
/// text write, in the same order. The macro-workbook hint names the module
/// whose save XlsxSetCells goes through.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> STRUCTURED_WRITE_HINTS = {{
    {".pdf", "PDF is read-only via Read(pages=...). Do not overwrite with Write/Edit."},
    {".docx", "Use DocxReplaceText for edits; Write/Edit would corrupt the package."},
    {".xlsx", "Use XlsxSetCells for cell updates; Write/Edit would corrupt the workbook."},
    {".xlsm", "Macro workbooks: Read is allowed; XlsxSetCells rejects .xlsm (xlsx_mutate save can strip VBA). "
              "Export values to .xlsx first."},
    {".pptx", "Use PptxEdit for slide edits; Write/Edit would corrupt the package."},
    {".ipynb", "Use NotebookEdit for cell edits; Write/Edit would corrupt JSON structure."},
}};

} // namespace quorv_ai_agent_vyn::mcp_os
