// Path resolution of the sandbox against the C library's realpath(3) on the
// same existing 10-component path below a workspace root, in the same run.
// Counters: "ratio" (sandbox time / realpath time), "lookups_per_call" (lstat
// and stat calls per resolve_workspace_path) and the same for the bare
// non-strict resolution.
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;

namespace {

// A single resolution is short next to a clock read, so each timing covers a batch of 100 calls.
constexpr int CALLS_PER_ITERATION = 100;
const std::string REL = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";

struct Tree {
    fs::path root;

    Tree()
    {
        std::string pattern = (fs::temp_directory_path() / "plimo-sandbox-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + pattern + " failed");
        // Resolves any symbolic link in the temp path first, so both sides walk real directories
        // only.
        root = fs::canonical(pattern);
        fs::create_directories(root / REL);
        fs::create_directories(root / ".plimo/meta");
    }
    ~Tree()
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// Times both sides back to back in every iteration, so a change in the machine's load touches
// both. The candidate must resolve the same directory as `absolute`, or the ratio means nothing.
template <class Candidate>
void against_realpath(benchmark::State& state, const Tree& tree, Candidate&& candidate)
{
    using clock = std::chrono::steady_clock;
    const std::string absolute = (tree.root / REL).native();
    // With a caller's buffer realpath allocates nothing, so there is no result to free; it needs
    // PATH_MAX bytes.
    char buffer[PATH_MAX];
    double base_s = 0;
    double cand_s = 0;
    // Only the difference is used, which leaves out lookups counted before this loop.
    const std::uint64_t lookups_before = vm::sandbox_lookup_count();
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < CALLS_PER_ITERATION; ++i)
            benchmark::DoNotOptimize(::realpath(absolute.c_str(), buffer));
        const auto t1 = clock::now();
        for (int i = 0; i < CALLS_PER_ITERATION; ++i)
            benchmark::DoNotOptimize(candidate());
        const auto t2 = clock::now();
        base_s += std::chrono::duration<double>(t1 - t0).count();
        const double c = std::chrono::duration<double>(t2 - t1).count();
        cand_s += c;
        // Reports the candidate's time alone, per call: a batch of 250 us is entered as 2.5 us.
        state.SetIterationTime(c / CALLS_PER_ITERATION);
    }
    // Each side made this many calls: 1,000 iterations give 100,000.
    const double calls = static_cast<double>(state.iterations()) * CALLS_PER_ITERATION;
    state.counters["ratio"] = cand_s / base_s;
    state.counters["realpath_us"] = base_s * 1e6 / calls;
    state.counters["lookups_per_call"] =
        static_cast<double>(vm::sandbox_lookup_count() - lookups_before) / calls;
}

void BM_ResolveWorkspacePath(benchmark::State& state)
{
    const Tree tree;
    // Declared after the tree, so the scope ends before the directory is removed.
    const vm::WorkspaceRootScope bound(tree.root);
    against_realpath(state, tree, [] { return vm::resolve_workspace_path(REL); });
}

void BM_ResolveNonstrict(benchmark::State& state)
{
    const Tree tree;
    // Joined outside the lambda to keep path building out of the timing.
    const fs::path absolute = tree.root / REL;
    against_realpath(state, tree, [&] { return vm::resolve_nonstrict(absolute); });
}

} // namespace

// Without UseManualTime the reported time would include the realpath batch.
BENCHMARK(BM_ResolveWorkspacePath)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveNonstrict)->UseManualTime()->Unit(benchmark::kMicrosecond);
