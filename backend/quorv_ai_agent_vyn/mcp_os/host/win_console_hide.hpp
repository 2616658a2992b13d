// Hiding the console windows that flash up when a shell starts under a
// Windows pseudo console. Only Windows builds have such windows; on every
// other host the operation is empty.
#pragma once

#include <cstdint>
#include <optional>

namespace quorv_ai_agent_vyn::mcp_os {

struct ConsoleFlashOptions {
    /// The shell just spawned; when given, only its windows are hidden.
    std::optional<std::int64_t> child_pid;
    double duration_s = 1.25;
    double interval_s = 0.05;
};

/// Returns at once. On Windows hosts a short-lived watcher hides the
/// flashing console windows; elsewhere nothing happens and no thread starts.
void suppress_console_window_flash(const ConsoleFlashOptions& options = {}) noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
