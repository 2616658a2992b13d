// The backend's application as create_app builds it, served over loopback:
// what its health routes read of the workspace hub.
#include "quorv_ai_agent_vyn/web/app_main.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::AppServer;

class AppHealthIntegration : public ::testing::Test {
protected:
    void SetUp() override { control::reset_registry(); }
    void TearDown() override { control::reset_registry(); }

    json::object health() { return common::loads(server.get("/health").body).as_object(); }

    AppServer server;
};

TEST_F(AppHealthIntegration, HealthReadsTheHubWithoutATunnel)
{
    const auto fresh = health();
    // A hub that has not started, holds no session and no tunnel.
    std::vector<std::string> keys;
    for (const auto& kv : fresh) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "version", "uptime_s", "tunnel", "tunnel_stats", "stream_stats",
                                              "auth_anonymous", "task_id", "model_id", "workspace_id", "rg_status",
                                              "error"}));
    EXPECT_EQ(fresh.at("ok"), false);
    EXPECT_EQ(fresh.at("version"), PLIMO_VERSION);
    EXPECT_TRUE(fresh.at("uptime_s").is_int64());
    EXPECT_EQ(fresh.at("tunnel"), false);
    EXPECT_TRUE(fresh.at("tunnel_stats").is_null());
    EXPECT_EQ(common::dumps(fresh.at("stream_stats")),
              R"({"seq_gaps": 0, "seq_gap_events": 0, "watch_transport": "sse", "watch_reconnects": 0, )"
              R"("last_event_seq": 0})");
    EXPECT_EQ(fresh.at("auth_anonymous"), true);
    EXPECT_TRUE(fresh.at("task_id").is_null());
    EXPECT_TRUE(fresh.at("model_id").is_null());
    EXPECT_TRUE(fresh.at("workspace_id").is_null());
    EXPECT_TRUE(fresh.at("error").is_null());

    // Started with no workspace to run: ready.
    auto hub = server.hub();
    server.on_loop([hub] { return hub->ensure_started(); });
    EXPECT_EQ(health().at("ok"), true);

    // An error and a focus show as they are; the error makes it unready.
    server.on_loop([hub] {
        hub->set_error("router unreachable");
        hub->set_focused_id("w1");
    });
    const auto failed = health();
    EXPECT_EQ(failed.at("ok"), false);
    EXPECT_EQ(failed.at("error"), "router unreachable");
    EXPECT_EQ(failed.at("workspace_id"), "w1");
}

TEST_F(AppHealthIntegration, MetricsWithoutATunnel)
{
    auto hub = server.hub();
    server.on_loop([hub] { return hub->ensure_started(); });
    const auto reply = server.get("/metrics");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.one("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 18);
    EXPECT_TRUE(reply.body.starts_with("# TYPE plimo_up gauge\nplimo_up 1\n"
                                       "# TYPE plimo_tunnel_up gauge\nplimo_tunnel_up 0\n"
                                       "# TYPE plimo_ui_sse_sessions gauge\n"))
        << reply.body;
}

// A tab signed in with a token: the hub opens the user's shared tunnel at the
// stand-in router, and both routes report it.
TEST(AppHealthTunnelIntegration, HealthAndMetricsWithATunnel)
{
    control::reset_registry();
    control::testing::RouterStandIn router;
    AppServer server(router.url());
    auto hub = server.hub();
    server.on_loop([hub] { return hub->ensure_started(); });
    auto emit = std::make_shared<const control::EmitFn>(
        [](const json::object&) -> boost::asio::awaitable<void> { co_return; });
    auto tab = server.on_loop([&] { return hub->register_client(emit); });
    // An unsigned token of user "u-1" (the stand-in router checks none).
    const std::string token = "e30.eyJzdWIiOiJ1LTEifQ.x";
    server.on_loop([&] { return hub->authenticate_client(tab, token, ""); });
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
        up = server.on_loop([&] { return hub->shared() != nullptr && hub->tunnel_tasks().empty(); });
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(up);

    const auto health = common::loads(server.get("/health").body).as_object();
    EXPECT_EQ(health.at("ok"), true);
    EXPECT_EQ(health.at("tunnel"), true);
    EXPECT_EQ(health.at("auth_anonymous"), false);
    ASSERT_TRUE(health.at("tunnel_stats").is_object());
    EXPECT_EQ(health.at("tunnel_stats").at("up"), true);
    EXPECT_EQ(health.at("tunnel_stats").at("registered_tasks"), 0);
    EXPECT_TRUE(health.at("error").is_null());

    const auto reply = server.get("/metrics");
    EXPECT_EQ(reply.status, 200);
    // The tunnel block adds its seven figures to the 18 lines without one.
    EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 18 + 14);
    EXPECT_TRUE(reply.body.starts_with("# TYPE plimo_up gauge\nplimo_up 1\n"
                                       "# TYPE plimo_tunnel_up gauge\nplimo_tunnel_up 1\n"
                                       "# TYPE plimo_tunnel_reconnects_total counter\nplimo_tunnel_reconnects_total 0\n"))
        << reply.body;
    EXPECT_NE(reply.body.find("\nplimo_tunnel_registered_tasks 0\n"), std::string::npos);

    server.on_loop([hub]() -> boost::asio::awaitable<void> { co_await hub->reset_for_retry(); });
    control::reset_registry();
}

TEST(AppStopIntegration, ClosesEveryBrowserAfterTheSignInAndBeforeTheJobs)
{
    process_test::TempDir tmp;
    common::testing::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    common::testing::ScopedEnv cache{"PLIMO_CACHE_DIR", (tmp.path() / "cache").string()};
    AppServer server;
    std::vector<std::string> steps;
    for (const auto& step : server.app().stop_steps()) steps.push_back(step.failure_text);
    const auto at = [&](std::string_view text) { return std::find(steps.begin(), steps.end(), text) - steps.begin(); };
    EXPECT_LT(at("oidc close failed: %s"), at("browser pool shutdown: %s"));
    EXPECT_EQ(at("browser pool shutdown: %s") + 1, at("jobs shutdown: %s"));

    const auto& pool = mcp_os::browser::BrowserPool::get_instance();
    auto browser = server.on_loop([&] { return pool->get("w1", tmp.path() / "ws"); });
    const auto failure = server.on_loop([&]() -> asio::awaitable<std::optional<std::string>> {
        auto guard = co_await browser->lock.lock();
        co_return co_await browser->ensure_ready();
    });
    ASSERT_FALSE(failure) << *failure;
    const int pid = browser->driver()->pid();
    for (const auto& step : server.app().stop_steps()) {
        if (step.failure_text == "browser pool shutdown: %s") server.on_loop(step.run);
    }
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
        gone = process_test::group_members(pid).empty();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(gone) << "no Chromium outlives the stop";
    EXPECT_TRUE(fs::exists(tmp.path() / "ws/.plimo/browser")) << "profiles are kept";
    pool->configure({});
}

TEST(AppFactory, RefusesToBuildWithoutALoopOrAPool)
{
    common::WorkerPool workers(1);
    EXPECT_THROW(create_app({}, {}, AppRuntime{.workers = &workers}), std::invalid_argument);
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
