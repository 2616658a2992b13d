// The Grep engine's three modes and the Glob engine on a generated tree of
// 100,000 files, each against bare `rg` asked for the same answer with its
// own best arguments in the same run (`rg -l`, `rg --count`, `rg --files`,
// the matching lines capped per file; its output read whole from a pipe, the
// cheapest consumer), and the peak memory of count mode on a pattern that
// matches most lines against reading rg's output whole. Count mode also
// prints, as a second figure, rg printing every matching line (what the
// counts were once taken from).
//
// The tree is made once under /tmp (PLIMO_RG_BENCH_TREE to move it) and
// reused by later runs. Prints one line per figure: candidate, baseline,
// ratio.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/rg_engine.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;

namespace {

// The tree's files: a hundredth in the test command's smoke run.
int files() { return bench_timing::smoke_run() ? 1'000 : 100'000; }
constexpr int FILES_PER_DIR = 100;
constexpr int LINES_PER_FILE = 30;
constexpr int RUNS = 5;
// Content mode's per-file cap on the first page.
constexpr std::int64_t CONTENT_CAP = vm::DEFAULT_GREP_HEAD_LIMIT + 1;

fs::path tree_root()
{
    const char* env = std::getenv("PLIMO_RG_BENCH_TREE");
    return env != nullptr && *env != '\0' ? fs::path(env) : fs::path("/tmp/plimo-rg-bench-tree");
}

/// 1,000 directories of 100 files of 30 lines; every line holds "alpha",
/// every tenth file one "needle" line.
void ensure_tree(const fs::path& root)
{
    if (fs::exists(root / ".complete"))
        return;
    std::printf("generating %d files under %s\n", files(), root.c_str());
    fs::remove_all(root);
    for (int i = 0, n = files(); i < n; ++i) {
        const fs::path dir = root / ("d" + std::to_string(i / FILES_PER_DIR));
        if (i % FILES_PER_DIR == 0)
            fs::create_directories(dir);
        std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"));
        for (int line = 0; line < LINES_PER_FILE; ++line) {
            out << "line " << line << " alpha beta gamma delta " << (i * 31 + line) % 977;
            if (i % 10 == 0 && line == 7)
                out << " needle";
            out << '\n';
        }
    }
    std::ofstream(root / ".complete") << "ok\n";
}

/// Bare rg: the same arguments, its whole output read from a pipe (not
/// sent to /dev/null, where rg stops at the first match).
std::size_t bare_rg(const std::vector<std::string>& args, const fs::path& cwd)
{
    common::SpawnOptions options;
    options.argv.push_back(vm::rg_binary());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    options.env.unset.emplace_back("RIPGREP_CONFIG_PATH");
    return common::run(options).out.size();
}

/// Peak resident memory since the last reset, in KiB.
long peak_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stol(line.substr(6));
    }
    return -1;
}

void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

const char* g_only = nullptr;

void compare(const char* name, const std::function<void()>& candidate, const std::function<void()>& baseline)
{
    if (g_only != nullptr && std::string_view(name).find(g_only) == std::string_view::npos)
        return;
    candidate();
    baseline();
    // Interleaved so that a slow moment on a shared machine hits both.
    std::vector<double> c;
    std::vector<double> b;
    for (int i = 0; i < RUNS; ++i) {
        c.push_back(bench_timing::median_seconds(candidate, 1));
        b.push_back(bench_timing::median_seconds(baseline, 1));
    }
    std::sort(c.begin(), c.end());
    std::sort(b.begin(), b.end());
    const double cm = c[c.size() / 2];
    const double bm = b[b.size() / 2];
    std::printf("%-34s engine %8.1f ms   bare rg %8.1f ms   ratio %.3f   (%s)\n", name, cm * 1e3, bm * 1e3,
                cm / bm, bench_timing::machine_load().c_str());
}

} // namespace

/// Runs `work` in a child process and returns how far its peak resident
/// memory rose above where it started, in KiB.
long peak_rise_kib(const std::function<void()>& work)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        reset_peak();
        const long before = peak_kib();
        work();
        const long rise = peak_kib() - before;
        (void)!::write(fds[1], &rise, sizeof rise);
        ::_exit(0);
    }
    ::close(fds[1]);
    long rise = -1;
    (void)!::read(fds[0], &rise, sizeof rise);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return rise;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        g_only = argv[1];
    const fs::path root = tree_root();
    ensure_tree(root);
    bench_timing::print_machine_load(" at start");

    auto grep = [&](const char* mode, const char* pattern) {
        boost::json::object args{{"pattern", pattern}, {"output_mode", mode}};
        return [args, &root] { (void)vm::rg_grep(args, root, root); };
    };
    const vm::SearchTarget target = vm::search_paths_and_globs(root, nullptr);

    // Memory of count mode over output of every line, against holding that
    // output; first, while the heap is fresh (later runs leave freed memory
    // behind that a child would reuse without its peak rising).
    if (g_only == nullptr || std::string_view("memory").find(g_only) != std::string_view::npos) {
        const long engine_peak = peak_rise_kib(
            [&] { (void)vm::rg_grep(boost::json::object{{"pattern", "alpha"}, {"output_mode", "count"}}, root, root); });
        const long bare_peak = peak_rise_kib([&] { (void)bare_rg(vm::rg_count_args("alpha", target), root); });
        std::printf("count 'alpha' peak memory: engine +%ld KiB, reading the whole output +%ld KiB\n", engine_peak,
                    bare_peak);
    }

    compare("files_with_matches 'needle'", grep("files_with_matches", "needle"),
            [&] { (void)bare_rg(vm::rg_files_with_matches_args("needle", target), root); });
    compare("count 'needle' vs rg --count", grep("count", "needle"),
            [&] { (void)bare_rg(vm::rg_count_args("needle", target), root); });
    compare("content 'needle'", grep("content", "needle"), [&] {
        (void)bare_rg(vm::rg_search_lines_args("needle", target, {.max_count = CONTENT_CAP}), root);
    });
    compare("count 'alpha' (every line) vs -c", grep("count", "alpha"),
            [&] { (void)bare_rg(vm::rg_count_args("alpha", target), root); });
    compare("2nd: count 'alpha' vs rg lines", grep("count", "alpha"),
            [&] { (void)bare_rg(vm::rg_search_lines_args("alpha", target, {}), root); });

    boost::json::object glob_args{{"pattern", "*.txt"}};
    vm::SearchTarget glob_target = target;
    glob_target.globs.emplace_back("**/*.txt");
    compare("glob '*.txt' vs rg --files", [&] { (void)vm::rg_glob(glob_args, root, root); },
            [&] { (void)bare_rg(vm::rg_glob_files_args(glob_target), root); });

    return 0;
}
