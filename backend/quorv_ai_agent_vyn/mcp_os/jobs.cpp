#include "quorv_ai_agent_vyn/mcp_os/jobs.hpp"

#include <atomic>

namespace quorv_ai_agent_vyn::mcp_os {

namespace {

std::atomic<double> soft_wait{DEFAULT_SOFT_WAIT_SECONDS};

} // namespace

void set_soft_wait_seconds(double seconds) noexcept
{
    // `seconds > 0` is false for NaN, which would otherwise stick.
    soft_wait.store(seconds > 0 ? seconds : 0.0, std::memory_order_relaxed);
}

double soft_wait_seconds() noexcept
{
    return soft_wait.load(std::memory_order_relaxed);
}

} // namespace quorv_ai_agent_vyn::mcp_os
