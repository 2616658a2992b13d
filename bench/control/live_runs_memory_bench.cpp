// Many agent runs through one chat session: each run is the event sequence
// the stand-in router's demo agent plays (the user's row, a running status,
// three thinking chunks, bubble patches with the thinking block, the intro,
// the tool card running and done, two answer chunks, a todo update, the final
// bubble and the ending status), applied as the watch loop applies router
// events, round-robin over 50 chats of one local store. Figures:
//  - resident memory after the last run against after the first 100 runs
//    (the baseline), and the growth per run;
//  - the session's per-run entries at the end (the caches of finished runs
//    and the finalization markers, bounded to the newest finished runs).
//
// Usage: vyn_live_runs_memory_bench [runs]   (default 10000)
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"

namespace quorv_ai_agent_vyn::control {

// The session's members the benchmark drives and counts.
struct ChatControllerLivePeer {
    // Held by reference only, so the session must outlive this peer; main drops its session
    // pointer after the peer's last use.
    ChatController& c;

    // Not a coroutine itself: it hands back the inner awaitable, and an asio awaitable does
    // nothing until it is awaited, so a caller that drops the result applies no event.
    boost::asio::awaitable<void> apply(boost::json::value event, std::string watch_tid)
    {
        return c.live().apply_ui_event(std::move(event), std::move(watch_tid));
    }
    void sign_out_on(const std::string& tid)
    {
        c.set_state(std::make_shared<BootstrapState>(BootstrapState{.task_id = tid}));
    }
    void print_entries(int chats) const
    {
        // The ids rebuilt here, T0 up to T(chats-1), must match the ones main makes from n %
        // CHATS; a different naming there would make this sum miss chats.
        std::size_t stored = 0;
        for (int chat = 0; chat < chats; ++chat)
            stored += c.live().finalized_marker_ids("T" + std::to_string(chat)).size();
        // tool_body_attempts() can be null, which is printed as 0.
        std::printf("  per-run entries at the end: cached bubbles %zu, blob records %zu, tool-body counters %zu, "
                    "probed %zu, tab bindings %zu, owner chats %zu\n",
                    c.live().bubbles().size(), c.live().blobs().records(),
                    c.live().tool_body_attempts() ? c.live().tool_body_attempts()->size() : 0,
                    c.live().probed_runs().size(), c.run_state().bound_runs(),
                    c.live().bubble_owners().size());
        std::printf("  finalization markers: in memory %zu, stored copies of the chats %zu; live runs %zu\n",
                    c.live().finalized_runs().size(), stored, c.run_state().live_runs().size());
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;

// With the default 10000 runs each chat gets 200. The first 100 runs give each chat two, so the
// baseline is taken when all 50 chats are already in use.
constexpr int CHATS = 50;

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    // Reads the first word of each line as the key. The getline below drops the rest of a line
    // that doesn't match, so that the next read starts at a key and not at a value.
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        std::string rest;
        std::getline(status, rest);
    }
    // Reached when the file can't be opened or has no such member; callers then print 0 KiB.
    return 0;
}

// The demo agent's bubble at one step of its script.
bj::object demo_bubble(const std::string& call_id, int step, bool done)
{
    // Each step adds to the one before: 0 has only the thinking block, 1 adds the intro, 2 the
    // running card, 3 its result, 4 the answer. The "order" values follow the same sequence across
    // the three arrays: thinking 0, intro 1, card 2, answer 3.
    bj::array segments;
    if (step >= 1)
        segments.push_back(bj::object{{"text", "Let me list the workspace root."}, {"afterToolCallId", nullptr},
                                      {"order", 1}, {"closed", true}});
    if (step >= 4)
        segments.push_back(bj::object{{"text", "The listing starts with: «README.md»"}, {"afterToolCallId", call_id},
                                      {"order", 3}, {"closed", done}});
    bj::array cards;
    if (step >= 2) {
        bj::object card{{"toolCallId", call_id}, {"tool", "LS"}, {"toolName", "LS"}, {"title", "LS ."},
                        {"status", step >= 3 ? "Завершено" : "Выполняется"}, {"description", nullptr},
                        {"args", {{"path", "."}}}, {"order", 2}};
        // The key is present from the start and null while the tool runs, whereas "ok" is absent
        // until step 3.
        card["result"] = step >= 3 ? bj::value(bj::object{{"preview", "README.md\nsrc/\ntests/"}}) : bj::value(nullptr);
        if (step >= 3)
            card["ok"] = true;
        cards.push_back(std::move(card));
    }
    // The thinking block counts as closed as soon as the intro appears, even though the bubble is
    // not done.
    bj::object thinking{{"content", "The user wants to know what is in the workspace. Listing its root answers that."},
                        {"afterToolCallId", nullptr}, {"order", 0}, {"closed", step >= 1 || done}};
    return bj::object{{"type", "ai"},
                      {"content", step >= 4 ? "Let me list the workspace root.\n\nThe listing starts with: «README.md»"
                                  : step >= 1 ? "Let me list the workspace root."
                                              : ""},
                      {"contentSegments", std::move(segments)},
                      {"thinking", bj::array{std::move(thinking)}},
                      {"toolCalls", std::move(cards)},
                      {"plan", nullptr},
                      {"isDone", done},
                      {"pendingPermissions", bj::array{}},
                      {"subagents", bj::array{}},
                      {"tsMs", 1700000000000.0}};
}

// The events of run `n` in chat `tid`, from sequence number `seq` on.
std::vector<bj::value> demo_run(int n, std::int64_t& seq)
{
    char id[40];
    std::snprintf(id, sizeof id, "run-%08x-%04x-4a5b-8c9d-%012x", static_cast<unsigned>(n) * 2654435761u, n & 0xffff,
                  static_cast<unsigned>(n));
    const std::string run = id;
    // substr(4) cuts off "run-", so the call id, and the message id below, share the run id's
    // tail. Its first group differs for each n, because multiplying by an odd constant is
    // one-to-one modulo 2^32.
    const std::string call = "call-" + run.substr(4);
    const std::string at = common::now_iso();
    std::vector<bj::value> events;
    auto push = [&](bj::object e) {
        // Incremented before use, so a chat's first event is number 1. A run pushes 14 events: run
        // 0 takes 1 to 14 in T0, and run 50, the next one there, takes 15 to 28.
        e["seq"] = ++seq;
        e["ui_schema_version"] = 1;
        e["created_at"] = at;
        if (!e.contains("run_id"))
            e["run_id"] = run;
        events.emplace_back(std::move(e));
    };
    push({{"kind", "user"},
          {"item", {{"id", "msg-" + run.substr(4)}, {"kind", "user"}, {"text", "What is in the workspace?"},
                    {"ts", at}, {"run_id", run}}}});
    push({{"kind", "status"}, {"text", "running"}, {"busy", true}});
    for (const char* chunk : {"The user wants to know ", "what is in the workspace. ", "Listing its root answers that."})
        push({{"kind", "thinking"}, {"text", chunk}});
    push({{"kind", "bubble"}, {"bubble", demo_bubble(call, 0, false)}});
    push({{"kind", "bubble"}, {"bubble", demo_bubble(call, 1, false)}});
    push({{"kind", "bubble"}, {"bubble", demo_bubble(call, 2, false)}});
    push({{"kind", "bubble"}, {"bubble", demo_bubble(call, 3, false)}});
    for (const char* chunk : {"The listing starts with: ", "«README.md»"})
        push({{"kind", "delta"}, {"text", chunk}});
    push({{"kind", "status"}, {"todo_updated", true},
          {"payload", {{"items", bj::array{bj::object{{"content", "List the root"}, {"status", "completed"}}}}}}});
    // Step 4 is built only here, with done true, so the answer reaches the bubble closed; until
    // then it exists only in the two deltas.
    push({{"kind", "bubble"}, {"done", true}, {"bubble", demo_bubble(call, 4, true)}});
    push({{"kind", "status"}, {"text", "succeeded"}, {"busy", false}});
    return events;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10000;
    // /dev/shm is normally held in memory, which keeps disk speed out of the timings.
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // mkdtemp writes the final name over the X's in this buffer, so the string must be mutable and
    // root is taken from it only afterwards.
    std::string pattern = (base / "plimo-live-memory-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path root = pattern;
    // Failures inside the try block set this instead of returning, so the directory is still
    // removed at the end.
    int rc = 0;
    {
        std::ifstream loadavg("/proc/loadavg");
        std::string one, five, fifteen;
        loadavg >> one >> five >> fifteen;
        std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }
    try {
        common::EventLoop loop;
        // The options keep a raw pointer to this pool. It is declared before the session, so if
        // something throws, the session pointer is released first.
        common::WorkerPool pool{2};
        loop.start();
        ctl::ChatControllerOptions o;
        o.root = root;
        o.meta_store = std::make_shared<ctl::LocalMetaStore>(root);
        o.executor = loop.executor();
        o.pool = &pool;
        auto session = ctl::ChatController::create(std::move(o));
        ctl::ChatControllerLivePeer peer{*session};
        common::run_blocking_on_loop(loop, [&] { peer.sign_out_on("T0"); });

        // One counter per chat, kept across runs: demo_run advances it by reference, so numbers
        // keep rising within a chat.
        std::vector<std::int64_t> seq(CHATS, 0);
        long after_first = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int n = 0; n < runs; ++n) {
            const int chat = n % CHATS;
            const std::string tid = "T" + std::to_string(chat);
            std::vector<bj::value> events = demo_run(n, seq[static_cast<std::size_t>(chat)]);
            // The lambda captures by reference, which holds because this call blocks until the
            // coroutine ends. Awaiting inside the loop applies one event fully before the next.
            common::run_blocking_on_loop(loop, [&]() -> boost::asio::awaitable<void> {
                for (bj::value& e : events)
                    co_await peer.apply(std::move(e), tid);
            });
            // With fewer than 100 runs the baseline is taken after the last one.
            if (n + 1 == std::min(100, runs)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the debounced writers
                after_first = resident_kib();
            }
            if ((n + 1) % 1000 == 0)
                std::printf("  after %5d runs: %8ld KiB resident, %.0f s\n", n + 1, resident_kib(),
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // The same pause as before the baseline, so both readings follow an equal quiet spell.
        // Elapsed time includes both pauses: 1.4 s over 10000 runs is 0.14 ms a run.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const long after_last = resident_kib();
        std::printf("%d demo runs over %d chats in %.1f s (%.2f ms a run)\n", runs, CHATS, elapsed,
                    elapsed * 1e3 / runs);
        // Growth is spread over the runs after the baseline: 2000 KiB more over 9900 runs prints
        // as 207 B a run. The max keeps the divisor at 1 or above for 100 runs or fewer.
        std::printf("  resident memory after the first 100 runs %8ld KiB, after the last %8ld KiB   ratio %.2f   "
                    "growth %.0f B a run\n",
                    after_first, after_last, static_cast<double>(after_last) / static_cast<double>(after_first),
                    static_cast<double>(after_last - after_first) * 1024.0 / std::max(1, runs - 100));
        // Run on the loop, like the events, so the counts aren't read from another thread; it must
        // come before session.reset().
        common::run_blocking_on_loop(loop, [&] { peer.print_entries(CHATS); });
        ::malloc_trim(0);
        // The session is still alive here, so this shows what remains once the allocator has
        // returned the free memory it can.
        std::printf("  after malloc_trim: %ld KiB\n", resident_kib());
        // The session pointer is released while the loop still runs, and only then is the loop
        // stopped and joined.
        session.reset();
        loop.stop();
        loop.join();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live runs memory bench failed: %s\n", e.what());
        rc = 1;
    }
    // The error_code overload doesn't throw, so a failed removal leaves the exit code as it was.
    std::error_code ec;
    fs::remove_all(root, ec);
    return rc;
}
