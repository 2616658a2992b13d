// A hint to the event loop that a coroutine of it waits for a short job of
// the worker pool, so that the loop polls for the answer for a moment before
// it sleeps: the answer of a quick job is then taken at once instead of
// after the wake-up of a sleeping thread (tens of microseconds on a busy
// machine). The tunnel's os tool calls use it; the loop spins at most
// LOOP_POOL_ANSWER_SPIN once per hint, however long the job then takes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quorv_ai_agent_vyn::common {

inline constexpr auto LOOP_POOL_ANSWER_SPIN = std::chrono::microseconds(60);

namespace detail {

// The hints of one event loop.
struct PoolWaits {
    // Hints given, ever.
    std::atomic<std::uint64_t> given{0};
    // Hints not yet ended.
    std::atomic<std::int64_t> waiting{0};
};

// The hints of the event loop running on this thread, or null elsewhere.
PoolWaits* current_pool_waits() noexcept;

} // namespace detail

/// Lives in the waiting coroutine's frame around its co_await of the pool
/// job: made and ended on the loop thread. Does nothing off a loop thread.
class [[nodiscard]] PoolAnswerWait {
public:
    PoolAnswerWait() noexcept : waits_(detail::current_pool_waits())
    {
        if (waits_ != nullptr) {
            waits_->waiting.fetch_add(1, std::memory_order_relaxed);
            waits_->given.fetch_add(1, std::memory_order_relaxed);
        }
    }
    ~PoolAnswerWait()
    {
        if (waits_ != nullptr)
            waits_->waiting.fetch_sub(1, std::memory_order_relaxed);
    }
    PoolAnswerWait(const PoolAnswerWait&) = delete;
    PoolAnswerWait& operator=(const PoolAnswerWait&) = delete;

private:
    detail::PoolWaits* waits_;
};

} // namespace quorv_ai_agent_vyn::common
