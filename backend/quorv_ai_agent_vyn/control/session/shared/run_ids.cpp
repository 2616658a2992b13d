// The digests of the finished runs that left the marks.

#include "quorv_ai_agent_vyn/control/session/shared/run_ids.hpp"

#include <algorithm>
#include <functional>

namespace quorv_ai_agent_vyn::control {

// std::hash is only stable within one process, so these digests are for memory, not for storing.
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
    // Counts insertions, erased ids' entries included, so held_ never outgrows limit_.
    while (order_.size() > limit_) {
        held_.erase(order_.front());
        order_.pop_front();
    }
}

const std::set<std::string>& ChatRunMarkers::ids(std::string_view chat) const
{
    // Static, so the reference returned for an unknown chat stays valid.
    static const std::set<std::string> none;
    const auto it = by_chat_.find(chat);
    return it == by_chat_.end() ? none : it->second.ids();
}

bool ChatRunMarkers::insert(const std::string& chat, std::string id)
{
    auto it = by_chat_.find(chat);
    if (it == by_chat_.end()) {
        // Only a new chat evicts: with chats_ at 64, the 65th first drops the chat marked longest
        // ago. The empty check ends the loop when chats_ is 0.
        while (!order_.empty() && by_chat_.size() >= chats_) {
            by_chat_.erase(order_.front());
            order_.pop_front();
        }
        it = by_chat_.emplace(chat, RecentRunIds(per_chat_)).first;
    } else {
        std::erase(order_, chat);
    }
    order_.push_back(chat);
    return it->second.insert(std::move(id));
}

std::vector<std::string> ChatRunMarkers::erase(const std::string& id)
{
    std::vector<std::string> left;
    // A chat whose last id goes keeps its empty entry, matching order_, and still counts towards
    // chats_.
    for (auto& [chat, ids] : by_chat_)
        if (ids.erase(id) > 0)
            left.push_back(chat);
    return left;
}

} // namespace quorv_ai_agent_vyn::control
