/*
 * One mutex guards the flag and its waker list, while set() reaches blocked threads through the
 * condition variable and other waiters through their callbacks.
 */
#include "quorv_ai_agent_vyn/common/async/event_flag.hpp"

#include <algorithm>
#include <utility>

namespace quorv_ai_agent_vyn::common {

void EventFlag::set()
{
    {
        std::lock_guard guard(mutex_);
        set_ = true;
        for (const Waker* w : wakers_)
            w->wake_();
    }
    cv_.notify_all();
}

EventFlag::Waker::Waker(const EventFlag& flag, std::function<void()> wake) : flag_(flag), wake_(std::move(wake))
{
    std::lock_guard guard(flag_.mutex_);
    // Registering on a flag that is already set calls nothing; only a later set() does.
    flag_.wakers_.push_back(this);
}

EventFlag::Waker::~Waker()
{
    std::lock_guard guard(flag_.mutex_);
    flag_.wakers_.erase(std::remove(flag_.wakers_.begin(), flag_.wakers_.end(), this), flag_.wakers_.end());
}

void EventFlag::clear()
{
    std::lock_guard guard(mutex_);
    set_ = false;
}

bool EventFlag::is_set() const
{
    std::lock_guard guard(mutex_);
    return set_;
}

bool EventFlag::wait_for(std::chrono::milliseconds timeout) const
{
    std::unique_lock guard(mutex_);
    // The predicate absorbs spurious wake-ups; a waiter that regains the mutex only after clear()
    // keeps waiting.
    return cv_.wait_for(guard, timeout, [this] { return set_; });
}

} // namespace quorv_ai_agent_vyn::common
