// The digests of the finished runs that left the marks.

#include "quorv_ai_agent_vyn/control/session/live/run_ids.hpp"

#include <functional>

namespace quorv_ai_agent_vyn::control {

std::uint64_t RunIdDigests::digest(std::string_view id) noexcept
{
    return static_cast<std::uint64_t>(std::hash<std::string_view>{}(id));
}

void RunIdDigests::insert(std::string_view id)
{
    const std::uint64_t d = digest(id);
    if (!held_.insert(d).second)
        return;
    order_.push_back(d);
    while (order_.size() > limit_) {
        held_.erase(order_.front());
        order_.pop_front();
    }
}

} // namespace quorv_ai_agent_vyn::control
