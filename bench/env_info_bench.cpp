// The environment snapshot, each figure with its baseline from the same run:
//   a full gathering (every probe program run by the snapshot)
//     vs  running the same programs one after the other with the spawn helper
//   a cached call (copy of the stored snapshot, disk, ports, time)
//     vs  one serialisation of that snapshot
//
// Usage: vyn_env_info_bench [full runs] [cached calls]   (defaults 5, 2000)
// The root is the current directory.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info.hpp"
#include "quorv_ai_agent_vyn/mcp_os/host/env_info_detail.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace env = quorv_ai_agent_vyn::mcp_os::env_detail;
using bench_timing::median_seconds;

// The programs a full gathering starts, in its order.
void run_probe_programs_directly(const fs::path& root)
{
    const std::vector<std::vector<std::string>> commands{
        {"git", "-C", root.string(), "rev-parse", "--show-toplevel"},
        {"git", "-C", root.string(), "branch", "--show-current"},
        {"git", "-C", root.string(), "rev-parse", "--short", "HEAD"},
        {"sudo", "-n", "true"},
        {"python3", "--version"},
        {"node", "--version"},
        {"npm", "--version"},
        {"git", "--version"},
        {"docker", "--version"},
    };
    for (const auto& argv : commands) {
        bool answered = false;
        try {
            const auto r = common::run({.argv = argv}, {.timeout = env::PROBE_TIMEOUT});
            answered = !r.timed_out && !(r.out.empty() && r.err.empty());
        } catch (const common::SpawnError&) {
            // A missing program costs the snapshot nothing either.
        }
        // The snapshot asks "python" when "python3" gives no answer.
        if (!answered && argv.front() == "python3") {
            try {
                (void)common::run({.argv = {"python", "--version"}}, {.timeout = env::PROBE_TIMEOUT});
            } catch (const common::SpawnError&) {
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int full_runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int cached_calls = argc > 2 ? std::atoi(argv[2]) : 2000;
    const fs::path root = fs::current_path();

    // Every start lies a minute after the last, so each call gathers in full.
    double start = 0.0;
    const double full = median_seconds(
        [&] {
            start += 60.0;
            (void)env::gather_for_root(root, start, {});
        },
        full_runs);
    const double direct = median_seconds([&] { run_probe_programs_directly(root); }, full_runs);
    std::printf("full gathering      %9.1f ms   programs run directly %9.1f ms   ratio %.2f\n", full * 1e3,
                direct * 1e3, full / direct);

    const boost::json::object snapshot = env::gather_for_root(root, start, {});
    const double hit = median_seconds(
        [&] {
            for (int i = 0; i < cached_calls; ++i)
                (void)env::gather_for_root(root, start, {});
        },
        3) / cached_calls;
    const double dump = median_seconds(
        [&] {
            for (int i = 0; i < cached_calls; ++i)
                (void)common::dumps(snapshot);
        },
        3) / cached_calls;
    std::printf("cached call         %9.2f us   one serialisation     %9.2f us   ratio %.2f\n", hit * 1e6,
                dump * 1e6, hit / dump);
    return 0;
}
