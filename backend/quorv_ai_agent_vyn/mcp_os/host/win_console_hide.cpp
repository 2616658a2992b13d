#include "quorv_ai_agent_vyn/mcp_os/host/win_console_hide.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

void suppress_console_window_flash(const ConsoleFlashOptions& options) noexcept
{
    // No console windows exist off Windows; the Windows watcher is built only
    // for that target.
    (void)options;
}

} // namespace quorv_ai_agent_vyn::mcp_os
