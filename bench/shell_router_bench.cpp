// A Bash `echo` sent by the router through the tunnel client, with the
// stand-in router in-process on loopback, against the trivial os tool call
// (a handler that answers at once) through the same road in the same run:
// the difference is what the Bash tool adds (its job, the bash child).
// Prints each median beside its baseline and the ratio.
//
// Usage: vyn_shell_router_bench [calls]   (default 200)
// HOME is a scratch directory, so the login shells read no file of the user.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorv_ai_agent_vyn/common/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/logging.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/tools.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"
#include "stand_ins/stand_ins.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace mo = quorv_ai_agent_vyn::mcp_os;
namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace si = plimo::stand_ins;
using namespace std::chrono_literals;

int main(int argc, char** argv)
{
    vc::configure_logging(spdlog::level::err);
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    process_test::TempDir scratch;
    ::setenv("HOME", scratch.path().c_str(), 1);
    const std::filesystem::path workspace = scratch.path() / "workspace";
    std::filesystem::create_directories(workspace);
    mo::register_task_workspace("bench-task", workspace);
    mo::ScopedOsTool noop("noop", [](json::object&) { return mo::tool_result("ok"); });

    si::StandIns stand_ins;
    stand_ins.start();
    vc::EventLoop loop;
    loop.start();
    vc::WorkerPool pool(4);
    auto client = vc::run_blocking_on_loop(loop, [&] {
        return tunnel::TunnelClient::create(loop.executor(), pool,
                                            {.router_url = stand_ins.router_url(), .registry_dir = scratch.path()});
    });
    std::atomic<bool> done{false};
    loop.spawn(
        [](std::shared_ptr<tunnel::TunnelClient> c, std::atomic<bool>* d) -> asio::awaitable<void> {
            co_await c->run_forever();
            *d = true;
        }(client, &done),
        "tunnel");
    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->wait_ready(30); });
    const bool bound = vc::run_blocking_on_loop(
        loop, [&]() -> asio::awaitable<bool> { co_return co_await client->register_task("bench-task"); });
    if (!bound) {
        std::fprintf(stderr, "bind failed\n");
        return 1;
    }

    const auto median_call = [&](const char* name, const json::object& args) {
        std::vector<double> times;
        for (int i = 0; i < calls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            si::ToolCallOutcome outcome = stand_ins.call_tool("bench-task", "run-1", "os", name, args, 60s);
            times.push_back(bench_timing::seconds_since(t0));
            if (outcome.status != si::ToolCallOutcome::Status::Answered || !outcome.response.contains("result")
                || outcome.response.at("result").at("isError").as_bool())
                std::fprintf(stderr, "%s call failed\n", name);
        }
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    };

    const json::object echo{{"command", "echo hi"}};
    median_call("noop", {});
    median_call("Bash", echo); // warm-up
    const double trivial = median_call("noop", {});
    const double bash = median_call("Bash", echo);
    std::printf("Bash `echo hi` through the router: %.3f ms median\n", bash * 1000.0);
    std::printf("trivial tool call through the router: %.3f ms median (baseline)\n", trivial * 1000.0);
    std::printf("ratio: %.2f\n", bash / trivial);

    vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await client->close(); });
    for (int i = 0; i < 3000 && !done; ++i)
        std::this_thread::sleep_for(10ms);
    vc::run_blocking_on_loop(loop, [&] { client.reset(); });
    mo::unregister_task_workspace("bench-task");
    return 0;
}
