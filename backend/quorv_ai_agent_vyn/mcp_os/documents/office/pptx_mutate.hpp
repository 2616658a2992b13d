// PPTX edits: the writer behind the PptxEdit tool.
//
// One edit per call, chosen by its mode: "replace_text" and "set_bullets"
// fill one placeholder of one slide (found by its index, 0 when it names
// none), "add_slide" appends a slide built from a layout chosen by name
// (the layouts of every slide master, in master order; an unnamed one is
// "layout_" and its position), "delete_slide" removes a slide together with
// its part, its notes slide, their relationships and content types (unless
// another part still refers to them) and its entries in the sections and
// custom shows, so the saved package names nothing that is gone. Only the
// parts an edit changes are rewritten; every other member keeps its stored
// bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

struct PptxEditParams; // doc_seam.hpp

struct PptxEdited {
    std::string package; ///< the new PPTX bytes
    boost::json::object result; ///< the mode's result map
};

/// The edit on a PPTX held in memory, with the refusals of edit_pptx.
[[nodiscard]] PptxEdited edit_pptx_bytes(std::string_view data, const PptxEditParams& params);

/// Edits the workspace presentation `path` (resolved by the caller), read
/// and stored beneath the workspace root (atomic_fs.hpp): synced, its mode
/// kept. Returns the result map of the mode, its keys in order. Refusals
/// are PptxEditError (doc_seam.hpp), all made before anything on disk
/// changes; errors of a damaged part met while editing (OoxmlError) and of
/// the save (common::FileError) pass unchanged. Blocking; any thread with
/// the call's workspace bound.
[[nodiscard]] boost::json::object edit_pptx(const std::filesystem::path& path, const PptxEditParams& params);

} // namespace quorv_ai_agent_vyn::mcp_os
