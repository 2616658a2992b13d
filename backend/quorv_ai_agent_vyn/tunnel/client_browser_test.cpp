// The browser tools end to end: the stand-in router sends browser tool calls
// over the tunnel for tasks bound to their own workspaces, each workspace's
// Chromium opens a page served on 127.0.0.1 and answers its snapshot.
#include <string>

#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_test_fixture.hpp"

namespace {

using namespace tunnel_test;
namespace mo = quorv_ai_agent_vyn::mcp_os;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

class TunnelBrowserIntegration : public TunnelStandInTest {
protected:
    fs::path ws_a;
    fs::path ws_b;
    std::optional<vt::ScopedEnv> browsers;
    std::optional<vt::ScopedEnv> cache;
    std::unique_ptr<vt::TestServer> site;

    void SetUp() override
    {
        TunnelStandInTest::SetUp();
        browsers.emplace("PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR);
        cache.emplace("PLIMO_CACHE_DIR", (state / "cache").string());
        ws_a = fs::canonical(state) / "wa";
        ws_b = fs::canonical(state) / "wb";
        fs::create_directories(ws_a);
        fs::create_directories(ws_b);
        mo::register_task_workspace("task-a", ws_a);
        mo::register_task_workspace("task-b", ws_b);
        mb::BrowserPoolOptions options;
        options.executor = loop.executor();
        options.browser.stop_grace = std::chrono::seconds(3);
        on_loop([&] { mb::BrowserPool::get_instance()->configure(std::move(options)); });
        site = std::make_unique<vt::TestServer>(loop, [](vt::TestConn& c) -> asio::awaitable<void> {
            for (int i = 0; i < 50; ++i) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                const std::string page = "<title>t</title><h1>Page " + std::string(req->target()) + "</h1>";
                const bool ok = co_await c.respond(200, page, {{"Content-Type", "text/html"}});
                if (!ok)
                    co_return;
            }
        });
        start_stand_ins();
        tunnel::TunnelCallbacks callbacks;
        callbacks.workspace_id_for_task = [](const std::string& task_id, const fs::path&) -> std::string {
            return "ws-" + task_id;
        };
        make_client({.callbacks = std::move(callbacks)});
        run();
        ASSERT_TRUE(ready_soon());
    }

    void TearDown() override
    {
        on_loop([]() -> asio::awaitable<void> { co_await mb::BrowserPool::get_instance()->close_all(); });
        on_loop([] { mb::BrowserPool::get_instance()->configure({}); });
        site.reset();
        TunnelStandInTest::TearDown();
        mo::unregister_task_workspace("task-a");
        mo::unregister_task_workspace("task-b");
    }

    static json::object browser_call(std::int64_t id, const std::string& task_id, const std::string& name,
                                     json::object arguments)
    {
        return tool_call_frame(id, task_id, name, std::move(arguments), "browser");
    }

    static std::string text_of(const json::object& answer)
    {
        const json::value* result = answer.if_contains("result");
        return result ? std::string(result->at("content").at(0).at("text").as_string()) : vc::dumps(answer);
    }
};

TEST_F(TunnelBrowserIntegration, TwoTasksDriveTheirOwnChromium)
{
    send_frame(browser_call(1, "task-a", "browser_navigate", {{"url", site->url("/a")}}));
    send_frame(browser_call(2, "task-b", "browser_navigate", {{"url", site->url("/b")}}));
    EXPECT_EQ(text_of(answer_to(1)), "Loaded: " + site->url("/a"));
    EXPECT_EQ(text_of(answer_to(2)), "Loaded: " + site->url("/b"));
    send_frame(browser_call(3, "task-a", "browser_snapshot", {}));
    send_frame(browser_call(4, "task-b", "browser_snapshot", {}));
    EXPECT_EQ(text_of(answer_to(3)), "- heading \"Page /a\" [level=1]");
    EXPECT_EQ(text_of(answer_to(4)), "- heading \"Page /b\" [level=1]");

    auto a = on_loop([] { return mb::BrowserPool::get_instance()->get_existing("ws-task-a"); });
    auto b = on_loop([] { return mb::BrowserPool::get_instance()->get_existing("ws-task-b"); });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->workspace_root, ws_a);
    EXPECT_EQ(b->workspace_root, ws_b);
    ASSERT_TRUE(a->driver() && b->driver());
    EXPECT_NE(a->driver()->pid(), b->driver()->pid());

    // A screenshot lands in the task's own workspace.
    send_frame(browser_call(5, "task-b", "browser_screenshot", {{"path", "shots/s.png"}}));
    EXPECT_EQ(text_of(answer_to(5)), "Screenshot saved: " + (ws_b / "shots/s.png").string());
    EXPECT_TRUE(fs::exists(ws_b / "shots/s.png"));
}

} // namespace
