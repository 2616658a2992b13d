// The batched head read of the SSH transport against one `ssh cat` per file,
// over the same master of a throwaway loopback sshd: 200 small files, the
// chat list's typical pass. The counter "ratio" is batched time / per-file
// time (below 1.0: the batch is faster).
//
// A short command on the host's command channel against the same command on
// a child of its own, over the same master: the counter "ratio" is channel
// time / child time. BM_ChannelShortBesideLong runs the same short command
// on the channel while another thread's command holds one of the host's
// channels (a lock wait held elsewhere, a big transfer): "ratio" is its time
// then / its time alone, near 1.0 when a long command holds no short one.
//
// The Grep tool on an SSH workspace against running the same `rg` command
// over the same master: the tool adds its probe for `rg`, so about two round
// trips against one. The counter "ratio" is tool time / bare command time.
//
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes one iteration of
// each on 10 files.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/search/search.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh/ssh_remote.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

const int FILES = bench_timing::smoke_run() ? 10 : 200;

int iterations(int full)
{
    return bench_timing::smoke_run() ? 1 : full;
}

void BM_ReadHeadMany200VsSingleCat(benchmark::State& state)
{
    vc::testing::SshdFixture sshd;
    mo::SshConnection conn(mo::SshHost({.host = std::string(vc::testing::SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    const fs::path dir = sshd.dir() / "chats";
    fs::create_directories(dir);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < FILES; ++i) {
        const fs::path file = dir / (std::to_string(i) + ".jsonl");
        std::ofstream(file) << "{\"role\": \"user\", \"text\": \"message " << i << "\"}\n";
        pairs.emplace_back(file.filename().string(), file.string());
    }

    using clock = std::chrono::steady_clock;
    double single_s = 0;
    double batch_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (const auto& [name, path] : pairs)
            benchmark::DoNotOptimize(conn.run("cat " + vc::shlex_quote(path)));
        const auto t1 = clock::now();
        auto heads = conn.read_head_many(pairs);
        const auto t2 = clock::now();
        if (heads.size() != pairs.size())
            state.SkipWithError("batched read lost files");
        single_s += std::chrono::duration<double>(t1 - t0).count();
        const double batch = std::chrono::duration<double>(t2 - t1).count();
        batch_s += batch;
        state.SetIterationTime(batch);
    }
    state.counters["ratio"] = batch_s / single_s;
    state.counters["single_cat_ms"] = single_s * 1e3 / static_cast<double>(state.iterations());
}

void BM_RemoteGrepVsSshRg(benchmark::State& state)
{
    vc::testing::SshdFixture sshd;
    const fs::path root = sshd.dir() / "workspace";
    mo::SshHost host({.host = std::string(vc::testing::SshdFixture::ALIAS), .remote_path = root.string()});
    mo::SshConnection conn(host);
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    for (int i = 0; i < FILES; ++i) {
        const fs::path dir = root / ("dir" + std::to_string(i % 10));
        fs::create_directories(dir);
        std::ofstream(dir / (std::to_string(i) + ".py")) << "def f" << i << "():\n    return " << i << "\n";
    }
    fs::create_directories(sshd.dir() / "stub");
    mo::WorkspaceBindingScope scope(mo::WorkspaceBinding{
        .local_root = sshd.dir() / "stub", .remote = std::make_shared<const mo::SshHost>(host)});
    const std::string command = "cd " + vc::shlex_quote(root.string()) +
                                " && rg --no-ignore --hidden -n -g '!.plimo/**' -e 'return 1' . 2>&1 | head -n 500";
    boost::json::object args;
    args["pattern"] = "return 1";

    using clock = std::chrono::steady_clock;
    double tool_s = 0;
    double bare_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const boost::json::object result = mo::tool_fs_grep(args);
        const auto t1 = clock::now();
        const mo::RemoteResult bare = conn.run(command);
        const auto t2 = clock::now();
        if (result.at("isError").as_bool() || bare.out.empty())
            state.SkipWithError("the search failed");
        const double tool = std::chrono::duration<double>(t1 - t0).count();
        tool_s += tool;
        bare_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(tool);
    }
    state.counters["ratio"] = tool_s / bare_s;
    state.counters["bare_rg_ms"] = bare_s * 1e3 / static_cast<double>(state.iterations());
}

void BM_ChannelVsChild(benchmark::State& state)
{
    vc::testing::SshdFixture sshd;
    mo::SshConnection conn(mo::SshHost({.host = std::string(vc::testing::SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    const std::string command = "printf '%s\\n' ok";
    (void)conn.run(command, {.road = mo::RemoteRoad::Channel}); // opened once, as a session's first command does
    using clock = std::chrono::steady_clock;
    double channel_s = 0;
    double child_s = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const mo::RemoteResult on_channel = conn.run(command, {.road = mo::RemoteRoad::Channel});
        const auto t1 = clock::now();
        const mo::RemoteResult on_child = conn.run(command);
        const auto t2 = clock::now();
        if (on_channel.out != "ok\n" || on_child.out != "ok\n")
            state.SkipWithError("a command failed");
        const double channel = std::chrono::duration<double>(t1 - t0).count();
        channel_s += channel;
        child_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(channel);
    }
    state.counters["ratio"] = channel_s / child_s;
    state.counters["child_ms"] = child_s * 1e3 / static_cast<double>(state.iterations());
}

void BM_ChannelShortBesideLong(benchmark::State& state)
{
    vc::testing::SshdFixture sshd;
    mo::SshConnection conn(mo::SshHost({.host = std::string(vc::testing::SshdFixture::ALIAS)}));
    sshd.open_master(conn.login_command(), conn.host_cfg().control_socket());
    const std::string command = "printf '%s\\n' ok";
    const fs::path released = sshd.dir() / "released";
    using clock = std::chrono::steady_clock;
    auto short_ms = [&] {
        const auto t0 = clock::now();
        if (conn.run(command, {.road = mo::RemoteRoad::Channel}).out != "ok\n")
            return -1.0;
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };
    for (int i = 0; i < 3; ++i)
        (void)short_ms(); // the channels open
    double alone = 0;
    double beside = 0;
    for (auto _ : state) {
        alone += short_ms();
        fs::remove(released);
        std::thread holder([&] {
            (void)conn.run("n=0; while [ ! -e " + vc::shlex_quote(released.string()) +
                               " ] && [ $n -lt 300 ]; do sleep 0.05; n=$((n+1)); done",
                           {.road = mo::RemoteRoad::Channel});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the holder's command is on the host
        const double took = short_ms();
        std::ofstream(released).put('x');
        holder.join();
        beside += took;
        state.SetIterationTime(took / 1e3);
    }
    state.counters["ratio"] = beside / alone;
    state.counters["alone_ms"] = alone / static_cast<double>(state.iterations());
}

} // namespace

BENCHMARK(BM_ChannelVsChild)->UseManualTime()->Iterations(iterations(30))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelShortBesideLong)->UseManualTime()->Iterations(iterations(5))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteGrepVsSshRg)->UseManualTime()->Iterations(iterations(20))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeadMany200VsSingleCat)->UseManualTime()->Iterations(iterations(2))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
