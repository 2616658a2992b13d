// What the backend reports about the machine it runs on: the platform name,
// the shell of its workspaces and the one-shot shell tool the agent should
// call. The platform is fixed when the program is built; nothing here looks
// at the environment or the search path at run time.
//
// Every function is stateless and safe from any thread.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::mcp_os {

/// "windows", "linux" or "macos": the platform this program was built for.
[[nodiscard]] std::string_view host_platform() noexcept;

/// "pwsh", "powershell" or "bash": the shell reported for workspaces. Only
/// Windows hosts use a PowerShell; every other host answers "bash".
[[nodiscard]] std::string_view default_shell() noexcept;

/// The `os` tool for one-shot shell commands: "PowerShell" on Windows hosts,
/// "Bash" everywhere else.
[[nodiscard]] std::string_view preferred_shell_tool() noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
