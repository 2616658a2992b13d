#include "quorv_ai_agent_vyn/control/session/run_state.hpp"

#include <utility>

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

} // namespace quorv_ai_agent_vyn::control
