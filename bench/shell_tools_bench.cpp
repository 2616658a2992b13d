// The Bash tool against the plain cost of what it runs, in the same run:
//   `true` through call_tool("Bash") (argument reading, workspace checks, the
//   environment copy, a job with its thread and the soft wait's wake-up)
//     vs  spawning `bash -lc true` with the spawn helper and waiting for it
// Each figure is the median of 5 rounds of N sequential calls.
//
// Usage: vyn_shell_tools_bench [calls per round]   (default 100)
// HOME is a scratch directory, so the login shells read no file of the user.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

#include "timing.hpp"

namespace {

namespace vm = quorv_ai_agent_vyn::mcp_os;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

void bash_tool(int calls)
{
    for (int i = 0; i < calls; ++i) {
        json::value args(json::object{{"command", "true"}});
        json::object result = vm::call_tool("Bash", args);
        if (result.at("isError").as_bool())
            throw std::runtime_error("Bash true failed");
    }
}

void direct_spawn(int calls)
{
    for (int i = 0; i < calls; ++i) {
        auto result = common::run({.argv = {"bash", "-lc", "true"}});
        if (result.returncode != 0)
            throw std::runtime_error("bash -lc true failed");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    process_test::TempDir scratch;
    ::setenv("HOME", scratch.path().c_str(), 1);
    const std::filesystem::path root = scratch.path() / "workspace";
    std::filesystem::create_directories(root);
    vm::WorkspaceRootScope bound(root);

    bash_tool(5); // warm-up: first job thread, first spawn
    direct_spawn(5);
    const double tool = bench_timing::median_seconds([&] { bash_tool(calls); }, 5);
    const double spawn = bench_timing::median_seconds([&] { direct_spawn(calls); }, 5);
    std::printf("Bash `true` through call_tool: %.3f ms per call\n", tool * 1000.0 / calls);
    std::printf("bash -lc true spawned directly: %.3f ms per call (baseline)\n", spawn * 1000.0 / calls);
    std::printf("ratio: %.2f\n", tool / spawn);
    return 0;
}
