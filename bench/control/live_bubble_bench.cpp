// The live run's bubble patched 30 times a second, each patch a 200 KB
// bubble, into a chat whose transcript holds 3.9 MiB, on a local store and on
// the SSH store of a throwaway sshd. Each patch is one router "bubble" event
// handed to the session's event application, as the watch loop hands it
// (merge, enrichment, cache, messages, the finalized-marker save, the blob
// pass, the debounced row and snapshot), and the run ends with its final
// bubble. Every patch newly closes one thinking block and finishes one tool
// call. Figures, each beside its baseline from the same run:
//  - the time of one event application as the watch loop waits for it
//    (median and p99) against one copy of the bubble (what any handling of a
//    200 KB value costs at least); the final bubble's application apart;
//  - bytes written per second (the process's write counter: files and the
//    ssh pipes) against the bytes received (the events' size);
//  - the final bubble's application over SSH against three SSH round trips
//    (`ssh true` over the same master) plus the local store's figure;
//  - the writes of a run's end by themselves, grouped as the session sends
//    them against one call each, rounds taking turns, on both stores.
//
// Usage: vyn_live_bubble_bench [seconds]   (default 5)
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) times one `ssh true`
// a look and one round of the run's end each way.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/control/session/chat_controller.hpp"
#include "quorv_ai_agent_vyn/control/session/live/live_run_detail.hpp"
#include "quorv_ai_agent_vyn/control/store/chat_store.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "timing.hpp"
#include "quorv_ai_agent_vyn/control/testing/transcript_gen.hpp"

namespace quorv_ai_agent_vyn::control {

// The session's live-run members, for the benchmark.
struct ChatControllerLivePeer {
    ChatController& c;

    boost::asio::awaitable<void> apply(boost::json::value event, std::string watch_tid)
    {
        return c.live().apply_ui_event(std::move(event), std::move(watch_tid));
    }
    void set_run(const std::string& tid, const std::string& run_id)
    {
        c.set_state(std::make_shared<BootstrapState>(BootstrapState{.task_id = tid}));
        c.run_state().hold();
        c.run_state().attach(run_id);
    }
};

} // namespace quorv_ai_agent_vyn::control

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp = quorv_ai_agent_vyn::mcp_os;
using bench_timing::written_bytes;
using common::testing::SshdFixture;

// The n-th patch of the run: about 200 KB of answer, n closed thinking
// blocks and n finished tool calls.
bj::object patch(int n)
{
    bj::object b{{"type", "ai"}, {"isDone", false}};
    b["content"] = std::string(200 * 1000 - 200 * static_cast<std::size_t>(n), 'a') + std::string(200 * n, 'b');
    bj::array thinking;
    bj::array tools;
    for (int i = 0; i <= n; ++i) {
        thinking.push_back(bj::object{{"content", "thought " + std::to_string(i)}, {"order", 2 * i}, {"closed", i < n}});
        tools.push_back(bj::object{{"toolCallId", "c" + std::to_string(i)}, {"toolName", "Read"}, {"order", 2 * i + 1},
                                   {"status", i < n ? "Завершено" : "Выполняется"},
                                   {"args", {{"path", "f" + std::to_string(i)}}}, {"result", {{"preview", "ok"}}}});
    }
    b["thinking"] = std::move(thinking);
    b["toolCalls"] = std::move(tools);
    return b;
}

struct Figures {
    double median_ms = 0;
    double p99_ms = 0;
    double final_ms = 0;
    double copy_ms = 0;
    double written_per_s = 0;
    double received_per_s = 0;
    /// ssh and sftp clients the final bubble's application started (SSH store only).
    std::vector<std::string> final_calls;
};

double percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * q))];
}

Figures run(const ctl::MetaStorePtr& store, const fs::path& root, double seconds, const SshdFixture* sshd = nullptr)
{
    std::vector<std::string> final_calls;
    const std::string tid = "T1";
    {
        fs::path file = root / ".plimo/meta/chats/T1.jsonl";
        fs::create_directories(file.parent_path());
        (void)bench_transcript::write_transcript(file, 3900 * 1024);
    }
    common::EventLoop loop;
    common::WorkerPool pool{2};
    loop.start();
    ctl::ChatControllerOptions o;
    o.root = root;
    o.meta_store = store;
    o.executor = loop.executor();
    o.pool = &pool;
    auto session = ctl::ChatController::create(std::move(o));
    ctl::ChatControllerLivePeer peer{*session};
    common::run_blocking_on_loop(loop, [&] { peer.set_run(tid, "R1"); });
    // The send that started the run saved the chat's state, as a real send does.
    (void)ctl::save_task_state({{"busy", true}, {"active_run_id", "R1"}}, tid, ctl::MetaRoot(store));

    const int patches = static_cast<int>(seconds * 30);
    std::vector<double> times;
    std::vector<double> copies;
    double final_s = 0;
    long long received = 0;
    const long long w0 = written_bytes();
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n <= patches; ++n) {
        const bool done = n == patches;
        bj::object bubble = patch(n);
        if (done)
            bubble["isDone"] = true;
        bj::object event{{"seq", n + 1}, {"kind", "bubble"}, {"run_id", "R1"}, {"done", done},
                         {"created_at", common::now_iso()}, {"bubble", std::move(bubble)}};
        const std::string text = common::dumps(event);
        received += static_cast<long long>(text.size());
        const auto t_copy = std::chrono::steady_clock::now();
        bj::value copy = event;
        copies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t_copy).count());
        const std::size_t calls_before = done && sshd != nullptr ? sshd->client_calls().size() : 0;
        const double t = common::run_blocking_on_loop(loop, [&]() -> boost::asio::awaitable<double> {
            const auto t0 = std::chrono::steady_clock::now();
            co_await peer.apply(std::move(copy), tid);
            co_return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        if (done) {
            final_s = t;
            if (sshd != nullptr) {
                const std::vector<std::string> calls = sshd->client_calls();
                final_calls.assign(calls.begin() + static_cast<std::ptrdiff_t>(calls_before), calls.end());
            }
        } else
            times.push_back(t);
        std::this_thread::sleep_until(started + std::chrono::microseconds(static_cast<long long>((n + 1) * 1e6 / 30)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the last background writes
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long long written = written_bytes() - w0;
    session.reset();
    loop.stop();
    loop.join();
    Figures f;
    f.median_ms = percentile(times, 0.5) * 1e3;
    f.p99_ms = percentile(times, 0.99) * 1e3;
    f.final_ms = final_s * 1e3;
    f.copy_ms = percentile(copies, 0.5) * 1e3;
    f.written_per_s = static_cast<double>(written) / elapsed;
    f.received_per_s = static_cast<double>(received) / elapsed;
    f.final_calls = std::move(final_calls);
    return f;
}

void print(const char* where, const Figures& f)
{
    std::printf("%s\n", where);
    std::printf("  event apply         median %8.3f ms  p99 %8.3f ms   one 200 KB copy %8.3f ms   p99 ratio %7.1f\n",
                f.median_ms, f.p99_ms, f.copy_ms, f.p99_ms / f.copy_ms);
    std::printf("  final bubble apply  %8.3f ms (its blobs, final row and task state written before it returns)\n",
                f.final_ms);
    if (!f.final_calls.empty()) {
        std::printf("  final bubble apply  %zu ssh/sftp commands\n", f.final_calls.size());
        // "all" prints each command whole; any other value its last 400 bytes.
        if (const char* show = std::getenv("PLIMO_BENCH_SHOW_CALLS"); show != nullptr) {
            const bool whole = std::string_view(show) == "all";
            for (const std::string& call : f.final_calls)
                std::printf("    %s\n",
                            call.substr(!whole && call.size() > 400 ? call.size() - 400 : 0).c_str());
        }
    }
    std::printf("  bytes written       %10.0f B/s   bytes received %10.0f B/s   ratio %6.2f\n", f.written_per_s,
                f.received_per_s, f.written_per_s / f.received_per_s);
}


// The writes of a run's end by themselves, on one store: its blob row, its
// final 200 KB row over the streamed one, its task state, its cursor; each
// round a new run in a 3.9 MiB chat, the streamed row and the state written
// first (untimed), as a streaming run leaves them. `grouped` sends them as
// the session does now (write_run_end); otherwise one call each, as the
// session made them before.
double run_end_once(const ctl::MetaStorePtr& store, const std::string& tid, int round, bool grouped)
{
    const std::string run = "E" + std::to_string(round);
    const std::string content(200 * 1000, 'e');
    auto row = [&](bool done) {
        return ctl::Row{{"kind", "bubble"}, {"run_id", run}, {"seq", round},
                        {"bubble", bj::object{{"type", "ai"}, {"content", content}, {"isDone", done}}}};
    };
    (void)ctl::upsert_transcript_item_in_tail(row(false), 4 << 20, tid, ctl::MetaRoot(store));
    (void)ctl::save_task_state({{"busy", true}, {"active_run_id", run}}, tid, ctl::MetaRoot(store));
    ctl::RunEndWrites w;
    w.blob_task_id = tid;
    w.blob_run_id = run;
    w.blob_rows = {ctl::tool_blob_row("c1", bj::object{{"path", "f"}}, "ok")};
    w.row = row(true);
    w.row_task_id = tid;
    w.row_max_bytes = 4 << 20;
    w.state_fields = bj::object{{"busy", false}, {"active_run_id", ""}};
    w.state_task_id = tid;
    w.last_rel = "meta/chats/" + tid + ".seq.json";
    w.last_text = "{\"after_seq\": " + std::to_string(round) + "}\n";
    const auto t0 = std::chrono::steady_clock::now();
    if (grouped) {
        const ctl::RunEndOutcome out = ctl::write_run_end(w, store);
        if (out.blob_error || out.row_error || out.state_error || out.last_error || !out.last_written)
            throw std::runtime_error("the run's end failed");
    } else {
        ctl::save_blob_rows(*store, w.blob_task_id, w.blob_run_id, w.blob_rows);
        (void)ctl::upsert_transcript_item_in_tail(*w.row, w.row_max_bytes, tid, ctl::MetaRoot(store));
        (void)ctl::save_task_state(*w.state_fields, tid, ctl::MetaRoot(store));
        store->write_bytes(w.last_rel, w.last_text);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e3;
}

struct EndFigures {
    std::vector<double> one_at_a_time;
    std::vector<double> grouped;
};

/// `rounds` of each way, taking turns on one chat.
EndFigures run_end(const ctl::MetaStorePtr& store, const fs::path& root, int rounds)
{
    const std::string tid = "T2";
    const fs::path file = root / ".plimo/meta/chats/T2.jsonl";
    fs::create_directories(file.parent_path());
    (void)bench_transcript::write_transcript(file, 3900 * 1024);
    EndFigures f;
    for (int i = 0; i < rounds; ++i) {
        f.one_at_a_time.push_back(run_end_once(store, tid, 2 * i, false));
        f.grouped.push_back(run_end_once(store, tid, 2 * i + 1, true));
    }
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const bool smoke = bench_timing::smoke_run();
    std::string pattern = (fs::temp_directory_path() / "plimo-live-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    int rc = 0;
    {
        std::ifstream loadavg("/proc/loadavg");
        std::string one, five, fifteen;
        loadavg >> one >> five >> fifteen;
        std::printf("load average %s %s %s\n", one.c_str(), five.c_str(), fifteen.c_str());
    }
    try {
        const fs::path local = dir / "local";
        fs::create_directories(local);
        const Figures local_figures = run(std::make_shared<ctl::LocalMetaStore>(local), local, seconds);
        print("local store", local_figures);

        SshdFixture sshd;
        mcp::SshConnection conn{mcp::SshHost({.host = std::string(SshdFixture::ALIAS)})};
        sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
        auto round_trip_ms = [&] {
            std::vector<double> runs;
            for (int i = 0; i < (smoke ? 1 : 7); ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                (void)conn.run("true");
                runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }
            std::sort(runs.begin(), runs.end());
            return runs[runs.size() / 2] * 1e3;
        };
        const double before_ms = round_trip_ms();
        std::printf("one ssh command on this machine: median %.1f ms\n", before_ms);
        const fs::path remote = sshd.dir() / "ws";
        fs::create_directories(remote);
        const auto remote_store = std::make_shared<ctl::RemoteMetaStore>(conn, remote.string());
        const Figures ssh_figures = run(remote_store, remote, seconds, &sshd);
        print("SSH store (throwaway sshd)", ssh_figures);
        const double rtt_ms = (before_ms + round_trip_ms()) / 2;
        const double target_ms = 3 * rtt_ms + local_figures.final_ms;
        std::printf("  final bubble apply  %8.3f ms vs 3 round trips + the local figure %8.3f ms   ratio %5.2f\n",
                    ssh_figures.final_ms, target_ms, ssh_figures.final_ms / target_ms);

        // The run's end by itself, the two ways taking turns, on both stores.
        const int ROUNDS = smoke ? 1 : 8;
        const fs::path local_end = dir / "local-end";
        fs::create_directories(local_end);
        const EndFigures on_local = run_end(std::make_shared<ctl::LocalMetaStore>(local_end), local_end, ROUNDS);
        const EndFigures on_ssh = run_end(remote_store, remote, ROUNDS);
        const double local_ms = percentile(on_local.grouped, 0.5);
        const double grouped_ms = percentile(on_ssh.grouped, 0.5);
        const double single_ms = percentile(on_ssh.one_at_a_time, 0.5);
        std::printf("run end writes (blob row, final row, state, cursor), median of %d rounds each, turns taken\n",
                    ROUNDS);
        std::printf("  local store         grouped %8.3f ms   one call each %8.3f ms\n", local_ms,
                    percentile(on_local.one_at_a_time, 0.5));
        std::printf("  SSH store           grouped %8.3f ms   one call each %8.3f ms   ratio %5.2f\n", grouped_ms,
                    single_ms, grouped_ms / single_ms);
        std::printf("  SSH grouped vs 3 round trips (%.1f ms) + local grouped: %8.3f ms   ratio %5.2f\n", rtt_ms,
                    3 * rtt_ms + local_ms, grouped_ms / (3 * rtt_ms + local_ms));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "live bubble bench failed: %s\n", e.what());
        rc = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return rc;
}
