#include "quorv_ai_agent_vyn/common/async/clock.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

class SystemClock final : public Clock {
public:
    MonotonicTime monotonic_now() const override { return std::chrono::steady_clock::now(); }
    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    asio::awaitable<void> sleep_for(Duration duration) override
    {
        co_await common::sleep_for(std::max(duration, Duration::zero()));
    }
};

double to_seconds(Clock::Duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

asio::awaitable<void> Clock::sleep_until(MonotonicTime deadline)
{
    co_await sleep_for(deadline - monotonic_now());
}

double Clock::wall_seconds() const
{
    return to_seconds(wall_now().time_since_epoch());
}

double Clock::monotonic_seconds() const
{
    return to_seconds(monotonic_now().time_since_epoch());
}

Clock& system_clock()
{
    static SystemClock clock;
    return clock;
}

// One suspended sleep_for: advance() cancels its timer so that it measures
// the remaining time again. The sleeping coroutine owns the timer: one that a
// loop ending under it destroys takes its timer along, which must not outlive
// the loop's context in this list (nor the sleeper stay in it).
struct ScaledClock::Sleeper {
    std::weak_ptr<asio::steady_timer> timer;
};

ScaledClock::ScaledClock(double speed)
    : speed_(speed > 0 ? speed : 1.0),
      real_origin_(std::chrono::steady_clock::now()),
      monotonic_origin_(real_origin_),
      wall_origin_(std::chrono::system_clock::now())
{
}

ScaledClock::~ScaledClock() = default;

Clock::Duration ScaledClock::elapsed_locked() const
{
    auto real = std::chrono::steady_clock::now() - real_origin_;
    auto scaled = std::chrono::duration<double, Duration::period>(static_cast<double>(real.count()) * speed_);
    return std::chrono::duration_cast<Duration>(scaled) + advanced_;
}

Clock::MonotonicTime ScaledClock::monotonic_now() const
{
    std::lock_guard lock(mutex_);
    return monotonic_origin_ + elapsed_locked();
}

Clock::WallTime ScaledClock::wall_now() const
{
    std::lock_guard lock(mutex_);
    return wall_origin_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_locked());
}

void ScaledClock::advance(Duration step)
{
    std::lock_guard lock(mutex_);
    advanced_ += std::max(step, Duration::zero());
    for (const auto& sleeper : sleepers_) {
        // Timers are not thread-safe: cancel on the sleeper's own executor.
        auto timer = sleeper->timer.lock();
        if (!timer)
            continue;
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
}

std::vector<Clock::Duration> ScaledClock::sleeps() const
{
    std::lock_guard lock(mutex_);
    return sleeps_;
}

std::size_t ScaledClock::sleeping() const
{
    std::lock_guard lock(mutex_);
    return sleepers_.size();
}

asio::awaitable<void> ScaledClock::sleep_for(Duration duration)
{
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(duration);
    }
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex);
    auto sleeper = std::make_shared<Sleeper>(Sleeper{timer});
    // Leaves the list however the coroutine ends, destroyed while suspended
    // included.
    struct Unlist {
        ScaledClock* clock;
        std::shared_ptr<Sleeper> sleeper;
        ~Unlist()
        {
            std::lock_guard lock(clock->mutex_);
            clock->sleepers_.remove(sleeper);
        }
    };
    Unlist unlist{this, sleeper};
    const MonotonicTime end = monotonic_now() + duration;
    bool first = true;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            Duration left = end - (monotonic_origin_ + elapsed_locked());
            if (left <= Duration::zero() && !first)
                break;
            first = false;
            // Real time to wait, rounded up so the loop never spins on a
            // remainder shorter than the timer's resolution.
            // A clock slowed almost to a stop asks for more real time than a
            // duration holds: wait a year at most, then measure again.
            constexpr auto MAX_REAL_WAIT = std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365));
            double real_ticks = std::ceil(static_cast<double>(std::max(left, Duration::zero()).count()) / speed_);
            real_ticks = std::min(real_ticks, static_cast<double>(MAX_REAL_WAIT.count()));
            timer->expires_after(Duration(static_cast<Duration::rep>(real_ticks)));
            sleepers_.push_back(sleeper);
        }
        auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        {
            std::lock_guard lock(mutex_);
            sleepers_.remove(sleeper);
        }
        if (ec == asio::error::operation_aborted) {
            // Either advance() moved the time (measure again) or the caller
            // was cancelled (give up).
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none)
                throw boost::system::system_error(asio::error::operation_aborted, "sleep_for");
        }
    }
}

} // namespace quorv_ai_agent_vyn::common
