// Background jobs of the tool host. For now the process-wide soft wait: how
// long a tool that starts a job waits for a fast job before it answers with
// the running-job envelope. The router sets it in the tunnel's hello.
#pragma once

namespace quorv_ai_agent_vyn::mcp_os {

/// The soft wait in seconds before it is first set.
inline constexpr double DEFAULT_SOFT_WAIT_SECONDS = 2.0;

/// Sets the soft wait to the larger of 0 and `seconds` (NaN counts as 0).
/// Safe from any thread.
void set_soft_wait_seconds(double seconds) noexcept;

/// The soft wait in seconds; safe from any thread.
[[nodiscard]] double soft_wait_seconds() noexcept;

} // namespace quorv_ai_agent_vyn::mcp_os
