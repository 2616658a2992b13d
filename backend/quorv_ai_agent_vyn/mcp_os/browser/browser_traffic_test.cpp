// What the workspace browser sends through its proxy, against Debian's
// Chromium and pages served on 127.0.0.1: only the pages' own names are
// ever resolved, large bodies reach the page whole, the browser's own
// connections are never taken for an outsider's, and a redirect Chromium
// makes up itself is no server's answer in the network log.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

// Fields of every kind a form service would be asked about, filled and sent.
constexpr const char* FORM = R"(<!DOCTYPE html><title>Order</title><form action="/sent" method="get">
<label>Name <input name="name" autocomplete="name"></label>
<label>Email <input name="email" type="email" autocomplete="email"></label>
<label>Street <input name="street" autocomplete="street-address"></label>
<label>City <input name="city" autocomplete="address-level2"></label>
<label>Card <input name="cc" autocomplete="cc-number"></label>
<label>Password <input name="pw" type="password" autocomplete="new-password"></label>
<button id="send">Send</button></form>)";

std::string text_of(const json::object& result) { return std::string(result.at("content").at(0).at("text").as_string()); }

struct BrowserTraffic : vt::LoopTest {
    fs::path dir = fs::path("/tmp") / ("pt-" + std::to_string(::getpid()));
    vt::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vt::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    fs::path root;
    std::shared_ptr<mb::WorkspaceBrowser> browser;
    std::unique_ptr<vt::TestServer> server;
    const std::string big = std::string(24u << 20, 'b');

    void SetUp() override
    {
        LoopTest::SetUp();
        fs::remove_all(dir);
        fs::create_directories(dir / "ws");
        root = fs::canonical(dir / "ws");
        server = std::make_unique<vt::TestServer>(loop, [this](vt::TestConn& c) -> asio::awaitable<void> {
            for (int served = 0; served < 100; ++served) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                const std::string path(req->target());
                const std::vector<std::pair<std::string, std::string>> html{{"Content-Type", "text/html"}};
                bool ok = true;
                if (path == "/form")
                    ok = co_await c.respond(200, FORM, html);
                else if (path == "/big")
                    ok = co_await c.respond(200, big, {{"Content-Type", "application/octet-stream"}});
                else
                    ok = co_await c.respond(200, "<title>ok</title>ok " + path, html);
                if (!ok)
                    co_return;
            }
        });
        browser = on_loop([&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            auto ex = co_await asio::this_coro::executor;
            mb::BrowserSettings settings;
            settings.stop_grace = std::chrono::seconds(3);
            co_return std::make_shared<mb::WorkspaceBrowser>(ex, "ws1", root, mb::OnFrameFn{}, mb::OnStatusFn{},
                                                             settings);
        });
    }

    void TearDown() override
    {
        if (browser)
            on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        server.reset();
        fs::remove_all(dir);
    }

    template <class F>
    json::object run(F op)
    {
        return on_loop([&]() -> asio::awaitable<json::object> { co_return co_await mo::with_workspace_root(root, op()); });
    }
    json::object navigate(const std::string& address) { return run([&] { return browser->navigate(address); }); }
    json::object evaluate(const std::string& js) { return run([&] { return browser->evaluate(js); }); }
};

// The names the proxy resolved, from its log lines.
std::set<std::string> resolved_names(vt::LogCapture& log)
{
    static constexpr std::string_view MARK = "proxy resolving ";
    std::set<std::string> names;
    for (const std::string& line : log.lines())
        if (const std::size_t at = line.find(MARK); at != std::string::npos) {
            std::string name = line.substr(at + MARK.size());
            while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
                name.pop_back();
            names.insert(name);
        }
    return names;
}

} // namespace

// A user's round: a form filled and sent, a page by name, a large body
// fetched, then a while idle. Only the pages' names are resolved (the
// browser's own services, updates, sign-in and form services, are refused
// before any look-up), and no connection of the browser is refused as an
// outsider's.
TEST_F(BrowserTraffic, OnlyThePagesNamesAreResolved)
{
    vt::LogCapture log(200000, spdlog::level::debug);
    const json::object form = navigate(server->url("/form"));
    ASSERT_FALSE(form.at("isError").as_bool()) << text_of(form);
    const json::object sent = evaluate(
        "(() => { for (const [n, v] of [['name', 'Ada Lovelace'], ['email', 'ada@example.org'], "
        "['street', '12 Analytical Row'], ['city', 'London'], ['cc', '4111111111111111'], ['pw', 'Secr3t!pass']]) "
        "document.querySelector(`[name=${n}]`).value = v; document.querySelector('#send').click(); return 1 })()");
    ASSERT_FALSE(sent.at("isError").as_bool()) << text_of(sent);
    // The form's own navigation lands before the next one starts.
    std::string where;
    for (int i = 0; i < 300 && where != "'/sent'"; ++i) {
        const json::object at = evaluate("location.pathname");
        where = at.at("isError").as_bool() ? "" : text_of(at);
        if (where != "'/sent'")
            on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::milliseconds(50)); });
    }
    ASSERT_EQ(where, "'/sent'");
    const std::string by_name = "http://localhost:" + std::to_string(server->port());
    const json::object named = navigate(by_name + "/named");
    ASSERT_FALSE(named.at("isError").as_bool()) << text_of(named);
    ASSERT_NE(text_of(named).find(by_name + "/named"), std::string::npos) << text_of(named);
    // The whole body through the proxy, in the page.
    const json::object fetched = evaluate("fetch('/big').then(r => r.arrayBuffer()).then(b => b.byteLength)");
    EXPECT_EQ(text_of(fetched), std::to_string(big.size()));
    // The browser's own calls come in their own time: a while idle to
    // watch them in.
    on_loop([]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::seconds(8)); });

    const std::set<std::string> names = resolved_names(log);
    const std::set<std::string> pages{"127.0.0.1", "localhost"};
    for (const std::string& name : names)
        EXPECT_TRUE(pages.contains(name)) << "resolved for no page: " << name;
    std::string seen;
    for (const std::string& name : names)
        seen += " " + name;
    EXPECT_TRUE(names.contains("localhost")) << "resolved:" << seen;
    EXPECT_EQ(log.text().find("proxy refused a client outside the browser"), std::string::npos);
    EXPECT_EQ(log.text().find("more client"), std::string::npos);
}

// A document of a name whose domain Chromium always upgrades to https:
// the upgrade is Chromium's own 307 and is not listed as an answer.
TEST_F(BrowserTraffic, ChromiumsOwnRedirectsAreNoAnswers)
{
    const json::object landed = navigate(server->url("/first"));
    ASSERT_FALSE(landed.at("isError").as_bool()) << text_of(landed);
    (void)run([&] { return browser->network_requests(); });
    const std::string upgraded = "http://plimo-check.dev:" + std::to_string(server->port()) + "/";
    (void)navigate(upgraded);
    (void)evaluate("fetch('" + upgraded + "img').catch(() => 0).then(() => 1)");
    const std::string log = text_of(run([&] { return browser->network_requests(); }));
    EXPECT_EQ(log.find("-> 307"), std::string::npos) << log;
}
