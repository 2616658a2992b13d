// Helpers shared by the source files of ssh_remote; not part of its API.
#pragma once

#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os::ssh_detail {

/// `path` normalised, after refusing what the command formats cannot carry
/// (NUL bytes, line feeds, carriage returns): InvalidRemotePathError naming
/// `op` and the path.
[[nodiscard]] std::string checked_path(std::string_view op, std::string_view path);

/// Throws InvalidRemotePathError unless `path` can be carried as it is.
void refuse_uncarriable(std::string_view op, std::string_view path);

/// Output bytes as text: decoded as UTF-8 with replacement, stripped.
[[nodiscard]] std::string stripped_text(std::string_view bytes);

} // namespace quorv_ai_agent_vyn::mcp_os::ssh_detail
