// Terminal sessions against bare forkpty, each figure with its baseline from
// the same run:
//   output throughput of `yes` through the reader, ring and change callback
//     vs  a bare forkpty read loop (4096-byte reads) on the same command
//   time from `start` to the shell's first output
//     vs  a bare forkpty and exec of `bash -l` to its first output
//
// Usage: vyn_pty_bench [MB of output]   (default 64)
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) takes one round of
// each pair.
// The shells read no login file of the user (HOME is a scratch directory).
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/mcp_os/terminals/pty_session.hpp"

#include "pty_scratch.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
namespace vm = quorv_ai_agent_vyn::mcp_os;
using clock_type = std::chrono::steady_clock;

using bench_timing::seconds_since;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

using bench_pty::Scratch;

struct BareRun {
    double first_output_s = 0; // from before the fork
    double stream_s = 0;       // first byte to end of output
    std::size_t bytes = 0;
};

// forkpty + exec of `argv`, then a poll/read loop of 4096-byte reads until
// the terminal ends.
BareRun bare_forkpty(const Scratch& scratch, std::vector<std::string> argv)
{
    std::vector<std::string> env_text;
    for (const auto& [k, v] : scratch.env())
        env_text.push_back(k + "=" + v);
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env_text)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const winsize size{32, 120, 0, 0};
    BareRun run;
    const auto t0 = clock_type::now();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        ::chdir(scratch.home.c_str());
        ::execve("/bin/bash", cargv.data(), cenv.data());
        ::_exit(127);
    }
    std::array<char, 4096> buffer{};
    clock_type::time_point first{};
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 500) < 0)
            break;
        const ssize_t n = ::read(master, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        if (run.bytes == 0) {
            first = clock_type::now();
            run.first_output_s = seconds_since(t0);
        }
        run.bytes += static_cast<std::size_t>(n);
        if (argv.size() == 2) // the interactive shell: its first output is all we wait for
            break;
    }
    run.stream_s = seconds_since(first);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return run;
}

struct ManagerRun {
    double first_output_s = 0;
    double stream_s = 0;
    std::size_t bytes = 0;
};

ManagerRun through_manager(const Scratch& scratch, const std::string& command, bool until_exit)
{
    bench_pty::OutputProbe probe;
    vm::PtySessionManager manager;
    manager.set_on_change(probe.callback());
    ManagerRun run;
    const auto t0 = clock_type::now();
    const auto r = manager.start({.command = command, .cwd = scratch.home.string(), .env = scratch.env()});
    if (!r.at("ok").as_bool())
        throw std::runtime_error("start failed");
    const auto deadline = clock_type::now() + std::chrono::seconds(120);
    while (clock_type::now() < deadline && (until_exit ? !probe.exited.load() : probe.bytes.load() == 0))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto end = clock_type::now();
    const auto first = probe.first();
    run.first_output_s = std::chrono::duration<double>(first - t0).count();
    run.stream_s = std::chrono::duration<double>(end - first).count();
    run.bytes = probe.bytes.load();
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const long mb = argc > 1 ? std::atol(argv[1]) : 64;
        const Scratch scratch;
        const std::string yes = "yes | head -c " + std::to_string(mb << 20);

        const bool smoke = bench_timing::smoke_run();
        std::vector<double> ours_rate;
        std::vector<double> bare_rate;
        for (int i = 0; i < (smoke ? 1 : 3); ++i) {
            const ManagerRun m = through_manager(scratch, yes + "; exit", true);
            const BareRun b = bare_forkpty(scratch, {"bash", "-c", yes});
            ours_rate.push_back(static_cast<double>(m.bytes) / m.stream_s);
            bare_rate.push_back(static_cast<double>(b.bytes) / b.stream_s);
        }
        const double ours = median(ours_rate);
        const double bare = median(bare_rate);
        std::printf("yes throughput: reader+ring+callback %.0f MB/s   bare forkpty loop %.0f MB/s   ratio %.2f\n",
                    ours / 1e6, bare / 1e6, ours / bare);

        std::vector<double> ours_start;
        std::vector<double> bare_start;
        for (int i = 0; i < (smoke ? 1 : 15); ++i) {
            ours_start.push_back(through_manager(scratch, "", false).first_output_s);
            bare_start.push_back(bare_forkpty(scratch, {"bash", "-l"}).first_output_s);
        }
        const double os = median(ours_start);
        const double bs = median(bare_start);
        std::printf("start to first output: start() %.1f ms   bare forkpty+exec bash -l %.1f ms   ratio %.2f\n",
                    os * 1e3, bs * 1e3, os / bs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pty bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
