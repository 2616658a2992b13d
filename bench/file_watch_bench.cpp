// The workspace file watch on a generated tree of 20,000 directories, half
// of them inside nested node_modules folders:
//  - set-up: the watches the session sets up (the root's, one recursive
//    watch per top-level folder) against `find ROOT -type d` over the same
//    tree in the same run, with the kernel watches it holds;
//  - a burst of 10,000 file writes: the CPU time of the whole process while
//    the session watches (until its last notice), against the same burst
//    with nothing watching, and the event-loop thread's own CPU time.
// The tree lives in a temporary directory, removed at the end.
//
// Usage: vyn_file_watch_bench [directories] [changes]   (defaults 20000 10000)
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/file_watch.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;
using bench_timing::median_seconds;

constexpr int TOP_LEVEL = 20;

double process_cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

double thread_cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// TOP_LEVEL packages; each gets half its share of directories as source
// folders two levels deep and half inside node_modules, which holds
// packages with node_modules of their own.
long make_tree(const fs::path& root, long dirs)
{
    const long per_top = dirs / TOP_LEVEL;
    long made = 0;
    for (int t = 0; t < TOP_LEVEL; ++t) {
        const fs::path top = root / ("pkg" + std::to_string(t));
        fs::create_directories(top);
        ++made;
        for (long i = 0; made < (t + 1) * per_top && i < per_top / 2; ++i) {
            fs::create_directories(top / ("src" + std::to_string(i / 50)) / ("mod" + std::to_string(i)));
            made += i % 50 == 0 ? 2 : 1;
        }
        const fs::path nm = top / "node_modules";
        fs::create_directories(nm);
        ++made;
        for (long i = 0; made < (t + 1) * per_top; ++i) {
            const fs::path pkg = nm / ("dep" + std::to_string(i / 10));
            if (i % 10 == 0) {
                fs::create_directories(pkg / "node_modules");
                made += 2;
            } else {
                fs::create_directories(pkg / "node_modules" / ("inner" + std::to_string(i)));
                ++made;
            }
        }
    }
    return made;
}

void write_burst(const fs::path& root, long changes, const std::string& tag)
{
    for (long i = 0; i < changes; ++i) {
        const fs::path dir = root / ("pkg" + std::to_string(i % TOP_LEVEL)) / "src0" / "mod0";
        std::ofstream(dir / (tag + std::to_string(i) + ".txt")) << i;
    }
}

} // namespace

int main(int argc, char** argv)
{
    const long dirs = argc > 1 ? std::atol(argv[1]) : 20000;
    const long changes = argc > 2 ? std::atol(argv[2]) : 10000;
    std::string pattern = (fs::temp_directory_path() / "plimo-watch-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = fs::canonical(pattern);
    const long made = make_tree(root, dirs);

    common::EventLoop loop;
    loop.start();
    common::WorkerPool pool(2);

    // --- Set-up ------------------------------------------------------------------------
    std::size_t watches = 0;
    auto skip = [](std::string_view name) {
        return std::find(std::begin(ctl::FS_WATCH_IGNORE_DIRS), std::end(ctl::FS_WATCH_IGNORE_DIRS), name) !=
               std::end(ctl::FS_WATCH_IGNORE_DIRS);
    };
    const double setup = median_seconds(
        [&] {
            ctl::FileWatchOptions o;
            o.skip_dir = skip;
            auto watch = common::run_blocking_on_loop(loop, [&] { return std::make_unique<ctl::FileWatch>(loop.executor(), o); });
            watch->add(root, ctl::Recursive::No);
            for (const auto& entry : fs::directory_iterator(root)) {
                if (entry.is_directory() && !skip(entry.path().filename().string()))
                    watch->add(entry.path(), ctl::Recursive::Yes);
            }
            watches = watch->watch_count();
            common::run_blocking_on_loop(loop, [&] { watch.reset(); });
        },
        3);
    const double find = median_seconds([&] { bench_baseline::run_discarding_output({"find", root.string(), "-type", "d"}); }, 3);
    std::printf("file watch set-up over %ld directories (%d top-level, node_modules nested)\n", made, TOP_LEVEL);
    std::printf("  %-40s %9.2f ms   find -type d %9.2f ms   ratio %6.2f\n", "set-up", setup * 1e3, find * 1e3,
                setup / find);
    std::printf("  %-40s %9zu of %ld directories\n", "inotify watches used", watches, made);

    // --- Burst ---------------------------------------------------------------------------
    const double bare0 = process_cpu_seconds();
    write_burst(root, changes, "bare");
    const double bare_cpu = process_cpu_seconds() - bare0;

    ctl::ChatControllerOptions o;
    o.root = root;
    o.executor = loop.executor();
    o.pool = &pool;
    auto session = ctl::ChatController::create(std::move(o));
    std::set<std::string> seen;
    auto sink = std::make_shared<const ctl::EmitFn>([&seen](const json::object& msg) -> boost::asio::awaitable<void> {
        for (const auto& p : msg.at("paths").as_array())
            seen.emplace(p.as_string());
        co_return;
    });
    session->add_emitter(sink);
    common::run_blocking_on_loop(loop, [&] { session->start_fs_watcher(); });
    // Wait for the watches: a probe file at the root comes through.
    for (int i = 0; i < 3000; ++i) {
        std::ofstream(root / "probe.txt") << i;
        if (common::run_blocking_on_loop(loop, [&] { return seen.contains("probe.txt"); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string last = "pkg" + std::to_string((changes - 1) % TOP_LEVEL) + "/src0/mod0/watched" +
                             std::to_string(changes - 1) + ".txt";
    const double loop_cpu0 = common::run_blocking_on_loop(loop, [] { return thread_cpu_seconds(); });
    const double watched0 = process_cpu_seconds();
    write_burst(root, changes, "watched");
    for (int i = 0; i < 6000; ++i) {
        if (common::run_blocking_on_loop(loop, [&] { return seen.contains(last); }))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double watched_cpu = process_cpu_seconds() - watched0;
    const double loop_cpu = common::run_blocking_on_loop(loop, [] { return thread_cpu_seconds(); }) - loop_cpu0;
    std::size_t reported = common::run_blocking_on_loop(loop, [&] { return seen.size(); });
    common::run_blocking_on_loop(loop, [&] { return session->stop_background(); });

    std::printf("burst of %ld file writes\n", changes);
    std::printf("  %-40s %9.2f ms\n", "process CPU, nothing watching", bare_cpu * 1e3);
    std::printf("  %-40s %9.2f ms   ratio %6.2f\n", "process CPU, session watching", watched_cpu * 1e3,
                watched_cpu / bare_cpu);
    std::printf("  %-40s %9.2f ms   ratio %6.2f\n", "event-loop thread CPU (the watcher)", loop_cpu * 1e3,
                loop_cpu / bare_cpu);
    std::printf("  %-40s %9zu\n", "paths reported", reported);

    session.reset();
    pool.join();
    loop.stop();
    loop.join();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
