// The workspace hub: the load of 20 enabled local workspaces against the load
// of one in the same run (they start concurrently, so the ratio stays far
// below 20), and one "status" of a session routed to 20 tabs that view its
// workspace against routing it to one tab.
//
// Usage: vyn_workspace_hub_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

#include "timing.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// Builds hubs on a single event loop and times two things on them: loading a saved registry of
// workspaces, and routing a status message to registered viewers. Everything that touches a hub
// after its creation is pushed onto the loop and waited for from the main thread, so captured
// references stay valid. The scratch folder holds both the workspaces and the state directory, and
// lives as long as the one Bench object that main uses for all measurements.
constexpr int RUNS = 7;
constexpr int ROUTES = 2000;

// The message is taken by value, so the coroutine frame owns its copy and does not depend on the
// reference the emit lambda was given.
asio::awaitable<void> drop(json::object)
{
    co_return;
}

struct Bench {
    fs::path scratch;
    common::EventLoop loop;
    common::WorkerPool pool;

    Bench()
    {
        // mkdtemp replaces the X's in place, hence a writable array and not a string literal.
        char tmpl[] = "/tmp/plimo-hub-bench-XXXXXX";
        scratch = ::mkdtemp(tmpl);
        ::setenv("PLIMO_DATA_DIR", (scratch / "state").c_str(), 1);
        loop.start();
    }
    ~Bench()
    {
        // The loop is stopped and joined before the folder goes, and before the pool and loop
        // members are destroyed.
        loop.stop();
        loop.join();
        // With an error_code, remove_all reports filesystem errors there; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    std::shared_ptr<ctl::WorkspaceHub> hub()
    {
        return ctl::WorkspaceHub::create(
            ctl::HubOptions{.router_url = "http://127.0.0.1:9", .executor = loop.executor(), .pool = &pool});
    }

    // Seconds to load `count` enabled local workspaces, each in a fresh folder.
    double load(int count, int round)
    {
        ctl::RegistryDocument doc;
        for (int i = 0; i < count; ++i) {
            // Round 3, workspace 4 gives r3/w4, so no folder is shared between rounds.
            const fs::path root = scratch / ("r" + std::to_string(round)) / ("w" + std::to_string(i));
            fs::create_directories(root);
            doc.workspaces.push_back(ctl::WorkspaceRow{.id = "w" + std::to_string(i), .path = root.string()});
        }
        // The registry must be on disk before the hub is asked to load the enabled sessions.
        ctl::save_registry(doc);
        auto h = hub();
        auto t0 = std::chrono::steady_clock::now();
        common::run_blocking_on_loop(loop, [&] { return h->load_enabled_sessions(); });
        const double took = bench_timing::seconds_since(t0);
        common::run_blocking_on_loop(loop, [&] { return h->stop_background(); });
        return took;
    }

    // Seconds to route ROUTES "status" messages of one session to `tabs` viewers.
    double route(int tabs)
    {
        auto h = hub();
        ctl::ChatControllerOptions o;
        o.root = scratch;
        o.workspace_registry_id = "W";
        o.executor = loop.executor();
        o.pool = &pool;
        auto session = ctl::ChatController::create(std::move(o));
        for (int i = 0; i < tabs; ++i) {
            auto emit = std::make_shared<const ctl::EmitFn>([](const json::object& m) { return drop(m); });
            // Registration and the authenticated flag are set in one step on the loop, under the
            // same id "W" that the messages are routed to.
            common::run_blocking_on_loop(loop, [&] { h->register_client(emit, "W")->authenticated = true; });
        }
        const json::object status{{"type", "status"}, {"busy", true}, {"task_id", "t1"}, {"text", "running"}};
        return bench_timing::median_seconds(
            [&] {
                // One hop to the loop covers all ROUTES messages, so the cost of crossing threads
                // is spread over 2000 of them. Each route is awaited before the next begins.
                common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < ROUTES; ++i) co_await h->route_workspace_event("W", status, session);
                });
            },
            RUNS);
    }
};

} // namespace

int main()
{
    Bench bench;
    // Shared by both load measurements, so the second continues the numbering and never meets the
    // first one's folders.
    int round = 0;
    const double one = bench_timing::median_seconds([&] { bench.load(1, round++); }, RUNS);
    const double twenty = bench_timing::median_seconds([&] { bench.load(20, round++); }, RUNS);
    std::printf("load of enabled workspaces: 1 = %.2f ms, 20 = %.2f ms, ratio %.2f (20 started one after another: 20)\n",
                one * 1e3, twenty * 1e3, twenty / one);

    const double to_one = bench.route(1);
    const double to_twenty = bench.route(20);
    // The medians cover a whole batch: 0.004 s over 2000 routes prints as 2.00 us.
    std::printf("one status routed: 1 tab = %.2f us, 20 tabs = %.2f us, ratio %.2f\n", to_one / ROUTES * 1e6,
                to_twenty / ROUTES * 1e6, to_twenty / to_one);
    return 0;
}
