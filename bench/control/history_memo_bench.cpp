// The chat session's history memo and Load-Older pager, against baselines
// measured in the same run:
//   a Load-Older page of a giant chat (read from the transcript and cleaned
//   up on the worker pool, handed back on the loop)  vs  reading the page's
//   byte range raw from the file
//   a memo hit (one stat and a list copy)  vs  a miss (read, parse and
//   clean-up of the whole transcript)
//
// Usage: vyn_history_memo_bench [giant size in MB] [memo chat size in MB]
//        (or PLIMO_BENCH_MB; defaults 300 and 10)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/session_test_support.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

#include "timing.hpp"

namespace quorv_ai_agent_vyn::control {

// Reaches the pager's state, as the fast tail paint sets it up.
struct ChatControllerHistoryMemoPeer {
    ChatController& c;
    bool setup(std::string tid, StatPair sig, std::int64_t boundary, std::vector<std::int64_t> offsets)
    {
        return c.history().reset_older_pager(
            History::OlderPagerSetup{std::move(tid), sig, boundary, std::move(offsets)});
    }
    std::optional<std::int64_t> cursor() const { return c.history().older_byte_cursor(); }
    StateSlot state() { return {c}; }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace json = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;

using bench_timing::median_seconds;
using Peer = ctl::ChatControllerHistoryMemoPeer;

void report(const char* what, double ours, const char* base_name, double base)
{
    std::printf("%-32s %9.3f ms   %-28s %9.3f ms   ratio %.4f\n", what, ours * 1e3, base_name, base * 1e3, ours / base);
}

std::string read_range(const fs::path& file, std::int64_t start, std::int64_t end)
{
    std::ifstream in(file, std::ios::binary);
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(end - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

} // namespace

int main(int argc, char** argv)
{
    std::int64_t giant_mb = 300;
    std::int64_t memo_mb = 10;
    if (argc > 1)
        giant_mb = std::strtoll(argv[1], nullptr, 10);
    else if (const char* env = std::getenv("PLIMO_BENCH_MB"))
        giant_mb = std::strtoll(env, nullptr, 10);
    if (argc > 2)
        memo_mb = std::strtoll(argv[2], nullptr, 10);

    const fs::path dir = fs::temp_directory_path() / ("plimo-history-memo-bench-" + std::to_string(::getpid()));
    const fs::path ws = dir / "ws";
    const fs::path chats = ws / ".plimo/meta/chats";
    bench_transcript::write_transcript(chats / "giant.jsonl", giant_mb * 1000 * 1000);
    bench_transcript::write_transcript(chats / "memo.jsonl", memo_mb * 1000 * 1000);

    common::EventLoop loop;
    common::WorkerPool pool{2};
    loop.start();
    ctl::ChatControllerOptions o;
    o.root = ws;
    o.executor = loop.executor();
    o.pool = &pool;
    o.clock = &common::system_clock();
    std::shared_ptr<ctl::ChatController> s = ctl::ChatController::create(std::move(o));
    auto state = std::make_shared<ctl::BootstrapState>();
    state->task_id = "giant";
    Peer{*s}.state() = state;
    ctl::MetaStorePtr store = s->store();

    // --- Load-Older pages of the giant chat ---
    const ctl::StatPair sig = *store->stat(ctl::transcript_rel("giant"));
    ctl::TailWindow tail = ctl::load_transcript_tail("giant", store, {.max_bytes = 4194304, .stat = sig});
    std::vector<std::int64_t> offsets = ctl::scan_transcript_user_offsets("giant", store, sig);
    ctl::Rows items = ctl::sanitize_local_transcript(tail.rows);
    std::printf("giant chat: %.1f MB, %zu user turns\n", static_cast<double>(sig.size) / 1e6, offsets.size());
    common::run_blocking_on_loop(loop, [&] {
        (void)Peer{*s}.setup("giant", sig, tail.first_user_start, offsets);
        (void)s->history_envelope(items);
    });
    (void)common::run_blocking_on_loop(loop, [&s]() -> asio::awaitable<json::object> {
        json::object msg = co_await s->take_older_history();  // the painted tail's older rows
        co_return msg;
    });
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    double pages = 0.0;
    std::int64_t page_bytes = 0;
    for (int i = 0; i < 40 && Peer{*s}.cursor(); ++i) {
        const std::int64_t end = *Peer{*s}.cursor();
        const auto t0 = std::chrono::steady_clock::now();
        json::object msg = common::run_blocking_on_loop(loop, [&s]() -> asio::awaitable<json::object> {
            json::object page = co_await s->take_older_history();
            co_return page;
        });
        pages += bench_timing::seconds_since(t0);
        const std::int64_t start = Peer{*s}.cursor().value_or(0);
        ranges.emplace_back(start, end);
        page_bytes += end - start;
    }
    const fs::path giant = chats / "giant.jsonl";
    std::size_t sink = 0;
    const double raw = median_seconds([&] {
        for (const auto& [start, end] : ranges)
            sink += read_range(giant, start, end).size();
    }, 3);
    // The least any page must do besides: the read and one JSON parse per line.
    const double parsed = median_seconds([&] {
        for (const auto& [start, end] : ranges) {
            const std::string bytes = read_range(giant, start, end);
            std::size_t at = 0;
            while (at < bytes.size()) {
                std::size_t nl = bytes.find('\n', at);
                if (nl == std::string::npos)
                    nl = bytes.size();
                if (nl > at)
                    sink += boost::json::parse(std::string_view(bytes).substr(at, nl - at)).as_object().size();
                at = nl + 1;
            }
        }
    }, 3);
    const double n = static_cast<double>(ranges.size());
    std::printf("%zu pages of 20 turns, %.1f MB in all\n", ranges.size(), static_cast<double>(page_bytes) / 1e6);
    report("Load-Older page (mean)", pages / n, "raw read of its range", raw / n);
    report("Load-Older page (mean)", pages / n, "raw read + JSON parse", parsed / n);

    // --- Memo hit against miss ---
    const fs::path memo_file = chats / "memo.jsonl";
    int touch = 0;
    const double miss = median_seconds([&] {
        // A new modification time misses the memo and the parse cache alike.
        fs::last_write_time(memo_file, fs::last_write_time(memo_file) + std::chrono::seconds(++touch));
        sink += s->peek_local_history("memo").size();
    }, 5);
    const double hit = median_seconds([&] { sink += s->peek_local_history("memo").size(); }, 21);
    std::printf("memo chat: %.1f MB\n", static_cast<double>(fs::file_size(memo_file)) / 1e6);
    report("memo hit", hit, "miss (read and clean)", miss);

    common::run_blocking_on_loop(loop, [&s] { s.reset(); });
    loop.stop();
    loop.join();
    fs::remove_all(dir);
    return sink == 0 ? 1 : 0;
}
