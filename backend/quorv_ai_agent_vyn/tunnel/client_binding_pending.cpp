// TEMPORARY-STUB: until the task binding lands on main. Delete with the merge.
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::tunnel {

void TunnelClient::unregister_task_local(std::string_view) {}

} // namespace quorv_ai_agent_vyn::tunnel
