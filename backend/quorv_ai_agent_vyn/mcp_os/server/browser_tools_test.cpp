// The browser tool handlers: how they bind a call to its workspace and
// browser, check their arguments, and hand the rest to the page, with
// Debian's Chromium behind the process's browser pool.
#include "quorv_ai_agent_vyn/mcp_os/server/browser_tools.hpp"

#include <unistd.h>

#include <map>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

std::string handler_text(const json::object& result) { return std::string(result.at("content").at(0).at("text").as_string()); }

struct BrowserToolHandlers : vt::LoopTest {
    fs::path dir = [] {
        fs::path d = fs::path("/tmp") / ("bt-" + std::to_string(::getpid()));
        fs::remove_all(d);
        fs::create_directories(d / "r1");
        fs::create_directories(d / "r2");
        return d;
    }();
    vt::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vt::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    std::map<std::string, mb::PoolWorkspaceRow> registry;
    bool registry_throws = false;
    int registry_reads = 0;

    void SetUp() override
    {
        LoopTest::SetUp();
        mb::BrowserPoolOptions options;
        options.executor = loop.executor();
        options.get_workspace = [this](std::string_view id) -> std::optional<mb::PoolWorkspaceRow> {
            ++registry_reads;
            if (registry_throws)
                throw std::runtime_error("registry unavailable");
            auto it = registry.find(std::string(id));
            return it == registry.end() ? std::nullopt : std::optional<mb::PoolWorkspaceRow>(it->second);
        };
        options.browser.stop_grace = std::chrono::seconds(3);
        on_loop([&] { mb::BrowserPool::get_instance()->configure(std::move(options)); });
    }

    void TearDown() override
    {
        on_loop([]() -> asio::awaitable<void> { co_await mb::BrowserPool::get_instance()->close_all(); });
        on_loop([] { mb::BrowserPool::get_instance()->configure({}); });
        fs::remove_all(dir);
    }

    json::object call(const std::string& tool, json::object args)
    {
        return on_loop([&]() -> asio::awaitable<json::object> {
            co_return co_await mo::call_browser_tool(tool, json::value(std::move(args)), "", "");
        });
    }

    std::shared_ptr<mb::WorkspaceBrowser> kept(const std::string& id)
    {
        return on_loop([&] { return mb::BrowserPool::get_instance()->get_existing(id); });
    }
};

TEST_F(BrowserToolHandlers, BindingAndArgumentChecks)
{
    const std::string r1 = (dir / "r1").string();
    const std::string r2 = (dir / "r2").string();
    registry["wsR"] = {"wsR", r1};
    registry["wsE"] = {"wsE", std::string()};
    registry["wsX"] = {"wsX", r2};

    struct Case {
        const char* tool;
        json::object args;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"browser_snapshot", {{"workspace_root", r1}}, "workspace not bound for task"},
        {"browser_snapshot", {{"workspace_id", "  "}, {"workspace_root", r1}}, "workspace not bound for task"},
        {"browser_snapshot", {{"workspace_id", nullptr}, {"workspace_root", r1}}, "workspace not bound for task"},
        {"browser_snapshot", {{"workspace_id", false}, {"workspace_root", r1}}, "workspace not bound for task"},
        {"browser_snapshot", {{"workspace_id", 0}, {"workspace_root", r1}}, "workspace not bound for task"},
        {"browser_console", {{"workspace_id", " nowhere "}}, "workspace not found: nowhere"},
        {"browser_console", {{"workspace_id", "wsE"}, {"workspace_root", " "}}, "workspace not found: wsE"},
        {"browser_click", {{"workspace_id", "wsR"}, {"selector", "  "}}, "selector is required"},
        {"browser_click", {{"workspace_id", "wsR"}, {"selector", false}}, "selector is required"},
        {"browser_type", {{"workspace_id", "wsR"}, {"selector", 0}, {"text", "x"}}, "selector is required"},
        {"browser_evaluate", {{"workspace_id", "wsR"}, {"js", " \n "}}, "js is required"},
        {"browser_navigate", {{"workspace_id", "wsR"}}, "url is required"},
        {"browser_network", {{"workspace_id", "wsR"}, {"url", "ignored"}}, "(no network requests)"},
        {"browser_console", {{"workspace_id", "wsR"}}, "(no console output)"},
        // The arguments' root wins over the registry's.
        {"browser_console", {{"workspace_id", " wsX "}, {"workspace_root", r1}}, "(no console output)"},
    };
    for (const Case& c : cases) {
        const int reads = registry_reads;
        json::object r = call(c.tool, c.args);
        EXPECT_EQ(handler_text(r), c.text) << c.tool << " " << json::serialize(c.args);
        const bool logs = std::string_view(c.text).starts_with("(no");
        EXPECT_EQ(r.at("isError").as_bool(), !logs) << c.tool;
        if (std::string_view(c.text) == "workspace not bound for task")
            EXPECT_EQ(registry_reads, reads) << "no registry read without an id";
    }
    EXPECT_EQ(on_loop([] { return mb::BrowserPool::get_instance()->size(); }), 2u);
    ASSERT_TRUE(kept("wsR"));
    EXPECT_EQ(kept("wsR")->workspace_root, fs::canonical(r1));
    EXPECT_FALSE(kept("wsR")->launched()) << "refused calls start no Chromium";
    EXPECT_EQ(kept("wsX")->workspace_root, fs::canonical(r1));
    // A second call with another root keeps the first browser.
    (void)call("browser_console", {{"workspace_id", "wsR"}, {"workspace_root", r2}});
    EXPECT_EQ(kept("wsR")->workspace_root, fs::canonical(r1));

    // A failure raised on the way passes through the dispatch.
    registry_throws = true;
    EXPECT_THROW(call("browser_console", {{"workspace_id", "wsNew"}}), std::runtime_error);
}

TEST_F(BrowserToolHandlers, ArgumentsReachThePage)
{
    const std::string r1 = (dir / "r1").string();
    auto args = [&](json::object more) {
        more["workspace_id"] = "ws1";
        more["workspace_root"] = r1;
        return more;
    };
    vt::TestServer site(loop, [](vt::TestConn& c) -> asio::awaitable<void> {
        for (int i = 0; i < 50; ++i) {
            auto req = co_await c.read_request();
            if (!req)
                co_return;
            const bool ok = co_await c.respond(200, "<input id=\"f\" value=\"old\"><p id=\"42\">p</p>", {{"Content-Type", "text/html"}});
            if (!ok)
                co_return;
        }
    });
    json::object loaded = call("browser_navigate", args({{"url", site.url("/")}}));
    ASSERT_FALSE(loaded.at("isError").as_bool()) << handler_text(loaded);
    ASSERT_EQ(handler_text(call("browser_evaluate", args({{"js", "document.body.innerHTML"}}))), "'<input id=\"f\" value=\"old\"><p id=\"42\">p</p>'");
    // No text: the empty text.
    json::object typed = call("browser_type", args({{"selector", " #f "}}));
    EXPECT_FALSE(typed.at("isError").as_bool()) << handler_text(typed);
    EXPECT_EQ(handler_text(call("browser_evaluate", args({{"js", "  document.querySelector('#f').value  "}}))), "''");
    (void)call("browser_type", args({{"selector", "#f"}, {"text", "  spaced  "}}));
    EXPECT_EQ(handler_text(call("browser_evaluate", args({{"js", "document.querySelector('#f').value"}}))), "'  spaced  '");
    // 42 is used as "42", which no CSS selector may be.
    json::object numeric = call("browser_snapshot", args({{"selector", 42}}));
    EXPECT_TRUE(numeric.at("isError").as_bool());
    EXPECT_NE(handler_text(numeric).find("'42' is not a valid selector"), std::string::npos) << handler_text(numeric);
    EXPECT_EQ(handler_text(call("browser_snapshot", args({{"selector", "  "}}))),
              handler_text(call("browser_snapshot", args({}))));
    // A dialog the script opens is answered, and the answer says so.
    EXPECT_EQ(handler_text(call("browser_evaluate", args({{"js", "alert('hi'); 1"}}))),
              "1\n[the page opened a JavaScript alert \"hi\"; dismissed]");
    json::object reloaded = call("browser_reload", args({}));
    EXPECT_FALSE(reloaded.at("isError").as_bool()) << handler_text(reloaded);
    json::object shot = on_loop([&]() -> asio::awaitable<json::object> {
        co_return co_await mo::with_workspace_root(fs::path(r1), mo::call_browser_tool("browser_screenshot", json::value(args({})), "", ""));
    });
    EXPECT_TRUE(handler_text(shot).starts_with("Screenshot saved: " + (fs::canonical(r1) / "screenshot-").string()))
        << handler_text(shot);
}

} // namespace
