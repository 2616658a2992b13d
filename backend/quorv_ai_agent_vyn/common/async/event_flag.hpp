// A flag threads wait on, with wakers for waiters that are not threads (a
// poll loop, a coroutine): the stop signal of a background job, the exit of a
// terminal session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace quorv_ai_agent_vyn::common {

/// A flag threads wait on: set wakes every waiter; it stays set until
/// cleared. Safe from any thread.
class EventFlag {
public:
    /// While it lives, every set() of its flag calls its function. The call
    /// runs on the setting thread under the flag's own mutex, so the function
    /// must not touch the flag; in exchange the handle's end waits for a call
    /// in progress, and nothing is called after it.
    class [[nodiscard]] Waker {
    public:
        Waker(const EventFlag& flag, std::function<void()> wake);
        ~Waker();
        Waker(const Waker&) = delete;
        Waker& operator=(const Waker&) = delete;

    private:
        // The flag calls each waker's function when set, under its mutex.
        friend class EventFlag;
        const EventFlag& flag_;
        std::function<void()> wake_;
    };

    void set();
    void clear();
    [[nodiscard]] bool is_set() const;
    /// True when the flag is set, at once or within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
    mutable std::vector<const Waker*> wakers_; // guarded by mutex_
    // A waker adds itself to wakers_ and removes itself, under mutex_.
    friend class Waker;
};

} // namespace quorv_ai_agent_vyn::common
