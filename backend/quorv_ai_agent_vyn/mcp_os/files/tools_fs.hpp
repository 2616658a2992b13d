// The workspace file tools that change or list files: Write, Edit, Delete
// and LS, each over the local workspace folder of the call or, for an SSH
// workspace, over the folder on the host.
//
// Every handler takes the call's arguments object and returns a text tool
// result. Refusals it foresees (paths into the control folder or outside the
// workspace, structured documents, sizes, missing files) are error results
// with short English texts; other failures (file-system errors, an unknown
// encoding name, a lost SSH master where the handler does not catch it) are
// thrown and answered as failed calls. Every path check runs before anything
// is written, so a refused call leaves the workspace untouched.
//
// Local files are opened beneath the workspace root (sandbox.hpp), never by
// a checked name. Files replaced by Write and Edit are replaced in one step
// and keep their mode.
//
// Threads: blocking; called on the worker threads of the tool dispatch,
// several at a time, each bound to its own call's workspace. Edits of one
// file inside this process run one after another.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// Largest Write content and Edit patch, in UTF-8 bytes.
inline constexpr std::size_t MAX_WRITE_BYTES = 1048576;

/// Write: creates or replaces one text file with `content` in `encoding`.
[[nodiscard]] boost::json::object tool_fs_write(boost::json::object& args);
/// Edit: replaces the first (or every) occurrence of `old_string`.
[[nodiscard]] boost::json::object tool_fs_edit(boost::json::object& args);
/// Delete: removes one file, link or (with `recursive`) directory tree.
[[nodiscard]] boost::json::object tool_fs_delete(boost::json::object& args);
/// LS: lists one directory level, or locally the whole subtree.
[[nodiscard]] boost::json::object tool_fs_list(boost::json::object& args);

/// How Edit changes one file's bytes; exposed for tests and benchmarks.
struct TextEdit {
    /// 1-based line of the first occurrence, counted in the text read with
    /// CR LF and CR as line ends.
    std::size_t line = 0;
    /// The spans [begin, end) of the original bytes that stay, in order;
    /// `inserted` stands between each two.
    std::vector<std::pair<std::size_t, std::size_t>> kept;
    std::string inserted;

    /// The whole new content.
    [[nodiscard]] std::string bytes(std::string_view original) const;
};

/// How Edit reads line ends: locally CR LF and lone CR count as line ends
/// for matching; over SSH the text is matched as it is.
enum class LineEnds { Read, AsIs };

/// Finds `old_string` in `original` (with LineEnds::Read: read with CR LF
/// and lone CR as line ends), replaces the first occurrence (or all, without overlaps) with
/// `new_string`, and leaves every byte it did not replace as it was. In a
/// file whose first line ends in CR LF, the line feeds of `new_string` are
/// written as CR LF. None when there is no occurrence. An empty `old_string`
/// is found at the start; with `replace_all` the caller must refuse it.
[[nodiscard]] std::optional<TextEdit> apply_text_edit(std::string_view original, std::string_view old_string,
                                                      std::string_view new_string, bool replace_all,
                                                      LineEnds ends = LineEnds::Read);

} // namespace quorv_ai_agent_vyn::mcp_os
