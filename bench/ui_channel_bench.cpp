// The UI command channel's round trip against bare HTTP and event delivery
// on the same server in the same run:
//   a command round trip: `list_chats` posted to POST /api/ui/cmd (origin,
//   body, session, sign-in gate, dispatcher, hub, chat session) until its
//   `chats` event is read from the tab's stream
//     vs  a bare POST whose handler queues one event of the same size on the
//   same tab's session, until that event is read.
// A local-mode backend (nobody signed in) with one temporary workspace.
//
// Usage: vyn_ui_channel_bench [round trips]   (default 300)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/json_text.hpp"
#include "quorv_ai_agent_vyn/control/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "quorv_ai_agent_vyn/web/ui_transport.hpp"

namespace {

namespace json = boost::json;
namespace web = quorv_ai_agent_vyn::web;
namespace control = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    char pattern[] = "/tmp/plimo-ui-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(pattern);
    ::setenv("PLIMO_DATA_DIR", (dir / "state").c_str(), 1);
    ::setenv("PLIMO_WORKSPACE_REGISTRY", (dir / "workspaces.json").c_str(), 1);
    fs::create_directories(dir / "w");
    control::reset_registry();
    control::sync_workspaces(json::array{json::object{{"id", "w"}, {"path", (dir / "w").string()}, {"enabled", true}}});

    auto ui_hub = std::make_shared<web::UiHub>();
    // The baseline route: one event of the size given, queued on the named
    // session, answered as a command is.
    auto bare = [ui_hub](web::App& app) {
        app.add_route(web::Method::Post, "/bench/bare", [ui_hub](web::Request& request) -> asio::awaitable<web::Response> {
            const json::object body = common::loads(request.body).as_object();
            auto session = ui_hub->get(std::string(body.at("sid").as_string()));
            if (session) {
                co_await session->send_json(json::object{
                    {"type", "bare"}, {"pad", std::string(static_cast<std::size_t>(body.at("size").as_int64()), 'x')}});
            }
            co_return web::Response::json(json::object{{"ok", true}});
        });
    };
    int status = 0;
    {
        web::testing::AppServer server("http://127.0.0.1:9", bare, web::AppSettings{.ui_hub = ui_hub});
        web::testing::UiTab tab(server.port(), server.app().launch_token());
        if (tab.open_session().status != 200) {
            std::fprintf(stderr, "session failed\n");
            return 1;
        }
        auto hub = server.hub();
        bool ready = false;
        for (int i = 0; i < 3000 && !ready; ++i) {
            ready = server.on_loop([&] {
                auto s = hub->session_for("w");
                return s && s->ready();
            });
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ready) {
            std::fprintf(stderr, "workspace session not ready\n");
            return 1;
        }
        tab.open_stream();
        tab.wait_for("workspaces");
        // The size of a `chats` event, for the baseline's event.
        tab.command({{"type", "list_chats"}});
        auto first = tab.wait_for("chats");
        if (!first) {
            std::fprintf(stderr, "no chats event\n");
            return 1;
        }
        const std::size_t event_size = first->text.size();
        const std::string command_body =
            common::dumps(json::object{{"type", "list_chats"}, {"sid", tab.session_id()}});
        std::string bare_body = common::dumps(
            json::object{{"sid", tab.session_id()}, {"size", static_cast<std::int64_t>(event_size > 40 ? event_size - 40 : 1)}});
        // Same request size for both.
        while (bare_body.size() < command_body.size()) bare_body.insert(bare_body.size() - 1, " ");

        std::vector<double> command_times;
        std::vector<double> bare_times;
        for (int i = 0; i < rounds; ++i) {
            auto t0 = clock_type::now();
            tab.post("/api/ui/cmd", command_body);
            auto got = tab.wait_for("chats");
            command_times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
            t0 = clock_type::now();
            tab.post("/bench/bare", bare_body);
            auto bare_event = tab.wait_for("bare");
            bare_times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
            if (!got || !bare_event) {
                std::fprintf(stderr, "an event did not arrive in round %d\n", i);
                status = 1;
                break;
            }
            tab.clear_seen();
        }
        const double cmd = median(command_times);
        const double base = median(bare_times);
        std::printf("ui command round trip (list_chats -> chats, %zu-byte event): median %.1f us\n", event_size, cmd);
        std::printf("baseline bare POST + one event of the same size:          median %.1f us\n", base);
        std::printf("ratio %.2f over %d rounds\n", base > 0 ? cmd / base : 0.0, rounds);
        tab.close_stream();
    }
    control::reset_registry();
    fs::remove_all(dir);
    return status;
}
