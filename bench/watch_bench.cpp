// The chat session's router event watch against baselines in the same run,
// on the stand-in router in-process:
// - events pushed at 1,000 a second for the given time, read through the
//   session's watch loop (a recording event application) and, at the same
//   time, by a bare reader of the same task's event stream: events seen,
//   and the delay from push to hand-over (median, 99th percentile);
// - the same traffic through the session's own minimal application: the
//   cursor file writes per second (at most 2 wanted) and how many ran on
//   the loop thread (none wanted);
// - a gap resync through the loop on a transcript of each given size
//   against `cp` of the same file, and against the same resync on a
//   transcript of one row.
//
// Usage: vyn_watch_bench [seconds (10)] [sizes in MiB, comma-separated (16)]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/control/cloud/api_client.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/testing/recording_store.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "stand_ins/stand_ins.hpp"

#include "timing.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace ctl = quorv_ai_agent_vyn::control;
namespace si = plimo::stand_ins;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Push-to-hand-over delays in seconds, filled on the loop.
struct Delays {
    // Needed because the main thread polls `size()` while the loop is still appending.
    std::mutex mutex;
    std::vector<double> seconds;

    // Events without an integer `t_ns` are passed over, so the gap events of the third phase would
    // add no sample.
    void note(const json::value& event)
    {
        const json::value* t = event.is_object() ? event.as_object().if_contains("t_ns") : nullptr;
        if (!t || !t->is_int64())
            return;
        std::lock_guard lock(mutex);
        seconds.push_back(static_cast<double>(now_ns() - t->as_int64()) / 1e9);
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return seconds.size();
    }
    // Sorts a copy, so the recorded order stays as it was, and picks the element at floor(q * n)
    // without interpolating. With 4 samples, q 0.5 gives index 2, the upper of the two middle
    // values. The index is capped at n - 1, and with no samples the result is 0.
    double quantile(double q)
    {
        std::lock_guard lock(mutex);
        if (seconds.empty())
            return 0.0;
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    }
};

// Pushes 10 events every 10 ms for `seconds`; the number pushed.
std::int64_t produce(si::StandIns& stand_ins, double seconds)
{
    // Each tick's due time is counted from this one start, not from the previous tick, so sleep
    // overruns do not add up. A late tick finds its due time already past and pushes at once,
    // which keeps the total fixed: 10 seconds give ticks 0 to 999, so 10,000 events.
    const auto start = Clock::now();
    std::int64_t pushed = 0;
    for (int tick = 0;; ++tick) {
        const auto due = start + std::chrono::milliseconds(10 * tick);
        if (std::chrono::duration<double>(due - start).count() >= seconds)
            break;
        std::this_thread::sleep_until(due);
        for (int i = 0; i < 10; ++i) {
            // Stamped for each event just before its push, so a tick that starts late does not
            // lengthen the measured delays.
            stand_ins.push_event("T", json::object{{"kind", "delta"}, {"text", "0123456789abcdef"}, {"t_ns", now_ns()}});
            ++pushed;
        }
    }
    return pushed;
}

// Reads the task's events as they come, noting each one's delay.
asio::awaitable<void> bare_read(ctl::ApiClient& client, Delays& delays)
{
    // Both references are held across suspensions, so the client and the delays must outlive this
    // coroutine. It does not reconnect: the first empty result ends it.
    ctl::UiEventStream stream = client.stream_ui_events("T", 0);
    while (true) {
        std::optional<json::value> event = co_await stream.next();
        if (!event)
            co_return;
        delays.note(*event);
    }
}

// Polls from the calling thread, which must not be the loop's, as the sleep would block the work
// being waited for. The predicate gets one last try after the limit, so a condition met during the
// final sleep still counts.
template <class F>
bool wait_for(F pred, std::chrono::seconds limit)
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// "16,64" gives {16, 64}. An empty text gives no sizes, and an item that is not a number becomes
// 0, which `resync_once` later treats as its smallest transcript.
std::vector<int> parse_sizes(const char* text)
{
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(std::atoi(item.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::vector<int> sizes = parse_sizes(argc > 2 ? argv[2] : "16");

    // A writable array, as `mkdtemp` replaces the X's in place.
    char dir_template[] = "/tmp/vyn-watch-bench-XXXXXX";
    const fs::path tmp = ::mkdtemp(dir_template);
    const fs::path root = tmp / "ws";
    fs::create_directories(root);

    si::StandIns stand_ins;
    stand_ins.start();
    stand_ins.put_task(json::object{{"task_id", "T"}, {"active_run_id", "R"}});
    // Written before the session is created: the options given to the session name the root but no
    // task.
    ctl::save_session_state("T", root);

    common::EventLoop loop;
    loop.start();
    // The session gets a plain pointer to this pool, so the pool must outlive it.
    common::WorkerPool pool(4);
    ctl::SharedTunnelOptions tunnel_options;
    tunnel_options.router_url = stand_ins.router_url();
    tunnel_options.bearer_token = "token-1";
    tunnel_options.registry_dir = tmp / "state";
    auto shared = common::run_blocking_on_loop(
        loop, [&] { return ctl::open_shared_tunnel(loop.executor(), pool, tunnel_options); });

    // Cursor writes: when, and on which thread.
    auto store = std::make_shared<control_test::RecordingStore>(std::make_shared<ctl::LocalMetaStore>(root));
    std::mutex writes_mutex;
    std::vector<std::pair<Clock::time_point, std::thread::id>> cursor_writes;
    // Runs on whichever thread performs the write, which is what makes the recorded thread id
    // meaningful. Writes to other files are not counted.
    store->before_write = [&](std::string_view rel, ctl::WriteMode) {
        if (rel == "meta/chats/T.seq.json") {
            std::lock_guard lock(writes_mutex);
            cursor_writes.emplace_back(Clock::now(), std::this_thread::get_id());
        }
    };
    // Asked from inside the loop, to be compared with the ids recorded by the write hook.
    const auto loop_thread = common::run_blocking_on_loop(loop, [] { return std::this_thread::get_id(); });

    ctl::ChatControllerOptions options;
    options.router_url = stand_ins.router_url();
    options.shared = shared;
    options.root = root;
    options.meta_store = store;
    options.executor = loop.executor();
    options.pool = &pool;
    auto session = ctl::ChatController::create(std::move(options));
    std::atomic<std::size_t> history_items{0};
    std::atomic<std::int64_t> last_history_ns{0};
    auto sink = std::make_shared<const ctl::EmitFn>([&](const json::object& msg) -> asio::awaitable<void> {
        if (msg.at("type").as_string() == "history_item") {
            ++history_items;
            last_history_ns = now_ns();
        }
        co_return;
    });
    session->add_emitter(sink);
    common::run_blocking_on_loop(loop, [&] { return session->ensure_started(); });
    if (!session->ready()) {
        std::fprintf(stderr, "session did not start: %s\n", session->error().value_or("").c_str());
        return 1;
    }

    // 1. Through the loop (recording application) and a bare reader at once.
    Delays through_loop;
    Delays bare;
    // Set before the watch starts, so the first event already goes to the recorder.
    session->set_ui_event_application([&through_loop](json::value event, std::string) -> asio::awaitable<void> {
        through_loop.note(event);
        co_return;
    });
    common::run_blocking_on_loop(loop, [&] { return session->start_watch(); });
    std::unique_ptr<ctl::ApiClient> raw_client;
    auto bare_scope = std::make_unique<common::CancellationScope>();
    // The client is created on the loop, where its reader runs, and is destroyed there too at the
    // end.
    common::run_blocking_on_loop(loop, [&] {
        raw_client = std::make_unique<ctl::ApiClient>(loop.executor(), stand_ins.router_url(), "token-1");
        bare_scope->spawn(loop.executor(), bare_read(*raw_client, bare), "bare reader");
    });
    // Lets both readers connect first, so that connection time does not enter the delays.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::int64_t pushed = produce(stand_ins, seconds);
    // The result is not checked: after 30 seconds the report goes on, and missing events show up
    // in the printed counts.
    wait_for([&] { return through_loop.size() >= static_cast<std::size_t>(pushed) &&
                          bare.size() >= static_cast<std::size_t>(pushed); },
             std::chrono::seconds(30));
    std::printf("events pushed: %lld in %.0f s (%.0f/s)\n", static_cast<long long>(pushed), seconds,
                static_cast<double>(pushed) / seconds);
    std::printf("through the watch loop: %zu events, delay median %.2f ms, p99 %.2f ms\n", through_loop.size(),
                through_loop.quantile(0.5) * 1e3, through_loop.quantile(0.99) * 1e3);
    std::printf("bare stream reader:     %zu events, delay median %.2f ms, p99 %.2f ms\n", bare.size(),
                bare.quantile(0.5) * 1e3, bare.quantile(0.99) * 1e3);
    std::printf("ratio loop/bare: median %.2f, p99 %.2f\n",
                through_loop.quantile(0.5) / std::max(bare.quantile(0.5), 1e-9),
                through_loop.quantile(0.99) / std::max(bare.quantile(0.99), 1e-9));

    // 2. The session's own application: cursor writes.
    session->set_ui_event_application(nullptr);
    {
        std::lock_guard lock(writes_mutex);
        // Drops the writes recorded so far, leaving only those of the second run of traffic.
        cursor_writes.clear();
    }
    const auto cursor_start = Clock::now();
    produce(stand_ins, seconds);
    // Leaves time for a cursor write still pending after the last event.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    {
        std::lock_guard lock(writes_mutex);
        std::size_t on_loop = 0;
        std::size_t worst_window = 0;
        // The fullest window can be taken to begin at a write, so trying each write as a start is
        // enough. Writes at 0.0, 0.5, 1.0 and 1.2 s give 2 for the first start, as 1.0 is already
        // outside, and 3 for the second. Stopping at the first write outside the window relies on
        // time order, which holds because the hook reads the clock under the lock.
        for (std::size_t i = 0; i < cursor_writes.size(); ++i) {
            on_loop += cursor_writes[i].second == loop_thread;
            std::size_t in_window = 0;
            for (std::size_t j = i; j < cursor_writes.size() &&
                                    cursor_writes[j].first - cursor_writes[i].first < std::chrono::seconds(1);
                 ++j)
                ++in_window;
            worst_window = std::max(worst_window, in_window);
        }
        // Includes the extra second of waiting, so a 10 second run is divided by about 11.
        const double span = std::chrono::duration<double>(Clock::now() - cursor_start).count();
        std::printf("cursor writes: %zu in %.1f s (%.2f/s), most in any 1 s window %zu, on the loop thread %zu\n",
                    cursor_writes.size(), span, static_cast<double>(cursor_writes.size()) / span, worst_window,
                    on_loop);
    }

    // 3. Gap resync through the loop against cp of the same transcript.
    const fs::path transcript = root / ".plimo/meta/chats/T.jsonl";
    // Only a pattern: each resync replaces the ids and adds a sequence number.
    json::array items;
    for (int i = 0; i < 10; ++i)
        items.push_back(json::object{{"kind", "user"}, {"id", "gap-" + std::to_string(i)}, {"text", "lost"}});
    // Returns the seconds from the end of the stream to the last history item, or -1 if the items
    // do not arrive in time.
    auto resync_once = [&](std::int64_t bytes) -> double {
        fs::remove(transcript);
        if (bytes > 0)
            bench_transcript::write_transcript(transcript, bytes);
        else
            bench_transcript::write_transcript(transcript, 1);
        // The returned number is the base of the gap. If it is 20001, the stored items and the
        // next event carry 20003, and 20002 is never pushed.
        const std::int64_t cursor = stand_ins.push_event("T", json::object{{"kind", "delta"}, {"text", "x"}});
        json::array numbered;
        for (std::size_t i = 0; i < items.size(); ++i) {
            json::object item = items[i].as_object();
            // Including the cursor keeps the ids distinct from those of earlier resyncs.
            item["id"] = "gap-" + std::to_string(cursor) + "-" + std::to_string(i);
            item["seq"] = cursor + 2;
            numbered.push_back(item);
        }
        // Must be in place before the event that shows the gap, as the resync takes its items from
        // here.
        stand_ins.set_fixture(si::Fixture::Transcript, "T", "",
                              json::object{{"items", numbered}, {"max_seq", cursor + 2}, {"ui_schema_version", 1}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stand_ins.push_event("T", json::object{{"kind", "delta"}, {"text", "after a gap"}, {"seq", cursor + 2}});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The counter runs on over all resyncs, so completion is judged by the increase from this
        // value.
        const std::size_t before = history_items;
        const std::int64_t t0 = now_ns();
        // A plain end of the stream (no done frame) lets the loop resync.
        stand_ins.end_streams("T", json::object{{"keepalive", true}});
        if (!wait_for([&] { return history_items >= before + items.size(); }, std::chrono::seconds(300))) {
            std::fprintf(stderr, "the resync did not finish\n");
            return -1.0;
        }
        // Uses the time noted by the emitter, so the 20 ms polling step of the wait does not enter
        // the result.
        return static_cast<double>(last_history_ns - t0) / 1e9;
    };
    const double small_s = resync_once(0);
    std::printf("gap resync, transcript of one turn: %.3f s\n", small_s);
    for (int mb : sizes) {
        const std::int64_t bytes = static_cast<std::int64_t>(mb) * 1024 * 1024;
        const double resync_s = resync_once(bytes);
        const fs::path copy = tmp / "copy.jsonl";
        const std::string cp = "cp '" + transcript.string() + "' '" + copy.string() + "'";
        // Copies the transcript as the resync left it. The copy is the median of three runs, while
        // the resync is timed once.
        const double cp_s = bench_timing::median_seconds([&] { (void)std::system(cp.c_str()); }, 3);
        fs::remove(copy);
        std::printf("gap resync, %d MiB transcript: %.3f s; cp of the file: %.3f s; ratio %.1f\n", mb, resync_s, cp_s,
                    resync_s / std::max(cp_s, 1e-9));
    }

    common::run_blocking_on_loop(loop, [&] { bare_scope->cancel(); });
    // Gives the cancelled reader time to unwind before its client goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
        co_await session->stop_background();
        co_await shared->close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    common::run_blocking_on_loop(loop, [&] {
        // The scope goes before the client, as the reader it spawned holds a reference to that
        // client.
        bare_scope.reset();
        raw_client.reset();
    });
    // Released while the loop still runs, since the session was given the loop's executor.
    session.reset();
    loop.stop();
    loop.join();
    stand_ins.stop();
    fs::remove_all(tmp);
    return 0;
}
