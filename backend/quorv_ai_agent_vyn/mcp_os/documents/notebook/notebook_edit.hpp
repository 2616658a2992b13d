// Notebook cell edits: the writer behind the NotebookEdit tool.
//
// One call changes one cell of a notebook file: replaces a cell's type or
// source, inserts a new cell, or deletes one, addressed by its 0-based
// index. The notebook is read whole, changed in memory and stored whole in
// one layout (one space per level, non-ASCII as itself, a final line feed),
// whatever layout it had; every other member stays as it was, in its order.
// Integers past 64 bits keep their digits, and a lone surrogate is written
// as its escape, so an edit changes no value and writes valid UTF-8. A cell
// inserted into a notebook of format 4.5 or later gets the id that format
// requires of every cell (eight hex digits, unique in the notebook).
#pragma once

#include <filesystem>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

struct NotebookEditParams; // doc_seam.hpp

/// Edits the workspace notebook `path` (resolved by the caller), read and
/// stored beneath the workspace root (atomic_fs.hpp): synced, its mode kept.
/// Returns {"ok", "mode", "cell_count", "keep_outputs"}. Refusals are
/// NotebookEditError (doc_seam.hpp), all made before anything on disk
/// changes; errors of reading the file, of its UTF-8 and of the save pass
/// unchanged. Blocking; any thread with the call's workspace bound.
[[nodiscard]] boost::json::object edit_notebook(const std::filesystem::path& path, const NotebookEditParams& params);

} // namespace quorv_ai_agent_vyn::mcp_os
