// The batched head read of the SSH transport against one `ssh cat` per file,
// over the same master of a throwaway loopback sshd: 200 small files, the
// chat list's typical pass. The counter "ratio" is batched time / per-file
// time (below 1.0: the batch is faster).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "quorv_ai_agent_vyn/common/testing/sshd_fixture.hpp"
#include "quorv_ai_agent_vyn/common/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/ssh_remote.hpp"

namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

constexpr int FILES = 200;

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

} // namespace

BENCHMARK(BM_ReadHeadMany200VsSingleCat)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
