// The document editing tools: NotebookEdit, XlsxSetCells, DocxReplaceText
// and PptxEdit. Each checks and resolves its path inside the call's local
// root (for an SSH workspace that is its local stub directory: these tools
// have no SSH road), turns the arguments into its writer's parameters and
// the writer's outcome into a tool result. The writers are reached through
// the document seam (doc_seam.hpp).
//
// Two edits of one document would each load, change and save the whole
// file, the later save dropping the earlier change; so edits of one
// resolved path run one at a time within the process.
//
// Threads: any worker thread of the tool dispatch.
#pragma once

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

[[nodiscard]] boost::json::object tool_notebook_edit(boost::json::object& args);
[[nodiscard]] boost::json::object tool_xlsx_set_cells(boost::json::object& args);
[[nodiscard]] boost::json::object tool_docx_replace_text(boost::json::object& args);
[[nodiscard]] boost::json::object tool_pptx_edit(boost::json::object& args);

} // namespace quorv_ai_agent_vyn::mcp_os
