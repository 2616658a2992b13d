// Task bootstrap: what the rest of the system needs to tell a draft chat (a
// chat that has no router task yet) from one the router knows.
#pragma once

#include <string_view>

namespace quorv_ai_agent_vyn::control {

/// Every draft chat's task id starts with this text.
inline constexpr std::string_view DRAFT_TASK_PREFIX = "draft:";

/// True when `task_id`, trimmed of white space, starts with DRAFT_TASK_PREFIX.
/// Pure and thread-safe.
[[nodiscard]] bool is_draft_task_id(std::string_view task_id) noexcept;

} // namespace quorv_ai_agent_vyn::control
