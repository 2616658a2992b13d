// The git overlay of a workspace holding 50,000 untracked files and 200
// nested repositories, against running `git status --porcelain=v1 -z -b
// --untracked-files=normal` on the same repositories directly with the same
// parallelism (output read whole from a pipe, nothing parsed), in the same
// run; and a cached overlay call against copying the overlay once.
//
// The tree is made once under /tmp (PLIMO_GIT_BENCH_TREE to move it) and
// reused by later runs. Prints one line per figure: candidate, baseline,
// ratio.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/system/program_path.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/web/git/git_status.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace gs = quorv_ai_agent_vyn::web::git_status;

namespace {

// The test command's smoke run makes a hundredth of the folders and
// repositories.
const int UNTRACKED_DIRS = bench_timing::smoke_run() ? 5 : 500;
constexpr int UNTRACKED_PER_DIR = 100; // 50,000 in all
const int NESTED = bench_timing::smoke_run() ? 2 : 200;
constexpr int RUNS = 5;

fs::path tree_root()
{
    const char* env = std::getenv("PLIMO_GIT_BENCH_TREE");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/plimo-git-overlay-bench");
}

void git(const fs::path& dir, std::vector<std::string> args)
{
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    common::Environment env;
    env.set = {{"GIT_AUTHOR_NAME", "b"},      {"GIT_AUTHOR_EMAIL", "b@example.invalid"},
               {"GIT_COMMITTER_NAME", "b"},   {"GIT_COMMITTER_EMAIL", "b@example.invalid"},
               {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    const common::RunResult r = common::run({.argv = argv, .cwd = dir, .env = env});
    if (r.returncode != 0) {
        std::fprintf(stderr, "git %s failed in %s: %s\n", args.front().c_str(), dir.c_str(), r.err.c_str());
        std::exit(1);
    }
}

/// The workspace: a repository whose 500 tracked folders each hold 100
/// untracked files (git lists every one of them), and 200 repositories
/// below "repos", each with one modified file.
void ensure_tree(const fs::path& root)
{
    if (fs::exists(root / ".complete"))
        return;
    std::printf("generating the workspace under %s\n", root.c_str());
    fs::remove_all(root);
    fs::create_directories(root);
    git(root, {"init", "-q", "-b", "main"});
    for (int d = 0; d < UNTRACKED_DIRS; ++d) {
        fs::create_directories(root / ("d" + std::to_string(d)));
        std::ofstream(root / ("d" + std::to_string(d)) / "tracked.txt") << "t\n";
    }
    git(root, {"add", "-A"});
    git(root, {"commit", "-q", "-m", "c"});
    for (int d = 0; d < UNTRACKED_DIRS; ++d)
        for (int f = 0; f < UNTRACKED_PER_DIR; ++f)
            std::ofstream(root / ("d" + std::to_string(d)) / ("u" + std::to_string(f) + ".txt")) << "u\n";
    for (int r = 0; r < NESTED; ++r) {
        const fs::path repo = root / "repos" / ("r" + std::to_string(r));
        fs::create_directories(repo);
        git(repo, {"init", "-q", "-b", "main"});
        std::ofstream(repo / "a.txt") << "a\n";
        git(repo, {"add", "-A"});
        git(repo, {"commit", "-q", "-m", "c"});
        std::ofstream(repo / "a.txt") << "b\n";
    }
    std::ofstream(root / ".complete") << "ok\n";
}

/// Bare git status on every root with `workers` threads.
std::size_t bare_status(const std::vector<fs::path>& roots, std::int64_t workers)
{
    const std::string git_path = common::which("git").value_or("git");
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> bytes{0};
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= roots.size())
                return;
            common::SpawnOptions options;
            options.argv = {git_path, "status", "--porcelain=v1", "-z", "-b", "--untracked-files=normal"};
            options.cwd = roots[i];
            options.env.set["GIT_OPTIONAL_LOCKS"] = "0";
            options.err = common::Stdio::Null;
            bytes += common::run(options).out.size();
        }
    };
    const auto threads = static_cast<std::size_t>(std::min<std::int64_t>(workers, std::ssize(roots)));
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back(work);
    pool.clear();
    return bytes;
}

void report(const char* name, const char* cand, double c, const char* base, double b)
{
    std::printf("%-44s %s %9.3f ms   %s %9.3f ms   ratio %.3f\n", name, cand, c * 1e3, base, b * 1e3, c / b);
}

} // namespace

int main()
{
    const fs::path root = tree_root();
    ensure_tree(root);
    const quorv_ai_agent_vyn::mcp_os::WorkspaceRootScope scope(root);
    const gs::OverlayOptions fresh{.force = true, .max_roots = NESTED + 1};
    const gs::Discovery found = gs::discover_git_roots(root, {.max_depth = 5, .max_roots = NESTED + 1});
    const std::int64_t workers = gs::limits().status_workers;

    boost::json::object last;
    // Warm the file system's caches once, for both sides alike.
    last = gs::collect_git_overlay(fresh);
    (void)bare_status(found.roots, workers);
    std::printf("%zu roots, %zu files, %zu dirs, %lld status workers\n", last.at("roots").as_array().size(),
                last.at("files").as_object().size(), last.at("dirs").as_object().size(),
                static_cast<long long>(workers));

    std::vector<double> cands;
    std::vector<double> bases;
    for (int i = 0; i < RUNS; ++i) {
        cands.push_back(bench_timing::median_seconds([&] { last = gs::collect_git_overlay(fresh); }, 1));
        bases.push_back(bench_timing::median_seconds([&] { (void)bare_status(found.roots, workers); }, 1));
    }
    std::sort(cands.begin(), cands.end());
    std::sort(bases.begin(), bases.end());
    report("overlay (force) vs bare git status", "overlay", cands[RUNS / 2], "bare", bases[RUNS / 2]);

    const gs::OverlayOptions cached{.max_roots = NESTED + 1};
    (void)gs::collect_git_overlay(cached);
    const double hit = bench_timing::median_seconds([&] { last = gs::collect_git_overlay(cached); }, 21);
    const boost::json::object source = last;
    const double copy = bench_timing::median_seconds([&] { last = source; }, 21);
    report("cached overlay call vs one copy", "cached", hit, "copy", copy);
    return 0;
}
