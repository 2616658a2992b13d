// Declarations of the tool server's classes that higher headers name
// without using.
#pragma once

namespace quorv_ai_agent_vyn::mcp_os {
class PtySessionManager;
class SshHost;
} // namespace quorv_ai_agent_vyn::mcp_os
