// The UI command channel's round trip against bare HTTP and event delivery
// on the same server in the same run:
//   a command round trip: `list_chats` posted to POST /api/ui/cmd (origin,
//   body, session, sign-in gate, dispatcher, hub, chat session) until its
//   `chats` event is read from the tab's stream
//     vs  a bare POST whose handler queues one event of the same size on the
//   same tab's session, until that event is read.
// A local-mode backend (nobody signed in) with one temporary workspace.
//   the backend's share of the reply latency: `send` posted until the first
//   `delta` reaches the tab, minus the stand-in router's own time from
//   storing the message to emitting that delta (their time stamps), signed
//   in by the device flow against the stand-ins with the demo agent
//     vs  a bare POST round trip (the same sized body) on the same server.
//
// Usage: vyn_ui_channel_bench [round trips] [sends]   (defaults 300, 20)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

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

double iso_seconds(const json::value& v)
{
    const auto parsed = common::fromisoformat(std::string(v.as_string()));
    return std::chrono::duration<double>(parsed.utc.time_since_epoch()).count();
}

// The send road against the demo agent; 0 when it could not be measured.
int reply_latency(const fs::path& dir, int sends)
{
    control::testing::RouterStandIn router;
    ::setenv("PLIMO_IDENTITY_ISSUER", router.identity().c_str(), 1);
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    fs::create_directories(dir / "r");
    std::ofstream(dir / "r" / "a.txt") << "a";
    auto bare = [](web::App& app) {
        app.add_route(web::Method::Post, "/bench/echo", [](web::Request&) -> asio::awaitable<web::Response> {
            co_return web::Response::json(json::object{{"ok", true}});
        });
    };
    web::testing::AppServer server(router.url(), bare);
    web::testing::UiTab tab(server.port(), server.app().launch_token());
    tab.post("/api/auth/login", "");
    auto hub = server.hub();
    bool signed_in = false;
    for (int i = 0; i < 3000 && !signed_in; ++i) {
        signed_in = tab.get("/api/auth/status").json().at("authenticated") == true;
        if (!signed_in) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!signed_in || tab.open_session().status != 200) return 1;
    tab.open_stream();
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
        up = server.on_loop([&] { return hub->shared() != nullptr; });
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!up) return 1;
    tab.command({{"type", "workspace_sync"},
                 {"workspaces", json::array{json::object{{"id", "r"}, {"path", (dir / "r").string()}, {"enabled", true}}}}});
    tab.command({{"type", "workspace_focus"}, {"workspace_id", "r"}});
    bool ready = false;
    for (int i = 0; i < 3000 && !ready; ++i) {
        ready = server.on_loop([&] {
            auto s = hub->session_for("r");
            return s && s->ready();
        });
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ready) return 1;
    auto is_idle = [](const web::testing::UiEvent& e) {
        return e.type() == "status" && e.msg.contains("text") && e.msg.at("text") == "idle";
    };
    std::vector<double> shares;
    std::vector<double> totals;
    std::vector<double> bare_times;
    for (int i = 0; i < sends; ++i) {
        const std::string body = common::dumps(
            json::object{{"type", "send"}, {"text", "hello " + std::to_string(i)}, {"sid", tab.session_id()}});
        tab.clear_seen();
        const auto t0 = clock_type::now();
        const web::testing::HttpReply sent = tab.post("/api/ui/cmd", body);
        auto delta = tab.wait_for("delta", 20000);
        const double total = std::chrono::duration<double>(clock_type::now() - t0).count();
        if (!delta || !tab.wait_until(is_idle, 20000)) return 1;
        // The newest task at the router is this chat's.
        auto tasks = stand_in_test::curl({router.url() + "/api/v1/chat/tasks?limit=1"}).json();
        if (tasks.at("tasks").as_array().empty()) return 1;
        const std::string task_id(tasks.at("tasks").as_array().front().at("task_id").as_string());
        // The stand-in's own span: its stored message to its first delta of
        // that run.
        auto messages = stand_in_test::curl({router.url() + "/api/v1/chat/tasks/" + task_id + "/messages"}).json();
        auto events = stand_in_test::curl({router.url() + "/api/v1/chat/tasks/" + task_id + "/events"}).json();
        const json::array& rows = messages.at("messages").as_array();
        if (rows.empty()) return 1;
        const json::object& last = rows.back().as_object();
        const std::string run_id(last.at("run_id").as_string());
        double delta_at = 0;
        for (const auto& ev : events.at("events").as_array()) {
            const auto& o = ev.as_object();
            if (o.at("kind") == "delta" && o.at("run_id") == json::value(run_id)) {
                delta_at = iso_seconds(o.at("created_at"));
                break;
            }
        }
        if (delta_at == 0) return 1;
        const double own = delta_at - iso_seconds(last.at("created_at"));
        totals.push_back(total * 1e6);
        shares.push_back((total - own) * 1e6);
        const auto b0 = clock_type::now();
        tab.post("/bench/echo", body);
        bare_times.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - b0).count());
        (void)sent;
    }
    const double share = median(shares);
    const double base = median(bare_times);
    std::printf("send -> first delta at the tab: median %.1f us, of which the backend's share %.1f us\n",
                median(totals), share);
    std::printf("baseline bare POST round trip (same body):   median %.1f us\n", base);
    std::printf("ratio %.2f over %d sends\n", base > 0 ? share / base : 0.0, sends);
    ::unsetenv("PLIMO_IDENTITY_ISSUER");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    const int sends = argc > 2 ? std::max(3, std::atoi(argv[2])) : 20;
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
    if (status == 0) {
        control::reset_registry();
        if (reply_latency(dir, sends) != 0) {
            std::fprintf(stderr, "the send road could not be measured\n");
            status = 1;
        }
    }
    control::reset_registry();
    fs::remove_all(dir);
    return status;
}
