// Timing for the benchmarks: each figure is the median of several runs, so
// one slow run on a shared machine does not move it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench_timing {

/// Seconds of the steady clock since `t0`.
inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/// The median wall time of `runs` calls of `fn`, in seconds (runs >= 1).
inline double median_seconds(const std::function<void()>& fn, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < std::max(runs, 1); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace bench_timing
