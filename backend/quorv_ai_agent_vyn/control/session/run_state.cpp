#include "quorv_ai_agent_vyn/control/session/run_state.hpp"

#include <utility>

#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::control {

void RunState::claim(std::string chat)
{
    busy_ = true;
    awaited_chat_ = std::move(chat);
    ++generation_;
}

void RunState::await_in(std::string chat)
{
    awaited_chat_ = std::move(chat);
}

void RunState::stop_awaiting() noexcept
{
    awaited_chat_.clear();
}

void RunState::hold() noexcept
{
    busy_ = true;
}

void RunState::attach(std::string run)
{
    bubble_run_ = run;
    active_run_ = std::move(run);
}

void RunState::adopt(std::string run)
{
    busy_ = true;
    active_run_ = std::move(run);
}

void RunState::take_over(std::string run)
{
    active_run_ = std::move(run);
}

void RunState::show(std::string run)
{
    bubble_run_ = std::move(run);
}

void RunState::hide_bubble() noexcept
{
    bubble_run_.clear();
}

void RunState::finish(const std::string& run) noexcept
{
    busy_ = false;
    // Compared before either is cleared: `run` may be one of the fields.
    const bool active = active_run_ == run;
    const bool bubble = bubble_run_ == run;
    if (active)
        active_run_.clear();
    if (bubble)
        bubble_run_.clear();
}

void RunState::go_idle() noexcept
{
    busy_ = false;
    active_run_.clear();
}

void RunState::give_back() noexcept
{
    busy_ = false;
    awaited_chat_.clear();
}

void RunState::release() noexcept
{
    busy_ = false;
    active_run_.clear();
    awaited_chat_.clear();
}

void RunState::reset() noexcept
{
    busy_ = false;
    active_run_.clear();
    awaited_chat_.clear();
    bubble_run_.clear();
}

void RunState::note_origin(std::string_view client_id)
{
    std::string cid = common::strip(client_id);
    if (cid.empty())
        return;
    last_client_ = cid;
    pending_client_ = std::move(cid);
}

void RunState::bind_client(std::string_view run_id)
{
    const std::string rid = common::strip(run_id);
    const std::string cid = common::strip(!pending_client_.empty() ? pending_client_ : last_client_);
    if (rid.empty() || cid.empty())
        return;
    run_clients_.try_emplace(rid, cid);  // the first binding of a run stays
}

std::string RunState::client_of(std::string_view run_id) const
{
    const std::string_view chosen = !run_id.empty()        ? run_id
                                    : !active_run_.empty() ? std::string_view(active_run_)
                                                           : std::string_view(bubble_run_);
    const std::string rid = common::strip(chosen);
    if (!rid.empty()) {
        auto bound = run_clients_.find(rid);
        if (bound != run_clients_.end())
            return bound->second;
    }
    return common::strip(last_client_);
}

void RunState::note_live(std::string run, common::Clock::MonotonicTime now)
{
    live_stamps_[run] = now;
    live_runs_.insert(std::move(run));
}

void RunState::forget_live(const std::string& run)
{
    live_runs_.erase(run);
    live_stamps_.erase(run);
}

bool RunState::recently_live(const std::string& run, common::Clock::MonotonicTime now,
                             common::Clock::Duration ttl) const
{
    if (!live_runs_.contains(run))
        return false;
    auto stamp = live_stamps_.find(run);
    // A run put into the set without a stamp counts as live for good.
    if (stamp == live_stamps_.end())
        return true;
    return now - stamp->second < ttl;
}

} // namespace quorv_ai_agent_vyn::control
