// Chat store on a very large transcript, each figure against a baseline
// measured in the same run:
//   tail window (newest turns)   vs  `tail -c` of the same byte count
//   byte-range page              vs  reading those bytes raw
//   user-row index scan          vs  reading the whole file raw
//   full load                    vs  `cat` of the file (its bytes read, the
//                                    least any reader pays); 2nd: a plain
//                                    boost::json::parse of every line
//   cached load (file unchanged) vs  the first load of the same file
//   peak RSS of a full load      vs  the file size
//
// Usage: vyn_chat_store_bench [size in MB]   (or PLIMO_BENCH_MB; default 500)
// The transcript lives in a temporary directory that is removed at the end.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "baseline_command.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
using bench_transcript::write_transcript;

using bench_timing::median_seconds;

long peak_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

long current_rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void reset_peak_rss()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// `tail -c <bytes> <path>` with its output thrown away, started directly.
void run_tail_c(std::int64_t bytes, const fs::path& path)
{
    bench_baseline::run_discarding_output({"tail", "-c", std::to_string(bytes), path.string()});
}

void print(const char* what, double ours, double base, const char* base_name)
{
    std::printf("%-34s %9.1f ms   %-22s %9.1f ms   ratio %.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    std::int64_t mb = 500;
    if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        mb = std::atoll(env);
    if (argc > 1)
        mb = std::atoll(argv[1]);
    std::string pattern = (fs::temp_directory_path() / "plimo-chat-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int rc = 0;
    try {
        auto store = std::make_shared<ctl::LocalMetaStore>(dir / "ws");
        const fs::path big = dir / "ws/.plimo/meta/chats/big.jsonl";
        const std::int64_t size = write_transcript(big, mb * 1000 * 1000);
        std::printf("transcript: %.1f MB\n", static_cast<double>(size) / 1e6);
        bench_timing::print_machine_load(" at start");

        // Tail window: the chat session paints large chats from 4 MiB.
        const std::int64_t window = 4 * 1048576;
        ctl::TailWindow tail;
        double t_tail = median_seconds([&] { tail = ctl::load_transcript_tail("big", store, {.max_bytes = window}); }, 5);
        double t_tail_c = median_seconds([&] { run_tail_c(window, big); }, 5);
        print("tail window (4 MiB)", t_tail, t_tail_c, "tail -c 4 MiB");
        // The same bytes as a page: the parse without the window's heap release.
        const std::int64_t window_start = size - window;
        double t_same_range = median_seconds(
            [&] { (void)ctl::load_transcript_range("big", store, {.start_byte = window_start}); }, 5);
        std::printf("  the same 4 MiB as a byte-range page (no heap release): %.1f ms\n", t_same_range * 1e3);
        std::printf("  window rows %zu, first_user_start %lld\n", tail.rows.size(),
                    static_cast<long long>(tail.first_user_start));

        // User-row index, then one Load-Older page of about 2 MiB.
        std::vector<std::int64_t> index;
        double t_scan = median_seconds([&] { index = ctl::scan_transcript_user_offsets("big", store); }, 1);
        double t_raw_read = median_seconds(
            [&] {
                std::ifstream in(big, std::ios::binary);
                std::vector<char> buf(1 << 20);
                while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
                }
            },
            1);
        print("user-row index scan", t_scan, t_raw_read, "raw read of file");
        std::size_t mid = index.size() / 2;
        std::size_t hi = mid;
        while (hi + 1 < index.size() && index[hi] - index[mid] < 2 * 1048576)
            ++hi;
        const std::int64_t a = index[mid];
        const std::int64_t b = index[hi];
        ctl::Rows page;
        double t_page = median_seconds([&] { page = ctl::load_transcript_range("big", store, {.start_byte = a, .end_byte = b}); }, 5);
        double t_page_raw = median_seconds(
            [&] {
                std::ifstream in(big, std::ios::binary);
                in.seekg(a);
                std::string bytes(static_cast<std::size_t>(b - a), '\0');
                in.read(bytes.data(), b - a);
            },
            5);
        print("byte-range page", t_page, t_page_raw, "raw read of range");
        double t_page_parse = median_seconds(
            [&] {
                std::ifstream in(big, std::ios::binary);
                in.seekg(a);
                std::string line;
                std::int64_t at = a;
                while (at < b && std::getline(in, line)) {
                    at += static_cast<std::int64_t>(line.size()) + 1;
                    (void)bj::parse(line);
                }
            },
            5);
        print("byte-range page", t_page, t_page_parse, "boost::json of range");
        std::printf("  page %.2f MiB, %zu rows\n", static_cast<double>(b - a) / 1048576.0, page.size());

        // Full load: peak memory of a first load, then the load, `cat` of the
        // file and a plain parse of every line taking turns, three rounds.
        long rss_before = current_rss_kib();
        reset_peak_rss();
        ctl::Rows rows;
        (void)median_seconds([&] { rows = ctl::load_transcript("big", store); }, 1);
        long peak = peak_rss_kib();
        std::size_t nrows = rows.size();
        rows = {};
        ctl::release_heap();
        const std::vector<double> full = bench_timing::interleaved_median_seconds(
            {[&] {
                 ctl::Rows loaded = ctl::load_transcript("big", store);
                 if (loaded.size() != nrows)
                     std::printf("  (a load gave %zu rows, the first %zu)\n", loaded.size(), nrows);
                 loaded = {};
                 ctl::release_heap();
             },
             [&] { bench_baseline::run_discarding_output({"cat", big.string()}); },
             [&] {
                 std::ifstream in(big, std::ios::binary);
                 std::string line;
                 std::size_t n = 0;
                 while (std::getline(in, line))
                     n += bj::parse(line).is_object();
                 if (n != nrows)
                     std::printf("  (raw parse saw %zu objects, load %zu rows)\n", n, nrows);
             }},
            3);
        print("full load (not cached: > 16 MiB)", full[0], full[1], "cat of the file");
        print("  2nd: against a plain parse", full[0], full[2], "boost::json per line");
        std::printf("  rows %zu; peak RSS during load %.0f MB above %.0f MB before = %.2f x file size\n", nrows,
                    static_cast<double>(peak - rss_before) / 1024.0, static_cast<double>(rss_before) / 1024.0,
                    static_cast<double>(peak - rss_before) * 1024.0 / static_cast<double>(size));

        // Cached load: a 15 MB transcript (larger ones are never cached).
        const fs::path small = dir / "ws/.plimo/meta/chats/small.jsonl";
        write_transcript(small, 15 * 1000 * 1000);
        double t_first = median_seconds([&] { (void)ctl::load_transcript("small", store); }, 1);
        double t_cached = median_seconds([&] { (void)ctl::load_transcript("small", store); }, 5);
        print("cached load, 15 MB unchanged", t_cached, t_first, "first load (parse)");
        bench_timing::print_machine_load(" at end");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat store bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
