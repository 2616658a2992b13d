// The gap resync's merge of about 1 MB of imported rows into chats of 100
// and 500 MB, each figure beside its baseline from the same run:
//  - imported rows that all come after the stored ones, and an import that
//    also brings the last run again (a splice of the file's end), against
//    the store appending the same rows to the same file, one round of each
//    in turn (medians);
//  - the first resync of the chat in the process, which reads the lines
//    before the tail once for their identities (and keeps their record);
//  - the first resync in a later process, which reads that record and only
//    the lines appended since;
//  - the whole-file merge and rewrite it replaces against `cp` of the file.
//
// Usage: vyn_resync_bench [sizes in MB ...]   (default 100 500)
// With PLIMO_BENCH_PROFILE_FIRST=N it only runs N first resyncs of each
// chat (the identities in memory and on disk dropped before each, the
// median printed), and
// with PLIMO_BENCH_PROFILE_LATER=N only N first resyncs of a later process
// after the chat's first one (the identities in memory dropped before each,
// the record on disk kept, the median printed), and
// with PLIMO_BENCH_PROFILE_ROUNDS=N only N untimed rounds of the imports
// after the first, for a profiler. The resyncs share a worker pool as the
// chat session's do; PLIMO_BENCH_POOL=0 runs them without one.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/store/transcript_identities.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

constexpr std::int64_t TAIL_BYTES = 2 * 1024 * 1024;  // the resync's window
constexpr int TURNS_PER_IMPORT = 10;                  // of about 100 KB each

void run_cmd(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
        ::waitpid(pid, nullptr, 0);
}

/// About 1 MB of new turns numbered from `first`, as the router sends them.
ctl::Rows imported_turns(std::mt19937& rng, int first, std::string_view tag)
{
    ctl::Rows rows;
    for (int n = first; n < first + TURNS_PER_IMPORT; ++n) {
        const std::string id = std::string(tag) + std::to_string(n);
        rows.push_back(ctl::make_row({{"id", "u-" + id}, {"kind", "user"}, {"seq", 2 * n},
                                      {"text", bench_transcript::words(rng, 200)}, {"ts", "2026-03-02T10:00:00+00:00"}}));
        rows.push_back(ctl::make_row(
            {{"id", "bubble-" + id}, {"kind", "bubble"}, {"run_id", "run-" + id}, {"seq", 2 * n + 1},
             {"ts", "2026-03-02T10:00:05+00:00"},
             {"bubble", bj::object{{"content", bench_transcript::words(rng, 100 * 1000)}, {"isDone", true}}}}));
    }
    return rows;
}

int profile_count(const char* name)
{
    const char* v = std::getenv(name);
    return v == nullptr ? 0 : std::atoi(v);
}

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-36s %10.3f ms   %-18s %10.3f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes = {100, 500};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i)
            sizes.push_back(std::atol(argv[i]));
    }
    std::string pattern = (fs::temp_directory_path() / "plimo-resync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int rc = 0;
    try {
        auto store = std::make_shared<ctl::LocalMetaStore>(dir / "ws");
        const char* pool_env = std::getenv("PLIMO_BENCH_POOL");
        // The backend's pool has four threads and a resync runs on one of
        // them: three are left to help it.
        quorv_ai_agent_vyn::common::WorkerPool workers(3);
        quorv_ai_agent_vyn::common::WorkerPool* pool =
            pool_env != nullptr && std::string_view(pool_env) == "0" ? nullptr : &workers;
        const fs::path kept = dir / "cache/transcript-ids";
        ctl::transcript_identities::keep_records_in(kept);
        std::mt19937 rng(5);
        for (long mb : sizes) {
            const std::string tid = "c" + std::to_string(mb);
            const fs::path file = dir / "ws/.plimo/meta/chats" / (tid + ".jsonl");
            // Turns of about 100 KB, numbered in order as the store keeps them.
            const int turns = static_cast<int>(mb * 10);
            const std::int64_t size = bench_transcript::write_transcript_turns(file, mb * 1000 * 1000, turns);
            int next = turns;
            std::size_t import_bytes = 0;
            for (const auto& row : imported_turns(rng, 0, "probe"))
                import_bytes += ctl::serialise_row(*row).size();
            std::printf("transcript %.1f MB, import %.2f MB\n", static_cast<double>(size) / 1e6,
                        static_cast<double>(import_bytes) / 1e6);

            // The first resync of a chat in a process reads the lines before
            // its tail once, to know their identities; the later ones read
            // only what was appended since. Profiled alone, each first resync
            // starts without the identities the one before kept.
            if (const int n = profile_count("PLIMO_BENCH_PROFILE_FIRST"); n > 0) {
                std::vector<double> times;
                for (int k = 0; k < n; ++k) {
                    ctl::transcript_identities::forget_all();
                    fs::remove_all(kept);
                    const ctl::Rows rows = imported_turns(rng, next, "f");
                    next += TURNS_PER_IMPORT;
                    const auto t0 = std::chrono::steady_clock::now();
                    (void)ctl::resync_transcript_in_tail(rows, TAIL_BYTES, tid, store, pool);
                    times.push_back(bench_timing::seconds_since(t0));
                }
                std::sort(times.begin(), times.end());
                std::printf("  %d first resyncs, median %.3f ms\n", n, times[times.size() / 2] * 1e3);
                fs::remove(file);
                continue;
            }
            double first_resync = 0;
            {
                const ctl::Rows first = imported_turns(rng, next, "f");
                next += TURNS_PER_IMPORT;
                const auto t0 = std::chrono::steady_clock::now();
                (void)ctl::resync_transcript_in_tail(first, TAIL_BYTES, tid, store, pool);
                first_resync = bench_timing::seconds_since(t0);
            }
            // A later process: nothing in memory, the record on disk.
            const int profile_later = profile_count("PLIMO_BENCH_PROFILE_LATER");
            std::vector<double> later;
            for (int k = 0; k < (profile_later > 0 ? profile_later : 5); ++k) {
                ctl::transcript_identities::forget_all();
                const ctl::Rows rows = imported_turns(rng, next, "l");
                next += TURNS_PER_IMPORT;
                const auto t0 = std::chrono::steady_clock::now();
                (void)ctl::resync_transcript_in_tail(rows, TAIL_BYTES, tid, store, pool);
                later.push_back(bench_timing::seconds_since(t0));
            }
            std::sort(later.begin(), later.end());
            if (profile_later > 0) {
                std::printf("  %d first resyncs of a later process, median %.3f ms\n", profile_later,
                            later[later.size() / 2] * 1e3);
                fs::remove(file);
                continue;
            }
            // Rounds of: an import after the stored rows, the same amount
            // appended by the store, an import that brings the last run
            // again. Each import is fresh rows numbered after the file's.
            const int profile_rounds = profile_count("PLIMO_BENCH_PROFILE_ROUNDS");
            const int rounds = profile_rounds > 0 ? profile_rounds : 9;
            std::vector<ctl::Rows> after_rows;
            std::vector<ctl::Rows> append_rows;
            std::vector<ctl::Rows> splice_rows;
            for (int r = 0; r < rounds; ++r) {
                after_rows.push_back(imported_turns(rng, next, "a"));
                next += TURNS_PER_IMPORT;
                append_rows.push_back(imported_turns(rng, next, "p"));
                next += TURNS_PER_IMPORT;
                ctl::Rows again = imported_turns(rng, next, "s");
                next += TURNS_PER_IMPORT;
                // The run the previous import ended with, richer.
                const int last = next - TURNS_PER_IMPORT - 1;
                again.insert(again.begin(), ctl::make_row({{"id", "bubble-p" + std::to_string(last)}, {"kind", "bubble"},
                                                           {"run_id", "run-p" + std::to_string(last)}, {"seq", 2 * last + 1},
                                                           {"bubble", bj::object{{"content", bench_transcript::words(rng, 120 * 1000)},
                                                                                 {"isDone", true}}}}));
                splice_rows.push_back(std::move(again));
            }
            if (profile_rounds > 0) {
                for (int k = 0; k < rounds; ++k) {
                    (void)ctl::resync_transcript_in_tail(after_rows[k], TAIL_BYTES, tid, store, pool);
                    for (const auto& row : append_rows[k])
                        (void)ctl::append_transcript_item(*row, tid, store);
                    (void)ctl::resync_transcript_in_tail(splice_rows[k], TAIL_BYTES, tid, store, pool);
                }
                std::printf("  %d rounds\n", rounds);
                fs::remove(file);
                continue;
            }
            int after_i = 0;
            int append_i = 0;
            int splice_i = 0;
            int roads_ok = 0;
            const std::vector<double> medians = bench_timing::interleaved_median_seconds(
                {[&] {
                     roads_ok += ctl::resync_transcript_in_tail(after_rows[after_i++], TAIL_BYTES, tid, store, pool) ==
                                 ctl::ResyncWrite::Appended;
                 },
                 [&] {
                     for (const auto& row : append_rows[append_i++])
                         (void)ctl::append_transcript_item(*row, tid, store);
                 },
                 [&] {
                     roads_ok += ctl::resync_transcript_in_tail(splice_rows[splice_i++], TAIL_BYTES, tid, store, pool) ==
                                 ctl::ResyncWrite::Spliced;
                 }},
                rounds);
            if (roads_ok != 2 * rounds)
                std::printf("  (only %d of %d imports took the tail road)\n", roads_ok, 2 * rounds);
            print("resync import after the stored rows", medians[0], "store append", medians[1]);
            print("resync import with the last run", medians[2], "store append", medians[1]);
            print("first resync in this process", first_resync, "store append", medians[1]);
            print("first resync, a later process", later[2], "store append", medians[1]);

            // The whole-file merge it replaces, beside a copy of the file.
            std::vector<double> whole;
            std::vector<double> copies;
            for (int k = 0; k < 3; ++k) {
                const ctl::Rows rows = imported_turns(rng, next, "w");
                next += TURNS_PER_IMPORT;
                auto t0 = std::chrono::steady_clock::now();
                (void)ctl::resync_transcript(rows, tid, store);
                whole.push_back(bench_timing::seconds_since(t0));
                t0 = std::chrono::steady_clock::now();
                run_cmd({"cp", file.string(), (dir / "copy.jsonl").string()});
                copies.push_back(bench_timing::seconds_since(t0));
                fs::remove(dir / "copy.jsonl");
            }
            std::sort(whole.begin(), whole.end());
            std::sort(copies.begin(), copies.end());
            print("whole-file merge (before)", whole[1], "cp", copies[1]);
            print("whole-file merge (before)", whole[1], "store append", medians[1]);
            fs::remove(file);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "resync bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
