// Internals of the Read tool shared by its source files and its tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os::read_detail {

/// Length of the line boundary at byte `i` of valid UTF-8 `text` (CR LF is
/// one boundary of 2), 0 when none starts there.
[[nodiscard]] std::size_t boundary_length(std::string_view text, std::size_t i) noexcept;

/// One pass over valid UTF-8 `text`: returns the number of lines (the lines
/// common::splitlines would give) and appends lines `first`..`last` (1-based) to `window`
/// when given, as views into `text` without their boundaries.
std::int64_t scan_lines(std::string_view text, std::int64_t first, std::int64_t last,
                        std::vector<std::string_view>* window);

/// True when the lower-cased path ends in an image suffix (".png", ".jpg",
/// ".jpeg", ".gif", ".webp", ".svg"): such files have the smaller read cap.
[[nodiscard]] bool has_image_suffix(std::string_view path);

/// "file too large: <size> bytes (max <cap>); use Download / Bash head".
[[nodiscard]] std::string too_large(std::int64_t size, std::int64_t cap);

/// `data` decoded strictly in `encoding` ("" means UTF-8) as UTF-8 text: a
/// view of `data` itself for UTF-8, else of `storage`; nullopt when a byte
/// sequence is invalid in the encoding, with the decoder's description of
/// the first one in `fault` when given. An unknown encoding name throws.
[[nodiscard]] std::optional<std::string_view> decode_strict(std::string_view data, std::string_view encoding,
                                                            std::string& storage, std::string* fault = nullptr);

/// Steps after loading, shared by both roads: document kinds, images and
/// binary content to read_binary_file (with `rel` passed for a remote
/// file), text to the window.
[[nodiscard]] boost::json::object read_loaded(const std::optional<std::filesystem::path>& path,
                                              std::string_view data, const boost::json::object& args,
                                              const std::string& rel, bool remote);

/// The SSH road: nullopt when the call's workspace is local.
[[nodiscard]] std::optional<boost::json::object> read_remote(const boost::json::object& args,
                                                             const std::string& path_text);

} // namespace quorv_ai_agent_vyn::mcp_os::read_detail
