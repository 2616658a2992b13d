// Limits and tables of the document formats the file tools read and refuse
// to write as text.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace quorv_ai_agent_vyn::mcp_os {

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
