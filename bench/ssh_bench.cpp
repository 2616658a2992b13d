// The batched head read of the SSH transport against one `ssh cat` per file,
// over the same master of a throwaway loopback sshd: 200 small files, the
// chat list's typical pass. The counter "ratio" is batched time / per-file
// time (below 1.0: the batch is faster).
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

} // namespace

BENCHMARK(BM_RemoteGrepVsSshRg)->UseManualTime()->Iterations(iterations(20))->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadHeadMany200VsSingleCat)->UseManualTime()->Iterations(iterations(2))->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
