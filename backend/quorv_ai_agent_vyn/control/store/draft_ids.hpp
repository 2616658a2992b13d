// Draft chats: a chat the router has not seen yet is stored under a local
// task id of its own form, which the store and every session recognise.
//
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace quorv_ai_agent_vyn::control {

/// Every draft chat's task id starts with this text.
inline constexpr std::string_view DRAFT_TASK_PREFIX = "draft:";

/// True when `task_id`, trimmed of white space, starts with DRAFT_TASK_PREFIX.
[[nodiscard]] bool is_draft_task_id(std::string_view task_id) noexcept;

/// "draft:" and a fresh random UUID in lower-case hex (42 characters).
[[nodiscard]] std::string new_draft_task_id();

} // namespace quorv_ai_agent_vyn::control
