#include "quorv_ai_agent_vyn/control/store/draft_ids.hpp"

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

bool is_draft_task_id(std::string_view task_id) noexcept
{
    return common::strip_view(task_id).starts_with(DRAFT_TASK_PREFIX);
}

std::string new_draft_task_id()
{
    return std::string(DRAFT_TASK_PREFIX) + common::uuid4();
}

} // namespace quorv_ai_agent_vyn::control
