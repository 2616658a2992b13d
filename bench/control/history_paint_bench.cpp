// The first paint of a giant chat through the chat session, against a
// baseline measured in the same run:
//   first paint (hydrate, a fresh session each run)  vs  `tail -c` of the window's bytes
//   (no scan record: the cold case), then the first paint after a restart
//   with the chat's scan record kept, as it is and with 1 MB appended since
// and, to show where the paint's time goes, its parts on their own:
//   the on-open format probe, the tail window, the one pass that answers the
//   probe and indexes the user turns (on one thread, over the worker pool,
//   and through the line reader the other stores use), each against the
//   raw read of the same bytes in large blocks on one thread and over the pool
//   (and the pass from a kept record)
//   peak RSS of the paint                             vs  the file size
//
// Usage: vyn_history_paint_bench [size in MB]   (or PLIMO_BENCH_MB; default 500)
//        vyn_history_paint_bench --first-open [rounds] [MB ...]   (default 5 rounds; 50 100 500)
// --first-open: a chat's first open without a scan record (a fresh record
// folder each paint) at each size, its file's pages dropped from the page
// cache (posix_fadvise DONTNEED) before each cold paint and each cold
// baseline, against `tail -c` of the window, the two taking turns; the
// record the paint leaves to be built after it is built untimed between.
// With PLIMO_BENCH_PROFILE=N it only paints N times without a record (N
// fresh sessions, nothing else measured), for a profiler to watch;
// PLIMO_BENCH_PROFILE_TAIL=N reads the tail window alone N times, and
// PLIMO_BENCH_PROFILE_RESTART=N paints N times from a kept scan record.
// The transcript lives in a temporary directory that is removed at the end.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/web/http/server.hpp"
#include "quorv_ai_agent_vyn/common/async/pool_share.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace quorv_ai_agent_vyn::control {

// Gives the benchmark a session bound to a chat without a router.
struct ChatControllerHydratePeer {
    ChatController& c;
    StateSlot state() { return {c}; }
    boost::asio::awaitable<std::optional<Rows>> fast_tail(std::string tid, bool probe_format)
    {
        return c.history().fast_tail_local_history(std::move(tid), probe_format);
    }
    // The pass a first paint without a record leaves for after it.
    boost::asio::awaitable<void> index_settled() { return c.history().older_index_settled(); }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace fs = std::filesystem;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
using bench_timing::median_seconds;

long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

void print(const char* what, double ours, double base, const char* base_name)
{
    std::printf("%-34s %9.1f ms   %-22s %9.1f ms   ratio %.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

void print_part(const char* what, double seconds)
{
    std::printf("  %-44s %9.1f ms\n", what, seconds * 1e3);
}

void print_part(const char* what, double seconds, double base, const char* base_name)
{
    std::printf("  %-44s %9.1f ms   %-26s %7.1f ms   ratio %.2f\n", what, seconds * 1e3, base_name, base * 1e3,
                seconds / base);
}

/// Reads [from, to) of the file in 1 MiB blocks and throws the bytes away:
/// what any pass over the file costs at least.
void read_raw(const fs::path& path, std::int64_t from, std::int64_t to)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1048576);
    for (std::int64_t at = from; at < to;) {
        const ssize_t n = ::pread(fd, buf.data(), std::min<std::int64_t>(buf.size(), to - at), at);
        if (n <= 0)
            break;
        at += n;
    }
    ::close(fd);
}

/// Drops the file's pages from the page cache (written out first).
void drop_pages(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path.string());
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

double median_of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

/// The raw read split into `parts` ranges read side by side on the pool.
void read_raw_parts(const fs::path& path, std::int64_t size, std::int64_t parts, common::WorkerPool& pool)
{
    std::vector<std::function<void()>> jobs;
    for (std::int64_t i = 0; i < parts; ++i)
        jobs.emplace_back([&path, size, parts, i] { read_raw(path, size * i / parts, size * (i + 1) / parts); });
    common::run_jobs_beside(&pool, std::move(jobs));
}

} // namespace

int main(int argc, char** argv)
{
    // The allocator as `vyn-backend serve` sets it before its threads start
    // (two arenas, free heap tails over 1 MiB given back): the paint's
    // worker threads then share heaps the way they do in the backend,
    // instead of each growing a fresh arena on its first paint.
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_TRIM_THRESHOLD, 1048576);
    const bool first_open = argc > 1 && std::string_view(argv[1]) == "--first-open";
    std::int64_t mb = 500;
    if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        mb = std::atoll(env);
    if (argc > 1 && !first_open)
        mb = std::atoll(argv[1]);
    int rounds = 5;
    std::vector<std::int64_t> sizes_mb = {50, 100, 500};
    if (first_open) {
        if (argc > 2)
            rounds = std::max(std::atoi(argv[2]), 1);
        if (argc > 3) {
            sizes_mb.clear();
            for (int i = 3; i < argc; ++i)
                sizes_mb.push_back(std::atoll(argv[i]));
        }
        mb = sizes_mb.front();
    }
    std::string pattern = (fs::temp_directory_path() / "plimo-paint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path root = dir / "ws";
    int rc = 0;
    try {
        const fs::path big = root / ".plimo/meta/chats/big.jsonl";
        const std::int64_t size = bench_transcript::write_transcript(big, mb * 1000 * 1000);
        std::printf("transcript: %.1f MB\n", static_cast<double>(size) / 1e6);
        const std::int64_t window = 4194304;

        common::ScaledClock clock{1.0};
        common::EventLoop loop;
        // The pool as the backend sizes it.
        common::WorkerPool pool{quorv_ai_agent_vyn::web::HttpServerOptions{}.worker_threads};
        std::printf("worker pool: %zu threads\n", pool.size());
        loop.start();
        auto store = std::make_shared<ctl::LocalMetaStore>(root);

        // A fresh session per paint: the format probe runs once per chat and
        // session, so every paint here is a first one. The pass a paint
        // without a record leaves for after it runs untimed before the next.
        std::size_t painted = 0;
        std::optional<fs::path> records;  // the scan record folder; none: the cold case
        double last_paint_s = 0.0;
        auto paint = [&] {
            ctl::ChatControllerOptions o;
            o.root = root;
            o.meta_store = store;
            o.executor = loop.executor();
            o.pool = &pool;
            o.clock = &clock;
            o.scan_record_dir = records;
            auto session = ctl::ChatController::create(std::move(o));
            auto state = std::make_shared<ctl::BootstrapState>();
            state->task_id = "big";
            ctl::ChatControllerHydratePeer{*session}.state() = state;
            const auto t0 = std::chrono::steady_clock::now();
            ctl::Rows rows = common::run_blocking_on_loop(loop, [&] { return session->hydrate("big"); });
            last_paint_s = bench_timing::seconds_since(t0);
            painted = rows.size();
            common::run_blocking_on_loop(loop, [&]() -> boost::asio::awaitable<void> {
                co_await ctl::ChatControllerHydratePeer{*session}.index_settled();
                co_await session->stop_background();
            });
        };
        // The median of the paints' own times (the pass after each untimed).
        const auto median_paint = [&](int runs) {
            std::vector<double> times;
            for (int i = 0; i < runs; ++i) {
                paint();
                times.push_back(last_paint_s);
            }
            return median_of(times);
        };
        const auto tail_c = [&](const fs::path& file) {
            bench_baseline::run_discarding_output({"tail", "-c", std::to_string(window), file.string()});
        };

        if (first_open) {
            std::printf("first open without a scan record: %d rounds a size, paint and `tail -c %lld` taking turns\n",
                        rounds, static_cast<long long>(window));
            bench_timing::print_machine_load(" at the start");
            for (std::size_t k = 0; k < sizes_mb.size(); ++k) {
                if (k > 0) {
                    fs::remove(big);
                    (void)bench_transcript::write_transcript(big, sizes_mb[k] * 1000 * 1000);
                }
                const double file_mb = static_cast<double>(fs::file_size(big)) / 1e6;
                std::vector<double> warm, warm_tail, cold, cold_tail, warm_pass, cold_pass;
                // The pass a paint without a record waited for before it
                // was left for after the paint: a second figure.
                const std::optional<ctl::StatPair> big_stat = store->stat("meta/chats/big.jsonl");
                const auto pass = [&] {
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)ctl::scan_transcript("big", store, {.stat = big_stat, .users = true, .pool = &pool});
                    return bench_timing::seconds_since(t0);
                };
                int folder = 0;
                const auto fresh_records = [&] {
                    records = dir / "cache" / ("scans-" + std::to_string(k) + "-" + std::to_string(folder++));
                };
                fresh_records();
                paint();  // warms the page cache
                tail_c(big);
                for (int r = 0; r < rounds; ++r) {
                    fresh_records();
                    paint();
                    warm.push_back(last_paint_s);
                    auto t0 = std::chrono::steady_clock::now();
                    tail_c(big);
                    warm_tail.push_back(bench_timing::seconds_since(t0));
                    fresh_records();
                    drop_pages(big);
                    paint();
                    cold.push_back(last_paint_s);
                    drop_pages(big);
                    t0 = std::chrono::steady_clock::now();
                    tail_c(big);
                    cold_tail.push_back(bench_timing::seconds_since(t0));
                    warm_pass.push_back(pass());
                    drop_pages(big);
                    cold_pass.push_back(pass());
                }
                char label[96];
                std::snprintf(label, sizeof label, "%.0f MB warm, no record", file_mb);
                print(label, median_of(warm), median_of(warm_tail), "tail -c 4 MiB");
                std::snprintf(label, sizeof label, "%.0f MB cold, no record", file_mb);
                print(label, median_of(cold), median_of(cold_tail), "tail -c 4 MiB (cold)");
                std::printf("  2nd: the whole-file pass the paint no longer waits for: warm %.1f ms (%.2f x tail -c), "
                            "cold %.1f ms (%.2f x tail -c cold)\n",
                            median_of(warm_pass) * 1e3, median_of(warm_pass) / median_of(warm_tail),
                            median_of(cold_pass) * 1e3, median_of(cold_pass) / median_of(cold_tail));
                std::printf("  rows painted %zu; warm %.1f-%.1f ms, cold %.1f-%.1f ms\n", painted,
                            *std::min_element(warm.begin(), warm.end()) * 1e3,
                            *std::max_element(warm.begin(), warm.end()) * 1e3,
                            *std::min_element(cold.begin(), cold.end()) * 1e3,
                            *std::max_element(cold.begin(), cold.end()) * 1e3);
                std::fflush(stdout);
            }
            bench_timing::print_machine_load(" at the end");
            loop.stop();
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            return 0;
        }

        // A profiling run: one measure only, N times, for a profiler to
        // watch; `prepare` runs once before, untimed.
        const auto profile_only = [&](const char* var, const char* what, const std::function<void()>& fn,
                                      const std::function<void()>& prepare = {}) {
            const char* env = std::getenv(var);
            if (env == nullptr)
                return false;
            const int runs = std::max(std::atoi(env), 1);
            if (prepare)
                prepare();
            std::printf("profile: %d %s, median %.2f ms\n", runs, what, median_seconds(fn, runs) * 1e3);
            return true;
        };
        const auto tail_window = [&] {
            (void)ctl::load_transcript_tail("big", store, {.max_bytes = window, .pool = &pool});
        };
        const auto keep_record = [&] {
            records = dir / "cache" / "transcript-scans";
            paint();
        };
        if (profile_only("PLIMO_BENCH_PROFILE_TAIL", "tail windows", tail_window)
            || profile_only("PLIMO_BENCH_PROFILE_RESTART", "paints from a kept record", paint, keep_record)
            || profile_only("PLIMO_BENCH_PROFILE", "paints without a record", paint)) {
            loop.stop();
            std::error_code ignored;
            fs::remove_all(dir, ignored);
            return 0;
        }

        const long rss_before = status_kib("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
        paint();  // warms the page cache as the baseline's first run does
        const long peak = status_kib("VmHWM");
        double t_paint = median_paint(5);
        double t_tail_c = median_seconds(
            [&] { bench_baseline::run_discarding_output({"tail", "-c", std::to_string(window), big.string()}); }, 5);
        print("first paint (fresh session)", t_paint, t_tail_c, "tail -c 4 MiB");
        std::printf("  rows painted %zu; peak RSS %.1f MB above %.1f MB before = %.3f x file size\n", painted,
                    static_cast<double>(peak - rss_before) / 1024.0, static_cast<double>(rss_before) / 1024.0,
                    static_cast<double>(peak - rss_before) * 1024.0 / static_cast<double>(size));
        double t_cat = median_seconds([&] { bench_baseline::run_discarding_output({"cat", big.string()}); }, 3);
        print("first paint (fresh session)", t_paint, t_cat, "cat of the whole file");

        // A restart: the first paint of a session keeps the chat's scan
        // record, the next one (a fresh session, as after a restart) reads
        // only the record's checked bytes and what was appended since.
        records = dir / "cache" / "transcript-scans";
        paint();
        const double t_restart = median_paint(9);
        const double t_tail_restart = median_seconds(
            [&] { bench_baseline::run_discarding_output({"tail", "-c", std::to_string(window), big.string()}); }, 9);
        print("first paint after a restart", t_restart, t_tail_restart, "tail -c 4 MiB");
        {
            // 1 MB of turns, less than what moves the record: every paint
            // below reads the same appended megabyte.
            const fs::path extra = dir / "extra.jsonl";
            const std::int64_t appended = bench_transcript::write_transcript(extra, 960 * 1000);
            if (appended >= 1048576)
                throw std::runtime_error("the appended turns outgrew the record's minimum");
            {
                std::ofstream out(big, std::ios::binary | std::ios::app);
                out << std::ifstream(extra, std::ios::binary).rdbuf();
            }
            const double t_appended = median_paint(9);
            const double t_tail_appended = median_seconds(
                [&] { bench_baseline::run_discarding_output({"tail", "-c", std::to_string(window), big.string()}); }, 9);
            char label[64];
            std::snprintf(label, sizeof label, "  ... record + %.1f MB appended", static_cast<double>(appended) / 1e6);
            print(label, t_appended, t_tail_appended, "tail -c 4 MiB");
            // The appended bytes shift the file's tail: back to the size the
            // figures below were taken with.
            fs::resize_file(big, static_cast<std::uintmax_t>(size));
        }
        records.reset();

        std::printf("parts of the paint:\n");
        const double t_raw = median_seconds([&] { read_raw(big, 0, size); }, 3);
        // As many parts as the pass cuts a file of this size into.
        const std::int64_t parts = std::clamp<std::int64_t>(size / 33554432, 1, 8);
        const double t_raw_pool = median_seconds([&] { read_raw_parts(big, size, parts, pool); }, 3);
        print_part("raw read, 1 MiB blocks, 1 thread", t_raw);
        std::printf("  (the pass and the raw read over the pool cut the file into %lld parts)\n",
                    static_cast<long long>(parts));
        print_part("raw read, parts over the pool", t_raw_pool);
        print_part("on-open format probe alone (1 thread)",
                   median_seconds([&] { (void)ctl::migrate_local_chat_v2("big", store); }, 3), t_raw, "raw read 1 thread");
        const std::optional<ctl::StatPair> stat = store->stat("meta/chats/big.jsonl");
        print_part("one pass: probe + user index, 1 thread", median_seconds([&] {
            (void)ctl::scan_transcript("big", store, {.stat = stat, .users = true, .pool = nullptr});
        }, 3), t_raw, "raw read 1 thread");
        print_part("one pass: probe + user index, pool", median_seconds([&] {
            (void)ctl::scan_transcript("big", store, {.stat = stat, .users = true, .pool = &pool});
        }, 3), t_raw_pool, "raw read in parts");
        {
            const ctl::ScanOptions kept{.stat = stat, .users = true, .pool = &pool,
                                        .record_dir = dir / "cache" / "transcript-scans"};
            (void)ctl::scan_transcript("big", store, kept);
            print_part("one pass from its kept record", median_seconds([&] {
                (void)ctl::scan_transcript("big", store, kept);
            }, 5), t_raw_pool, "raw read in parts");
        }
        {
            // A store that wraps the local one reads through its line reader,
            // as the pass did before it read blocks.
            auto lines = std::make_shared<control_test::RecordingStore>(store);
            print_part("same pass through the line reader", median_seconds([&] {
                (void)ctl::scan_transcript("big", lines, {.stat = stat, .users = true, .pool = nullptr});
            }, 3), t_raw, "raw read 1 thread");
        }
        print_part("tail window (4 MiB)",
                   median_seconds([&] { (void)ctl::load_transcript_tail("big", store, {.max_bytes = window}); }, 5));
        {
            ctl::ChatControllerOptions o;
            o.root = root;
            o.meta_store = store;
            o.executor = loop.executor();
            o.pool = &pool;
            o.clock = &clock;
            auto session = ctl::ChatController::create(std::move(o));
            auto state = std::make_shared<ctl::BootstrapState>();
            state->task_id = "big";
            ctl::ChatControllerHydratePeer peer{*session};
            peer.state() = state;
            // With the pass the paint leaves for after it: all of its work.
            print_part("fast tail paint with the probe, and the pass", median_seconds([&] {
                (void)common::run_blocking_on_loop(loop, [&] { return peer.fast_tail("big", true); });
                common::run_blocking_on_loop(loop, [&] { return peer.index_settled(); });
            }, 3), t_tail_c, "tail -c 4 MiB");
            print_part("fast tail paint, no probe (a repaint), and the pass", median_seconds([&] {
                (void)common::run_blocking_on_loop(loop, [&] { return peer.fast_tail("big", false); });
                common::run_blocking_on_loop(loop, [&] { return peer.index_settled(); });
            }, 3), t_tail_c, "tail -c 4 MiB");
        }
        print_part("torn-tail probe", median_seconds([&] { (void)ctl::transcript_tail_torn("big", store); }, 5));
        loop.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "history paint bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
