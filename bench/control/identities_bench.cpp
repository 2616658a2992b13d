// The identities record of one long chat's transcript, in memory, as a
// chat that keeps running grows it: each "run" appends a user row and a
// run's rows (four "id"/"run_id" values in all) and then asks the record
// about the lines before the new end, as an upsert does. It prints, at run
// 1,000 and every few thousand runs:
//  - the heap the record takes (mallinfo2: in use, arena and mapped) and its
//    bytes per value, against the 8 bytes of a bare 64-bit digest per value;
//  - the heap against run 1,000's;
//  - the median time of a look at a value the record holds (the newest
//    run's, one of a run long ago) and at one it does not, against the
//    look at the newest run's value at run 1,000;
//  - the time of the runs since the last line (appends and looks).
//
// Usage: vyn_identities_bench [runs (20000)]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace ids = quorv_ai_agent_vyn::control::transcript_identities;

/// The heap in use: the arena's and the blocks mapped on their own (a
/// table past the allocator's threshold is one).
long heap_bytes()
{
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

std::string run_text(int n)
{
    const std::string id = std::to_string(n);
    return "{\"id\":\"u-" + id + "\",\"kind\":\"user\",\"seq\":" + std::to_string(2 * n) +
           ",\"text\":\"a question of some words\",\"ts\":\"2026-03-02T10:00:00+00:00\"}\n"
           "{\"id\":\"bubble-" + id + "\",\"kind\":\"bubble\",\"run_id\":\"run-" + id + "\",\"seq\":" +
           std::to_string(2 * n + 1) +
           ",\"bubble\":{\"content\":\"an answer of a few more words than the question\",\"toolCalls\":[{\"id\":\"call-" +
           id + "\",\"name\":\"read\"}],\"isDone\":true}}\n";
}

/// Median seconds of one look at `value` before `end`.
double look_seconds(int fd, std::int64_t end, const std::string& value)
{
    return bench_timing::median_seconds(
        [&] {
            for (int i = 0; i < 1000; ++i)
                (void)ids::look_before(fd, end, {value});
        },
        7) / 1000;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 20000;
    std::string pattern = (fs::temp_directory_path() / "plimo-identities-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    const fs::path file = dir / "chat.jsonl";
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0) {
        std::perror("open");
        return 1;
    }
    bench_timing::print_machine_load();
    ids::forget_all();
    const long heap_before = heap_bytes();
    long heap_at_1000 = 0;
    double newest_at_1000 = 0;
    std::int64_t size = 0;
    auto t0 = std::chrono::steady_clock::now();
    int since = 0;
    for (int n = 1; n <= runs; ++n) {
        const std::string text = run_text(n);
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            std::perror("write");
            return 1;
        }
        size += static_cast<std::int64_t>(text.size());
        (void)ids::look_before(fd, size, {"run-" + std::to_string(n)});
        ++since;
        if (n == 1000 || n % 5000 == 0 || n == runs) {
            const double runs_s = bench_timing::seconds_since(t0);
            const long heap = heap_bytes() - heap_before;
            const std::size_t values = ids::values_held();
            const double newest = look_seconds(fd, size, "run-" + std::to_string(n));
            const double old = look_seconds(fd, size, "call-" + std::to_string(std::max(1, n / 10)));
            const double absent = look_seconds(fd, size, "run-absent");
            if (n == 1000) {
                heap_at_1000 = heap;
                newest_at_1000 = newest;
            }
            std::printf("run %6d: %7zu values, heap %8ld B, %5.2f B/value (bare digest 8.00: ratio %.2f), "
                        "heap against run 1,000 %.3f\n",
                        n, values, heap, static_cast<double>(heap) / static_cast<double>(values),
                        static_cast<double>(heap) / static_cast<double>(values) / 8.0,
                        static_cast<double>(heap) / static_cast<double>(heap_at_1000));
            std::printf("            look: newest %.2f us, long ago %.2f us, absent %.2f us (newest at run 1,000 "
                        "%.2f us: ratios %.2f %.2f %.2f); %d runs in %.1f ms (%.1f us each)\n",
                        newest * 1e6, old * 1e6, absent * 1e6, newest_at_1000 * 1e6, newest / newest_at_1000,
                        old / newest_at_1000, absent / newest_at_1000, since, runs_s * 1e3, runs_s * 1e6 / since);
            std::fflush(stdout);
            since = 0;
            t0 = std::chrono::steady_clock::now();
        }
    }
    ::close(fd);
    ids::forget_all();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
