// The streaming run's row upserted at the debounce pace (8 per second) on
// transcripts of 10, 100 and 500 MB, each figure beside its baseline from
// the same run:
//  - time per live-row upsert against appending the same row to a file
//    (one write of its bytes) and against the store's append of the row at
//    the same pace (each append between two upserts, so both meet the same
//    cold caches), and back to back;
//  - bytes written per upsert (the process's write counter) against the
//    row's size;
//  - the run's last upsert (one durable whole-file rewrite) against `cp`
//    and `sync` of the same file, the median of three runs each;
//  - a poorer copy (nothing written) for reference;
//  - a run's row in the middle of the file (as many bytes after it as
//    before) whose second write outgrows its line, against `cp` of the
//    same file at that moment, taking turns; 2nd: against that copy then
//    renamed over a file (the write-out a rename over another file starts
//    on ext4 and btrfs); 3rd: the whole-file splice
//    the store made of such a row before (synced), of the same file; and
//    the upsert of a poorer copy of the row, which finds it and writes
//    nothing: the share of the search.
//
// Usage: vyn_chat_upsert_bench [sizes in MB ...]   (default 10 100 500)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

using bench_timing::median_seconds;
using bench_timing::written_bytes;

void run(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
        ::waitpid(pid, nullptr, 0);
}

ctl::Row live(int n, bool done = false, std::string_view run = "run-live")
{
    bj::array segs;
    for (int s = 0; s < n; ++s)
        segs.push_back(bj::object{{"text", "streamed words of the answer, piece " + std::to_string(s)}});
    return ctl::Row{{"kind", "bubble"}, {"run_id", run}, {"seq", 1000000},
                    {"bubble", bj::object{{"contentSegments", std::move(segs)}, {"isDone", done}}}};
}

void print(const char* what, double ours, const char* base_name, double base)
{
    std::printf("  %-34s %10.3f ms   %-16s %10.3f ms   ratio %6.2f\n", what, ours * 1e3, base_name, base * 1e3,
                ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes = {10, 100, 500};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i)
            sizes.push_back(std::atol(argv[i]));
    }
    std::string pattern = (fs::temp_directory_path() / "plimo-upsert-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int rc = 0;
    try {
        auto store = std::make_shared<ctl::LocalMetaStore>(dir / "ws");
        for (long mb : sizes) {
            std::string tid = "c" + std::to_string(mb);
            const fs::path file = dir / "ws/.plimo/meta/chats" / (tid + ".jsonl");
            std::int64_t size = bench_transcript::write_transcript(file, mb * 1000 * 1000);
            ctl::append_transcript_item({{"id", "u-live"}, {"kind", "user"}, {"text", "go"}}, tid, store);
            // The run's row starts with a large answer, as late in a long run.
            int segments = 400;
            ctl::upsert_transcript_item(live(segments), tid, store);
            std::printf("transcript %.1f MB, live row %zu bytes\n", static_cast<double>(size) / 1e6,
                        ctl::serialise_row(live(segments)).size());

            // Debounced upserts, 8 per second, each a little richer.
            // Between two upserts the store appends the same row to a chat
            // of its own, timed alike.
            constexpr int UPSERTS = 16;
            std::vector<double> times;
            std::vector<double> append_times;
            long long bytes = 0;
            long long row_bytes = 0;
            auto seconds_since = [](std::chrono::steady_clock::time_point t0) {
                return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            };
            for (int i = 0; i < UPSERTS; ++i) {
                ctl::Row row = live(++segments);
                row_bytes += static_cast<long long>(ctl::serialise_row(row).size());
                const long long w0 = written_bytes();
                auto t0 = std::chrono::steady_clock::now();
                ctl::upsert_transcript_item(row, tid, store);
                times.push_back(seconds_since(t0));
                bytes += written_bytes() - w0;
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                t0 = std::chrono::steady_clock::now();
                ctl::append_transcript_item(row, tid + "-append", store);
                append_times.push_back(seconds_since(t0));
                std::this_thread::sleep_for(std::chrono::milliseconds(65));
            }
            std::sort(times.begin(), times.end());
            std::sort(append_times.begin(), append_times.end());
            const double t_upsert = times[times.size() / 2];
            const double t_store_append = append_times[append_times.size() / 2];

            const std::string row_text = ctl::serialise_row(live(segments));
            const fs::path scratch = dir / "append.jsonl";
            const double t_append = median_seconds(
                [&] {
                    int fd = ::open(scratch.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
                    if (fd >= 0) {
                        if (::write(fd, row_text.data(), row_text.size()) < 0)
                            std::perror("write");
                        ::close(fd);
                    }
                },
                UPSERTS);
            // The same append back to back (warm caches), as earlier runs measured it.
            const ctl::Row last_row = live(segments);
            const double t_store_warm = median_seconds(
                [&] { ctl::append_transcript_item(last_row, tid + "-append", store); }, UPSERTS);
            // Upserts back to back (warm caches), each a little richer (the
            // rows built beforehand, as the append's row is), beside the
            // store's warm append.
            std::vector<ctl::Row> richer;
            for (int i = 0; i < UPSERTS; ++i)
                richer.push_back(live(++segments));
            std::size_t next_richer = 0;
            const double t_upsert_warm = median_seconds(
                [&] { ctl::upsert_transcript_item(richer[next_richer++], tid, store); }, UPSERTS);
            print("live-row upsert (median)", t_upsert, "append the row", t_append);
            // The project's own append: a second figure, named so.
            print("2nd: upsert vs the store's append", t_upsert, "store append", t_store_append);
            print("2nd: upsert vs the store's warm", t_upsert, "store app. warm", t_store_warm);
            print("2nd: back to back vs store warm", t_upsert_warm, "store app. warm", t_store_warm);
            std::printf("  %-34s %10.0f B    %-16s %10.0f B    ratio %6.2f\n", "bytes written per upsert",
                        static_cast<double>(bytes) / UPSERTS, "row size",
                        static_cast<double>(row_bytes) / UPSERTS,
                        static_cast<double>(bytes) / static_cast<double>(row_bytes));

            const double t_poor = median_seconds([&] { ctl::upsert_transcript_item(live(1), tid, store); }, 5);
            print("poorer copy (nothing written)", t_poor, "append the row", t_append);

            // Three run ends, each beside a copy of the file as it is then.
            std::vector<double> cp_times;
            std::vector<double> end_times;
            for (int k = 0; k < 3; ++k) {
                auto t0 = std::chrono::steady_clock::now();
                run({"cp", file.string(), (dir / "copy.jsonl").string()});
                run({"sync", (dir / "copy.jsonl").string()});
                cp_times.push_back(seconds_since(t0));
                fs::remove(dir / "copy.jsonl");
                const std::string run_id = k == 0 ? std::string("run-live") : "run-end-" + std::to_string(k);
                if (k > 0)
                    ctl::upsert_transcript_item(live(segments, false, run_id), tid, store);
                t0 = std::chrono::steady_clock::now();
                ctl::upsert_transcript_item(live(segments + 1, true, run_id), tid, store);
                end_times.push_back(seconds_since(t0));
            }
            std::sort(cp_times.begin(), cp_times.end());
            std::sort(end_times.begin(), end_times.end());
            print("run end: whole-file rewrite", end_times[1], "cp + sync", cp_times[1]);
            fs::remove(dir / "copy.jsonl");
            fs::remove(scratch);
            fs::remove(file);

            // A row with rows after it: in the middle of the chat (half its
            // bytes, three runs' rows, the other half), and near its end (a
            // user row sent while the run streamed after each). Each row's
            // second write outgrows its line.
            for (const bool halfway : {true, false}) {
                const std::string mid_tid = tid + (halfway ? "-mid" : "-near");
                const std::string mid_rel = "meta/chats/" + mid_tid + ".jsonl";
                const fs::path mid_file = dir / "ws/.plimo" / mid_rel;
                bench_transcript::write_transcript(mid_file, halfway ? mb * 1000 * 1000 / 2 : mb * 1000 * 1000);
                constexpr int MIDDLE_ROWS = 3;
                for (int k = 0; k < MIDDLE_ROWS; ++k) {
                    ctl::upsert_transcript_item(live(20, false, "run-mid-" + std::to_string(k)), mid_tid, store);
                    if (!halfway)
                        ctl::append_transcript_item({{"kind", "user"}, {"text", "sent while it streamed"}}, mid_tid,
                                                    store);
                }
                if (halfway) {
                    const fs::path half = dir / "half.jsonl";
                    bench_transcript::write_transcript(half, mb * 1000 * 1000 / 2);
                    std::ofstream out(mid_file, std::ios::binary | std::ios::app);
                    std::ifstream in(half, std::ios::binary);
                    out << in.rdbuf();
                    out.close();
                    fs::remove(half);
                }
                std::vector<double> mid_times;
                std::vector<double> mid_cp;
                std::vector<double> mid_mv;  // cp, then mv of the copy over a file
                std::vector<double> splice_times;
                std::vector<double> find_times;  // a poorer copy: the row found, nothing written
                for (int k = 0; k < MIDDLE_ROWS; ++k) {
                    // Each figure starts with nothing left to write out: the
                    // megabytes this bench wrote to set the chat up are no
                    // cost of the step after them.
                    // Then the copy is renamed over a file of its size:
                    // what the rewrite does, with the write-out the file
                    // system starts at a rename over another file (ext4,
                    // btrfs).
                    run({"cp", mid_file.string(), (dir / "over.jsonl").string()});
                    run({"sync"});
                    auto t0 = std::chrono::steady_clock::now();
                    run({"cp", mid_file.string(), (dir / "copy.jsonl").string()});
                    mid_cp.push_back(seconds_since(t0));
                    t0 = std::chrono::steady_clock::now();
                    run({"mv", (dir / "copy.jsonl").string(), (dir / "over.jsonl").string()});
                    mid_mv.push_back(mid_cp.back() + seconds_since(t0));
                    fs::remove(dir / "over.jsonl");
                    run({"sync"});
                    t0 = std::chrono::steady_clock::now();
                    ctl::upsert_transcript_item(live(200, false, "run-mid-" + std::to_string(k)), mid_tid, store);
                    mid_times.push_back(seconds_since(t0));
                    t0 = std::chrono::steady_clock::now();
                    ctl::upsert_transcript_item(live(1, false, "run-mid-" + std::to_string(k)), mid_tid, store);
                    find_times.push_back(seconds_since(t0));
                    // The same file through the splice of before: every byte
                    // copied into a synced temporary file (an empty range
                    // here, which costs it the same).
                    t0 = std::chrono::steady_clock::now();
                    store->replace_range(mid_rel, 0, 0, "");
                    splice_times.push_back(seconds_since(t0));
                }
                std::sort(mid_times.begin(), mid_times.end());
                std::sort(mid_cp.begin(), mid_cp.end());
                std::sort(mid_mv.begin(), mid_mv.end());
                std::sort(splice_times.begin(), splice_times.end());
                std::sort(find_times.begin(), find_times.end());
                print(halfway ? "row halfway outgrows its line" : "row near the end outgrows it", mid_times[1], "cp",
                      mid_cp[1]);
                print("2nd: vs cp, then mv over a file", mid_times[1], "cp + mv over", mid_mv[1]);
                print("3rd: vs the synced splice", mid_times[1], "synced splice", splice_times[1]);
                print("  of it finding the row (no write)", find_times[1], "cp", mid_cp[1]);
                fs::remove(mid_file);
            }
            bench_timing::print_machine_load();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat upsert bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
