// One debounced upsert of a streaming run's bubble row (a bubble richer than
// the stored one, so the transcript is rewritten) on transcripts of 1, 10
// and 100 MB, against `cp` of the same file in the same run. Also the
// upsert of a poorer copy (nothing written) and of a user row merged by id.
//
// Usage: vyn_chat_upsert_bench [sizes in MB ...]   (default 1 10 100)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/control/chat_store.hpp"
#include "transcript_gen.hpp"

#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;

using bench_timing::median_seconds;

void run_cp(const fs::path& from, const fs::path& to)
{
    std::string a = from.string();
    std::string b = to.string();
    char* argv[] = {const_cast<char*>("cp"), a.data(), b.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) == 0)
        ::waitpid(pid, nullptr, 0);
}

void print(const char* what, double ours, double base)
{
    std::printf("  %-30s %9.2f ms   cp %9.2f ms   ratio %6.2f\n", what, ours * 1e3, base * 1e3, ours / base);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes = {1, 10, 100};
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
            // The streaming run: the newest row of the chat.
            ctl::append_transcript_item({{"id", "u-live"}, {"kind", "user"}, {"text", "go"}}, tid, store);
            int segments = 0;
            auto live = [&](int n) {
                bj::array segs;
                for (int s = 0; s < n; ++s)
                    segs.push_back(bj::object{{"text", "streamed words " + std::to_string(s)}});
                return ctl::Row{{"kind", "bubble"}, {"run_id", "run-live"}, {"seq", 1000000},
                                {"bubble", bj::object{{"contentSegments", std::move(segs)}, {"isDone", false}}}};
            };
            ctl::upsert_transcript_item(live(++segments), tid, store);
            (void)ctl::load_transcript(tid, store);  // as the session would have read it

            std::printf("transcript %.1f MB\n", static_cast<double>(size) / 1e6);
            const int runs = mb >= 100 ? 5 : 11;
            double t_cp = median_seconds([&] { run_cp(file, dir / "copy.jsonl"); }, runs);
            double t_rich = median_seconds([&] { ctl::upsert_transcript_item(live(++segments), tid, store); }, runs);
            print("upsert, richer bubble", t_rich, t_cp);
            double t_poor = median_seconds([&] { ctl::upsert_transcript_item(live(1), tid, store); }, runs);
            print("upsert, poorer copy (no write)", t_poor, t_cp);
            double t_user = median_seconds(
                [&] { ctl::upsert_transcript_item({{"id", "u-live"}, {"kind", "user"}, {"n", segments++}}, tid, store); },
                runs);
            print("upsert, user row merged by id", t_user, t_cp);
            fs::remove(dir / "copy.jsonl");
            fs::remove(file);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "chat upsert bench: %s\n", e.what());
        rc = 1;
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return rc;
}
