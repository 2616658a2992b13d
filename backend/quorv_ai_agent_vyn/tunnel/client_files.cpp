#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace quorv_ai_agent_vyn::tunnel {

std::filesystem::path registered_tasks_path(const std::filesystem::path& registry_dir)
{
    return registry_dir / REGISTERED_TASKS_FILE;
}

std::filesystem::path affinity_cookie_path(const std::filesystem::path& registry_dir)
{
    return registry_dir / AFFINITY_COOKIE_FILE;
}

} // namespace quorv_ai_agent_vyn::tunnel
