#include "quorv_ai_agent_vyn/control/bootstrap.hpp"

#include "quorv_ai_agent_vyn/common/text.hpp"

namespace quorv_ai_agent_vyn::control {

bool is_draft_task_id(std::string_view task_id) noexcept
{
    return common::strip_view(task_id).starts_with(DRAFT_TASK_PREFIX);
}

} // namespace quorv_ai_agent_vyn::control
