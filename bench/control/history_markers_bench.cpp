// Finished-run look-ups after a restart without markers, against a baseline
// measured in the same run:
//   a fresh session asking whether 50 finished runs of a giant chat are
//   already shown  vs  one full parse of the same transcript
// The look-ups share one streaming pass over the file, so the ratio stays
// near one, not near fifty.
//
// Usage: vyn_history_markers_bench [size in MB]   (or PLIMO_BENCH_MB; default 300)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "timing.hpp"

namespace quorv_ai_agent_vyn::control {

// The bench's way to the session's finished-run look-up.
struct ChatControllerHistoryRepairPeer {
    ChatController& c;
    boost::asio::awaitable<bool> shown(std::string rid, std::string tid)
    {
        return c.watch().run_already_shown(std::move(rid), std::move(tid));
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;

using bench_timing::median_seconds;

constexpr int RUNS_REPLAYED = 50;

} // namespace

int main(int argc, char** argv)
{
    const char* env = std::getenv("PLIMO_BENCH_MB");
    const long mb = argc > 1 ? std::atol(argv[1]) : env ? std::atol(env) : 300;
    std::string pattern = (fs::temp_directory_path() / "plimo-markers-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    auto store = std::make_shared<ctl::LocalMetaStore>(root);
    const fs::path file = root / ".plimo" / "meta" / "chats" / "giant.jsonl";
    const std::int64_t bytes = bench_transcript::write_transcript(file, mb * 1024 * 1024);
    std::printf("transcript: %.1f MB\n", static_cast<double>(bytes) / (1024.0 * 1024.0));

    // Baseline: one full parse of the file (too large for the parse cache).
    std::size_t parsed = 0;
    const double full_parse = median_seconds(
        [&] { parsed = ctl::load_transcript("giant", ctl::MetaRoot(store)).size(); }, 3);
    std::printf("one full parse (%zu rows): %.3f s\n", parsed, full_parse);

    // A fresh session each time: no markers, nothing kept from before.
    common::ScaledClock clock{1.0};
    common::WorkerPool pool{2};
    common::EventLoop loop;
    loop.start();
    int found = 0;
    const double replay = median_seconds(
        [&] {
            ctl::ChatControllerOptions o;
            o.root = root;
            o.meta_store = store;
            o.executor = loop.executor();
            o.pool = &pool;
            o.clock = &clock;
            auto session = ctl::ChatController::create(std::move(o));
            ctl::ChatControllerHistoryRepairPeer peer{*session};
            found = 0;
            for (int i = 0; i < RUNS_REPLAYED; ++i) {
                // Runs spread over the whole chat, the newest last.
                const std::size_t turns = parsed / 2;
                const std::string rid = "run-" + std::to_string(i * (turns - 1) / (RUNS_REPLAYED - 1));
                found += common::run_blocking_on_loop(loop, [&] { return peer.shown(rid, "giant"); }) ? 1 : 0;
            }
            common::run_blocking_on_loop(loop, [&session] { session.reset(); });
        },
        3);
    std::printf("%d finished runs replayed after a restart (%d found shown): %.3f s\n", RUNS_REPLAYED, found, replay);
    std::printf("ratio to one full parse: %.2f\n", replay / full_parse);
    loop.stop();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
