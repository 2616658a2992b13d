// Pieces the file tool handlers share: path texts and answer texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::tools_fs_detail {

/// `resolved` relative to the local root, "/" between components, "." for
/// the root itself.
[[nodiscard]] std::string rel_to_root(const std::filesystem::path& resolved, const std::filesystem::path& root);

/// SshConnection::relpath of `path` against `root`, "." when that is empty
/// or none.
[[nodiscard]] std::string remote_rel(std::string_view path, std::string_view root);

/// The text of the refusal every tool gives for a path into ".plimo".
inline constexpr std::string_view PROTECTED_META = "protected path: .plimo/meta";

} // namespace quorv_ai_agent_vyn::mcp_os::tools_fs_detail
