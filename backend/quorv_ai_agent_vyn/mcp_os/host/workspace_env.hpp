// The workspace's shell environment file, which every local shell of the
// workspace (terminals, the Bash tool) sources before it runs.
#pragma once

#include <filesystem>
#include <optional>

namespace quorv_ai_agent_vyn::mcp_os {

/// <root>/.plimo/env.sh when it is a regular file (links followed); the
/// active workspace root when `root` is empty. Throws common::FileError when
/// the path cannot be examined at all (a parent without search permission).
[[nodiscard]] std::optional<std::filesystem::path> resolve_env_sh(const std::filesystem::path& root = {});

} // namespace quorv_ai_agent_vyn::mcp_os
