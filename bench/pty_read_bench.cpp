// Terminal reads for the agent, each figure with its baseline from the same
// run:
//   output throughput of `yes` with 1 to 4 waiting reads pending (each
//     searching the new output for its exit marker)
//     vs  the same terminal output with no read pending
//   wake-up of a waiting read after its marker arrives (median, p99)
//     vs  a bare condition-variable wake-up between two threads
//   snapshot_for_ui of eight full rings
//     vs  base64 of the same bytes
//
// Usage: vyn_pty_read_bench [MB of output per run (default 32)] [throughput|wakeup|snapshot|all] [rounds (default 11)]
// The throughput runs swing with the machine's load: each round runs every
// reader count once, in turns, and each figure is the median over the
// rounds, with the ratio's spread (the middle half of the per-round ratios).
// The shells read no login file of the user (HOME is a scratch directory).
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) sends 64 KiB per
// throughput run and times 5 wake-ups of each kind and one snapshot of each
// kind instead of 200 and 40.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include "pty_scratch.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace vm = quorv_ai_agent_vyn::mcp_os;
using clock_type = std::chrono::steady_clock;

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

using bench_pty::Scratch;

vm::StartOptions options(const Scratch& scratch, std::string command)
{
    return {.command = std::move(command), .cwd = scratch.home.string(), .env = scratch.env()};
}

// Chunks of output and, of them, the ones that woke the marker searches,
// over every throughput run: a count the machine's load does not move.
std::uint64_t chunks_seen = 0;
std::uint64_t marker_wakes = 0;

// Bytes per second of `yes` through one terminal, from its first output to
// the shell's end, with `readers` waiting reads pending all along.
double yes_rate(const Scratch& scratch, long bytes, int readers)
{
    bench_pty::OutputProbe probe;
    vm::PtySessionManager manager;
    manager.set_on_change(probe.callback());
    const json::object r =
        manager.start(options(scratch, "yes | head -c " + std::to_string(bytes) + "; exit"));
    if (!r.at("ok").as_bool())
        throw std::runtime_error("start failed");
    const std::string id(r.at("session_id").as_string());
    std::vector<std::thread> pending;
    for (int i = 0; i < readers; ++i)
        pending.emplace_back([&] { (void)manager.read_for_llm(id, {.wait_exit = true}); });
    const auto deadline = clock_type::now() + std::chrono::seconds(300);
    while (clock_type::now() < deadline && !probe.exited.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto end = clock_type::now();
    for (auto& t : pending)
        t.join();
    if (readers > 0) {
        auto s = manager.get(id);
        std::lock_guard guard(s->lock_);
        chunks_seen += s->seq;
        marker_wakes += s->marker_changes_;
    }
    return static_cast<double>(probe.bytes.load()) / std::chrono::duration<double>(end - probe.first()).count();
}

// Seconds from the marker's arrival (the "output" notice that carries it) to
// the return of the read that waited for it, per run.
std::vector<double> marker_wakeups(const Scratch& scratch, int runs)
{
    std::mutex mutex;
    std::string awaited;
    clock_type::time_point seen{};
    vm::PtySessionManager manager;
    manager.set_on_change([&](const std::string&, const std::string& reason, std::optional<std::string_view> data,
                              const std::string&) {
        if (reason != "output" || !data)
            return;
        std::lock_guard guard(mutex);
        if (!awaited.empty() && data->find(awaited) != std::string_view::npos)
            seen = clock_type::now();
    });
    const json::object r = manager.start(options(scratch, ""));
    const std::string id(r.at("session_id").as_string());
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        (void)manager.write_text(id, "true", false, true);
        std::string token;
        {
            auto s = manager.get(id);
            std::lock_guard guard(s->lock_);
            token = s->exit_token.value_or("");
        }
        {
            std::lock_guard guard(mutex);
            awaited = "__VYN_EXIT_" + token + "__0__";
            seen = {};
        }
        (void)manager.read_for_llm(id, {.wait_exit = true});
        const auto back = clock_type::now();
        std::lock_guard guard(mutex);
        if (seen != clock_type::time_point{})
            out.push_back(std::max(0.0, std::chrono::duration<double>(back - seen).count()));
    }
    return out;
}

// One waiter that stays asleep on a condition variable between rounds; the
// notifier stamps the time just before it wakes it.
std::vector<double> bare_wakeups(int runs)
{
    std::mutex mutex;
    std::condition_variable cv;
    int round = 0;
    int answered = 0;
    clock_type::time_point sent{};
    std::vector<double> out;
    std::thread waiter([&] {
        std::unique_lock lock(mutex);
        for (int i = 1; i <= runs; ++i) {
            cv.wait(lock, [&] { return round >= i; });
            out.push_back(std::chrono::duration<double>(clock_type::now() - sent).count());
            answered = i;
        }
    });
    for (int i = 1; i <= runs; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the waiter is asleep by now
        {
            std::lock_guard lock(mutex);
            sent = clock_type::now();
            round = i;
        }
        cv.notify_all();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            std::lock_guard lock(mutex);
            if (answered == i)
                break;
        }
    }
    waiter.join();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const long mb = argc > 1 ? std::atol(argv[1]) : 32;
        const std::string only = argc > 2 ? argv[2] : "";
        const auto runs = [&](const char* part) { return only.empty() || only == "all" || only == part; };
        const Scratch scratch;
        const bool smoke = bench_timing::smoke_run();
        const long bytes = smoke ? 64 << 10 : mb << 20;

        const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 11;
        std::vector<std::vector<double>> rates(5);
        for (int round = 0; round < (runs("throughput") ? rounds : 0); ++round)
            for (int readers = 0; readers <= 4; ++readers)
                rates[static_cast<std::size_t>(readers)].push_back(yes_rate(scratch, bytes, readers));
        const double base = runs("throughput") ? quantile(rates[0], 0.5) : 0;
        if (runs("throughput"))
            std::printf("yes throughput, no read pending: %.0f MB/s (median of %d)\n", base / 1e6, rounds);
        for (int readers = 1; readers <= (runs("throughput") ? 4 : 0); ++readers) {
            const auto& mine = rates[static_cast<std::size_t>(readers)];
            const double rate = quantile(mine, 0.5);
            // Each round's ratio against the same round's baseline.
            std::vector<double> ratios;
            for (std::size_t i = 0; i < mine.size(); ++i)
                ratios.push_back(mine[i] / rates[0][i]);
            std::printf("yes throughput, %d waiting read(s) pending: %.0f MB/s   ratio %.2f   per-round ratio "
                        "median %.2f (middle half %.2f-%.2f)\n",
                        readers, rate / 1e6, rate / base, quantile(ratios, 0.5), quantile(ratios, 0.25),
                        quantile(ratios, 0.75));
        }
        if (runs("throughput"))
            std::printf("chunks of output with reads pending: %llu, of them waking the marker searches: %llu\n",
                        static_cast<unsigned long long>(chunks_seen), static_cast<unsigned long long>(marker_wakes));

        const int wakeups = smoke ? 5 : 200;
        const std::vector<double> ours = runs("wakeup") ? marker_wakeups(scratch, wakeups) : std::vector<double>{};
        const std::vector<double> bare = runs("wakeup") ? bare_wakeups(wakeups) : std::vector<double>{};
        if (!ours.empty())
            std::printf("marker wake-up: median %.1f us  p99 %.1f us   bare cv wake-up: median %.1f us  p99 %.1f us   "
                        "median ratio %.2f\n",
                        quantile(ours, 0.5) * 1e6, quantile(ours, 0.99) * 1e6, quantile(bare, 0.5) * 1e6,
                        quantile(bare, 0.99) * 1e6, quantile(ours, 0.5) / quantile(bare, 0.5));

        if (!runs("snapshot"))
            return 0;
        vm::PtySessionManager manager;
        std::vector<std::string> ids;
        for (int i = 0; i < 8; ++i) {
            const json::object r = manager.start(options(scratch, "head -c 400000 /dev/urandom | base64"));
            ids.emplace_back(r.at("session_id").as_string());
        }
        const auto full = [&] {
            for (const auto& id : ids) {
                auto s = manager.get(id);
                std::lock_guard guard(s->lock_);
                if (s->ring_.size() < vm::RING_MAX_BYTES)
                    return false;
            }
            return true;
        };
        const auto deadline = clock_type::now() + std::chrono::seconds(60);
        while (!full() && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the commands have ended
        std::vector<std::string> rings;
        for (const auto& id : ids) {
            auto s = manager.get(id);
            std::lock_guard guard(s->lock_);
            rings.push_back(s->ring_.contents());
        }
        // Taken in turns, so a change of the machine's load meets both. The
        // eight texts of the baseline are held together, as one message
        // holds them.
        std::size_t sink = 0;
        std::vector<double> snaps;
        std::vector<double> bares;
        for (int i = 0; i < (smoke ? 1 : 40); ++i) {
            auto t0 = clock_type::now();
            sink += manager.snapshot_for_ui().size();
            snaps.push_back(bench_timing::seconds_since(t0));
            t0 = clock_type::now();
            {
                std::vector<std::string> texts;
                for (const auto& ring : rings)
                    texts.push_back(quorv_ai_agent_vyn::common::base64_encode(ring));
                sink += texts.size();
            }
            bares.push_back(bench_timing::seconds_since(t0));
        }
        const double snap = quantile(snaps, 0.5);
        const double b64 = quantile(bares, 0.5);
        std::printf("snapshot_for_ui of 8 full rings: %.2f ms   bare base64 of the same bytes: %.2f ms   ratio %.2f%s\n",
                    snap * 1e3, b64 * 1e3, snap / b64, sink == 0 ? " (empty)" : "");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pty read bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
