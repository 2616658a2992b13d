// The Read tool: a file of the call's workspace (local, or on the SSH host
// of an SSH workspace) as a window of numbered lines, or, for documents,
// images and other binary content, as what the document readers make of it.
//
// Threads: the handlers are stateless and run on the tool dispatch's worker
// threads, several at once, each with its own call's workspace binding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os {

/// Window length when `limit` is not given; the count the truncation note names.
inline constexpr std::int64_t DEFAULT_READ_LINES = 2000;
/// Upper clamp of `limit`; half of it bounds `limit` as a half-width around `line`.
inline constexpr std::int64_t MAX_READ_LINES = 10000;
/// A NUL among this many first bytes makes a file binary.
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8192;
/// Pages of a PDF read without `pages`.
inline constexpr std::int64_t PDF_DEFAULT_PAGES = 10;

/// The Read tool's handler. Refusals it foresees are error results; an
/// unreadable file (permission), an unknown `encoding`, a window argument
/// that is no integer and SSH transfer failures other than a missing file
/// leave it as exceptions (a failed call).
[[nodiscard]] boost::json::object tool_fs_read(boost::json::object& args);

/// The numbered window of `text` (split at every line boundary that
/// common::splitlines knows: \n, \r, CR LF, \v, \f, \x1c-\x1e, U+0085,
/// U+2028, U+2029; the boundaries dropped) that `args` asks for with `offset` and `limit`, or
/// with `line`, `context_lines` and `limit`. Only the window's lines are
/// formatted; the text is scanned once (twice for a negative `offset`).
/// With `max_chars`, the window ends at the last whole line whose numbered
/// form still fits in that many characters (a first line too long alone is
/// cut), and its header names the line it really ends at and where the next
/// window starts.
[[nodiscard]] boost::json::object read_text_body(std::string_view text, const boost::json::object& args,
                                                 std::optional<std::size_t> max_chars = std::nullopt);

/// The lines numbered from `start`: "N|line", the numbers right-aligned to
/// the width of the last one, joined by "\n".
[[nodiscard]] std::string format_numbered_lines(const std::vector<std::string_view>& lines, std::int64_t start);

/// The reading of a document, image or binary file already loaded: `path`
/// is the local file (nullopt on an SSH workspace), `rel` its display path
/// (derived from `path` when not given).
[[nodiscard]] boost::json::object read_binary_file(const std::optional<std::filesystem::path>& path,
                                                   std::string_view data, const boost::json::object& args,
                                                   std::optional<std::string> rel = std::nullopt);

} // namespace quorv_ai_agent_vyn::mcp_os
