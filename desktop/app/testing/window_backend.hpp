// The real vyn-backend behind a window test: served on a free loopback port
// with the stand-ins behind it, its home, state and cache in the test's
// folder, no session bus, and waited for until /health answers.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "quorv_ai_agent_vyn/common/system/process.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace plimo_window_test {

namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;

struct WindowBackend {
    common::Process process;
    std::string url;   // "http://127.0.0.1:PORT"
    bool healthy = false;
};

// Ends a backend that still runs: SIGTERM to its group, SIGKILL after 30 s.
inline void stop_window_backend(common::Process& backend)
{
    if (backend.pid() > 0 && !backend.returncode()) {
        backend.kill_group(SIGTERM);
        if (!backend.wait_for(std::chrono::seconds(30))) backend.kill_group(SIGKILL);
    }
}

// `extra_env` adds to (or overrides) the backend's environment. Without a
// session bus the sign-in stays in the backend's memory, no keyring daemon
// is started, and a file manager's calls are the window's alone. `port`:
// the one to serve on (a restart the window must find again), 0 a free one.
inline WindowBackend start_window_backend(const fs::path& tmp, std::string_view token,
                                          const stand_in_test::StandInProgram& stand_ins,
                                          const std::map<std::string, std::string>& extra_env = {}, int port = 0)
{
    using namespace std::chrono_literals;
    WindowBackend b;
    if (port == 0) port = common::testing::closed_loopback_port();
    if (port <= 0) return b;
    b.url = "http://127.0.0.1:" + std::to_string(port);
    std::map<std::string, std::string> env{
        {"HOME", (tmp / "home").string()},
        {"PLIMO_DATA_DIR", (tmp / "state").string()},
        {"PLIMO_CACHE_DIR", (tmp / "backend-cache").string()},
        {"PLIMO_LAUNCH_TOKEN", std::string(token)},
        {"PLIMO_DESKTOP", "1"},
        {"PLIMO_MCP_ROUTER_URL", stand_ins.router()},
        {"PLIMO_IDENTITY_ISSUER", stand_ins.identity()},
        {"PLIMO_PUBLIC_CONTENT_BASE", stand_ins.content()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-bus").string()},
    };
    for (const auto& [name, value] : extra_env) env[name] = value;
    b.process = common::Process::spawn({
        .argv = {PLIMO_VYN_BACKEND, "serve", "--host", "127.0.0.1", "--port", std::to_string(port)},
        .env = {.set = std::move(env), .unset = {"PLIMO_PERSIST_TUNNEL_TASKS", "PLIMO_WORKSPACE_REGISTRY", "WORKSPACE"}},
        .in = common::Stdio::Null,
        .out = common::Stdio::Inherit,
        .err = common::Stdio::Inherit,
    });
    for (int i = 0; i < 600 && !b.healthy && !b.process.poll(); ++i) {
        const auto r = common::run({.argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                             "X-Plimo-Token: " + std::string(token), b.url + "/health"},
                                    .in = common::Stdio::Null},
                                   {.timeout = 30s});
        b.healthy = r.out == "200";
        if (!b.healthy) std::this_thread::sleep_for(100ms);
    }
    return b;
}

}  // namespace plimo_window_test
