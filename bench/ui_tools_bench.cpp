// The ui tools' exchange with a scripted tab: a ui_state round trip (the
// request sent through the hub to the sender tab, the tab's answer carried
// back as a client_action_result command through the command dispatcher,
// the pending entry completed, the result built) against the command
// channel's bare round trip of the same sizes in the same run (the same
// message delivered to the tab, the same command dispatched back, with no
// tool and no pending entry behind them). Answer sizes 100 B, 64 KiB, 1 MiB.
//
// Usage: vyn_ui_tools_bench [round trips per run]   (default 500)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/ui_tools.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_commands.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

#include "timing.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace mcp_os = quorv_ai_agent_vyn::mcp_os;
namespace web = quorv_ai_agent_vyn::web;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

class NullSink : public web::UiSink {
public:
    asio::awaitable<bool> send_json(json::object) override { co_return true; }
    bool is_connected() const override { return true; }
};

// The scripted tab: answers every request with a result of `answer_bytes`.
struct Tab {
    std::weak_ptr<ctl::WorkspaceHub> hub;
    ctl::UiClientPtr client;
    NullSink sink;
    std::string answer;
};

asio::awaitable<void> answer_request(std::weak_ptr<Tab> weak, json::object msg)
{
    auto tab = weak.lock();
    auto hub = tab ? tab->hub.lock() : nullptr;
    if (!hub || msg.at("type") != "client_action") co_return;
    json::object command{{"type", "client_action_result"},
                         {"request_id", msg.at("request_id")},
                         {"ok", true},
                         {"result", json::object{{"html", tab->answer}}}};
    (void)co_await web::handle_client_msg(*hub, tab->sink, std::move(command), tab->client);
}

asio::awaitable<void> tool_round_trips(std::shared_ptr<ctl::WorkspaceHub> hub, std::string task, int n)
{
    mcp_os::UiTools tools(hub);
    for (int i = 0; i < n; ++i) {
        json::object result = co_await tools.call_ui_tool("ui_state", json::object{{"part", "dom.html"}}, task, "");
        if (result.at("isError").as_bool()) throw std::runtime_error("ui_state failed");
    }
}

asio::awaitable<void> channel_round_trips(std::shared_ptr<ctl::WorkspaceHub> hub, std::string client_id, int n)
{
    for (int i = 0; i < n; ++i) {
        json::object msg{{"type", "client_action"},
                         {"request_id", common::uuid4()},
                         {"action", "state"},
                         {"args", json::object{{"part", "dom.html"}}}};
        (void)co_await hub->emit_to_client_id(client_id, std::move(msg));
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 500;
    char tmpl[] = "/tmp/plimo-ui-tools-bench-XXXXXX";
    const fs::path scratch = ::mkdtemp(tmpl);
    ::setenv("PLIMO_DATA_DIR", (scratch / "state").c_str(), 1);
    fs::create_directories(scratch / "A");
    {
        common::EventLoop loop;
        common::WorkerPool pool(2);
        loop.start();
        auto hub = ctl::WorkspaceHub::create(
            ctl::HubOptions{.router_url = "http://127.0.0.1:9", .executor = loop.executor(), .pool = &pool});
        auto session = common::run_blocking_on_loop(loop, [&] { return hub->ensure_session("A", scratch / "A"); });
        const std::string task = session->state()->task_id;
        auto tab = std::make_shared<Tab>();
        tab->hub = hub;
        auto emit = std::make_shared<const ctl::EmitFn>(
            [weak = std::weak_ptr<Tab>(tab)](const json::object& msg) { return answer_request(weak, msg); });
        tab->client = common::run_blocking_on_loop(loop, [&] { return hub->register_client(emit, "A", "tab-bench"); });
        common::run_blocking_on_loop(loop, [&] { session->note_originating_client("tab-bench"); });

        std::printf("ui_state round trip with a scripted tab, %d per run (median of 5 runs)\n", n);
        for (std::size_t bytes : {std::size_t{100}, std::size_t{64} << 10, std::size_t{1} << 20}) {
            tab->answer.assign(bytes, 'x');
            const int count = bytes >= (std::size_t{1} << 20) ? std::max(1, n / 10) : n;
            const double channel = bench_timing::median_seconds(
                [&] { common::run_blocking_on_loop(loop, [&] { return channel_round_trips(hub, "tab-bench", count); }); },
                5);
            const double tool = bench_timing::median_seconds(
                [&] { common::run_blocking_on_loop(loop, [&] { return tool_round_trips(hub, task, count); }); }, 5);
            std::printf("  answer %8zu B   ui_state %9.1f us   command round trip %9.1f us   ratio %5.2f\n", bytes,
                        tool / count * 1e6, channel / count * 1e6, tool / channel);
        }
        common::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> { co_await session->stop_background(); });
        loop.stop();
        loop.join();
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
