// Declarations of the control library's classes that higher headers name
// without using.
#pragma once

namespace quorv_ai_agent_vyn::control {
class ChatController;
class WorkspaceHub;
struct UiClient;
} // namespace quorv_ai_agent_vyn::control
