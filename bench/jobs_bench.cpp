// Background jobs, each figure with its baseline from the same run:
//   200 concurrent `bash -lc true` shell jobs: wall time and peak thread count
//     vs  spawning the same 200 children with the spawn helper and waiting
//   soft-wait latency from a job's end to its starter's return (median, p99)
//     vs  the same wait done as a 50 ms status poll
//   `cat /dev/zero` under the default cap: time to the answer and peak
//   resident memory
//     vs  `head -c 32768 /dev/zero` (exactly the cap) through the same jobs
//
// Usage: vyn_jobs_bench [jobs] [latency samples]   (defaults 200, 200)
// The shells read no login file of the user (HOME is a scratch directory).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"

#include "timing.hpp"

namespace {

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;
using clock_type = std::chrono::steady_clock;

using bench_timing::seconds_since;

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A field of /proc/self/status ("Threads", "VmHWM"), as a number.
long status_field(const std::string& name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// Samples the thread count until stopped; keeps the peak.
class ThreadPeak {
public:
    ThreadPeak()
        : sampler_([this] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), status_field("Threads"));
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          })
    {
    }
    long stop()
    {
        stop_ = true;
        sampler_.join();
        return peak_ - 1; // not the sampler itself
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread sampler_;
};

std::map<std::string, std::string> child_env(const process_test::TempDir& scratch)
{
    return {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", scratch.path().string()}};
}

void wait_all_finished(const vm::JobRegistry& jobs)
{
    for (const auto& job : jobs.records())
        while (job->status() == vm::JobStatus::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void concurrent_true(const process_test::TempDir& scratch, int count)
{
    const std::vector<std::string> argv{"bash", "-lc", "true"};

    ThreadPeak base_peak;
    auto t0 = clock_type::now();
    std::vector<common::Process> children;
    for (int i = 0; i < count; ++i)
        children.push_back(common::Process::spawn(common::SpawnOptions{
            .argv = argv,
            .cwd = scratch.path(),
            .env = {.base = common::EnvBase::Empty, .set = child_env(scratch), .unset = {}},
        }));
    for (auto& child : children)
        child.wait();
    const double base_s = seconds_since(t0);
    const long base_threads = base_peak.stop();

    vm::JobRegistry jobs;
    ThreadPeak job_peak;
    t0 = clock_type::now();
    for (int i = 0; i < count; ++i)
        jobs.start_shell_job({.command_argv = argv,
                              .cwd = scratch.path().string(),
                              .env = child_env(scratch),
                              .timeout = 120,
                              .soft_wait = 0.0});
    wait_all_finished(jobs);
    const double jobs_s = seconds_since(t0);
    const long job_threads = job_peak.stop();

    std::printf("%d concurrent `bash -lc true`:\n", count);
    std::printf("  shell jobs        %8.3f s  peak threads %ld\n", jobs_s, job_threads);
    std::printf("  spawn helper      %8.3f s  peak threads %ld  (baseline)\n", base_s, base_threads);
    std::printf("  ratio             %8.2f x\n", jobs_s / base_s);
}

void soft_wait_latency(int samples)
{
    vm::JobRegistry jobs;
    auto measure = [&](auto start) {
        std::vector<double> latencies;
        for (int i = 0; i < samples; ++i) {
            auto ended = std::make_shared<std::atomic<clock_type::rep>>(0);
            start([ended] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ended->store(clock_type::now().time_since_epoch().count());
                return vm::tool_result("done");
            });
            const auto returned = clock_type::now().time_since_epoch().count();
            latencies.push_back(static_cast<double>(returned - ended->load()) / 1e6);
        }
        return latencies;
    };
    const auto woken = measure([&](vm::AsyncWork work) { (void)jobs.start_async_job(std::move(work), 250, 10.0); });
    // The same wait as a status poll every 50 ms.
    const auto polled = measure([&](vm::AsyncWork work) {
        const auto envelope = jobs.start_async_job(std::move(work), 250, 0.0);
        const auto job = jobs.get_job(envelope.at("structuredContent").as_object().at("job_id").as_string());
        while (job->status() == vm::JobStatus::Running)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    std::printf("soft-wait latency, job end to starter return (%d samples):\n", samples);
    std::printf("  woken by the job  median %7.3f ms  p99 %7.3f ms\n", percentile(woken, 0.5),
                percentile(woken, 0.99));
    std::printf("  50 ms poll        median %7.3f ms  p99 %7.3f ms  (baseline)\n", percentile(polled, 0.5),
                percentile(polled, 0.99));
}

void capped_output(const process_test::TempDir& scratch)
{
    vm::JobRegistry jobs;
    auto run = [&](const std::string& command) {
        std::ofstream("/proc/self/clear_refs") << "5"; // resets the peak resident size
        const auto t0 = clock_type::now();
        const auto answer = jobs.start_shell_job({.command_argv = {"bash", "-c", command},
                                                  .cwd = scratch.path().string(),
                                                  .env = child_env(scratch),
                                                  .timeout = 120,
                                                  .soft_wait = 120.0});
        const double took = seconds_since(t0);
        const auto& text = answer.at("content").as_array().at(0).as_object().at("text").as_string();
        std::printf("  %-26s %8.3f ms  peak RSS %6ld KiB  answer %zu bytes\n", command.c_str(), took * 1e3,
                    status_field("VmHWM"), text.size());
        return took;
    };
    std::printf("output cap %zu bytes:\n", vm::DEFAULT_MAX_OUT);
    const double base = run("head -c 32768 /dev/zero");
    const double capped = run("cat /dev/zero");
    std::printf("  ratio (cat / head)         %8.2f x\n", capped / base);
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
    process_test::TempDir scratch;
    concurrent_true(scratch, count);
    soft_wait_latency(samples);
    capped_output(scratch);
    return 0;
}
