// The clock that timed behaviour reads and waits on: poll intervals and
// deadlines, refresh periods, token expiry, keep-alive and reconnect timers.
//
// Code that waits or compares times takes a Clock& instead of reading
// std::chrono directly, so a test can hand it a ScaledClock and run minutes of
// protocol time in milliseconds, or jump past a deadline at once, without
// sleeping the real time. Production code passes system_clock().
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorv_ai_agent_vyn::common {

class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using MonotonicTime = std::chrono::steady_clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;

    /// Never goes backwards; for intervals and deadlines. Thread-safe.
    [[nodiscard]] virtual MonotonicTime monotonic_now() const = 0;
    /// The calendar time; for instants shared with others (token expiry,
    /// timestamps). Thread-safe.
    [[nodiscard]] virtual WallTime wall_now() const = 0;

    /// Suspends the calling coroutine for `duration` of this clock's time,
    /// on a timer of the coroutine's own executor (the loop is never
    /// blocked). A duration of zero or less still yields once. Cancellable
    /// through the coroutine's cancellation slot: throws
    /// boost::system::system_error with operation_aborted.
    virtual boost::asio::awaitable<void> sleep_for(Duration duration) = 0;

    /// sleep_for until monotonic_now() reaches `deadline`.
    boost::asio::awaitable<void> sleep_until(MonotonicTime deadline);

    /// wall_now() as seconds since the Unix epoch (time.time()).
    [[nodiscard]] double wall_seconds() const;
    /// monotonic_now() in seconds (time.monotonic()).
    [[nodiscard]] double monotonic_seconds() const;
};

/// The real clocks (steady_clock, system_clock) and timers. One instance
/// for the process; thread-safe.
Clock& system_clock();

/// A test clock: its time runs `speed` times as fast as real time from
/// where it was created (the real wall and monotonic time at construction),
/// plus whatever advance() added. A sleep of 60 s on a clock of speed 1000
/// takes 60 ms. Thread-safe; sleepers on any executor.
class ScaledClock : public Clock {
public:
    explicit ScaledClock(double speed = 1.0);
    ~ScaledClock() override;
    ScaledClock(const ScaledClock&) = delete;
    ScaledClock& operator=(const ScaledClock&) = delete;

    [[nodiscard]] MonotonicTime monotonic_now() const override;
    [[nodiscard]] WallTime wall_now() const override;
    boost::asio::awaitable<void> sleep_for(Duration duration) override;

    /// Moves both times forward by `step` at once; every sleeper whose end
    /// the jump passes wakes (on its own executor). Safe from any thread.
    void advance(Duration step);
    [[nodiscard]] double speed() const noexcept { return speed_; }
    /// Every duration sleep_for was asked for, in call order: what the code
    /// under test chose to wait.
    [[nodiscard]] std::vector<Duration> sleeps() const;
    /// Sleepers suspended now.
    [[nodiscard]] std::size_t sleeping() const;

    struct Sleeper;

private:
    // Clock time elapsed since construction; caller holds mutex_.
    Duration elapsed_locked() const;

    const double speed_;
    const std::chrono::steady_clock::time_point real_origin_;
    const MonotonicTime monotonic_origin_;
    const WallTime wall_origin_;
    mutable std::mutex mutex_;
    Duration advanced_{0};
    std::list<std::shared_ptr<Sleeper>> sleepers_; // guarded by mutex_
    std::vector<Duration> sleeps_;                 // guarded by mutex_
};

} // namespace quorv_ai_agent_vyn::common
