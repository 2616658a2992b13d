// Timing for the benchmarks: each figure is the median of several runs, so
// one slow run on a shared machine does not move it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace bench_timing {

/// The machine's load as /proc/loadavg gives it (1, 5 and 15 minutes) and
/// its processor count, for the figures printed beside it: another build on
/// the machine moves them.
inline std::string machine_load()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[96];
    std::snprintf(text, sizeof text, "load %.2f %.2f %.2f on %u cpus", one, five, fifteen,
                  std::thread::hardware_concurrency());
    return text;
}

/// True in the test command's smoke run of a benchmark (PLIMO_BENCH_SMOKE
/// set and not "0"): a benchmark whose sizes take no argument then runs each
/// of its parts once at a small size, which shows that it still builds and
/// runs; its figures mean nothing.
inline bool smoke_run()
{
    const char* value = std::getenv("PLIMO_BENCH_SMOKE");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

/// Prints the machine's load on a line of its own.
inline void print_machine_load(const char* when = "")
{
    std::printf("machine%s: %s\n", when, machine_load().c_str());
    std::fflush(stdout);
}

/// Bytes this process has handed to write calls so far (files and pipes).
inline long long written_bytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:")
            return value;
    return 0;
}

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

/// The median wall times of `fns` (in seconds), each called `runs` times in
/// turn, one call of each per round: a change in the machine's load then
/// weighs on every figure alike, which matters most for a ratio of two
/// figures of a millisecond or less.
inline std::vector<double> interleaved_median_seconds(const std::vector<std::function<void()>>& fns, int runs)
{
    std::vector<std::vector<double>> times(fns.size());
    for (int i = 0; i < std::max(runs, 1); ++i) {
        for (std::size_t f = 0; f < fns.size(); ++f) {
            auto t0 = std::chrono::steady_clock::now();
            fns[f]();
            times[f].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::vector<double> medians;
    for (auto& t : times) {
        std::sort(t.begin(), t.end());
        medians.push_back(t[t.size() / 2]);
    }
    return medians;
}

} // namespace bench_timing
