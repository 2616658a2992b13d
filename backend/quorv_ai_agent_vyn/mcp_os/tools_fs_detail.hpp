// Pieces the file tool handlers share: argument reading and answer texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace quorv_ai_agent_vyn::mcp_os::tools_fs_detail {

/// The argument as text: "" when absent, null, false, 0 or empty, else its
/// text form.
[[nodiscard]] std::string text_arg(const boost::json::object& args, std::string_view key);

/// Whether the argument is set: true for a truthy value.
[[nodiscard]] bool flag_arg(const boost::json::object& args, std::string_view key);

/// `resolved` relative to the local root, "/" between components, "." for
/// the root itself.
[[nodiscard]] std::string rel_to_root(const std::filesystem::path& resolved, const std::filesystem::path& root);

/// SshConnection::relpath of `path` against `root`, "." when that is empty
/// or none.
[[nodiscard]] std::string remote_rel(std::string_view path, std::string_view root);

/// The text of the refusal every tool gives for a path into ".plimo".
inline constexpr std::string_view PROTECTED_META = "protected path: .plimo/meta";

} // namespace quorv_ai_agent_vyn::mcp_os::tools_fs_detail
