// The page operations of a workspace browser against Debian's Chromium and
// pages served on 127.0.0.1: navigation and its retry, history, reload,
// snapshots, click, fill, scripts, logs and screenshots.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <iostream>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/core/sandbox.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/scratch.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

// Served at /page. The golden files snapshot_page.txt and snapshot_list.txt are compared with
// snapshots of this markup, so a change here has to go with a change there. Other tests look for
// "Welcome" to see that a snapshot really came from this page.
constexpr const char* FIXTURE_PAGE = R"(<!DOCTYPE html><html><head><title>Fixture</title></head><body>
<h1>Welcome</h1>
<a href="/landed">Home</a>
<button id="go">Go</button>
<label>Name <input id="name" value="Ada"></label>
<label><input type="checkbox" id="agree" checked> Agree</label>
<ul id="items"><li>one</li><li>two</li></ul>
</body></html>)";

// The button exists only 1000 ms after the script runs, so a click asked for right after the load
// has to wait for it. Its handler adds the paragraph "Clicked!", which the test looks for in the
// click's own answer as proof that the handler ran.
constexpr const char* LATE_BUTTON_PAGE = R"(<!DOCTYPE html><title>late</title><body><script>
setTimeout(() => { const b = document.createElement('button'); b.id = 'late'; b.textContent = 'Late';
  b.onclick = () => { document.title = 'clicked'; const p = document.createElement('p'); p.textContent = 'Clicked!';
  document.body.append(p); }; document.body.append(b); }, 1000);
</script></body>)";

// The handlers count their events in window globals, which stay undefined until the first event.
// #f starts with "old", so a fill that appended instead of replacing would show, and #d is an
// element that takes no text.
constexpr const char* FORM_PAGE = R"(<!DOCTYPE html><body>
<input id="f" value="old" oninput="window.inputs = (window.inputs || 0) + 1" onchange="window.changes = (window.changes || 0) + 1">
<div id="d">plain</div></body>)";

// Reads in binary, so image bytes come through unchanged. A file that cannot be opened gives an
// empty string rather than an error; the comparisons that follow then fail on the content.
std::string page_read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the text of the first content item. at() throws when a key or the item is absent, so a
// result of another shape ends the test with an exception instead of comparing an empty text.
std::string page_text(const json::object& result) { return std::string(result.at("content").at(0).at("text").as_string()); }
bool page_is_error(const json::object& result) { return result.at("isError").as_bool(); }

// The workspace is the subdirectory "ws", not the scratch directory itself. That leaves room
// beside it for what must lie outside the workspace but still be removed at the end: the cache, a
// home directory, the target of a symlink.
fs::path page_scratch(const std::string& name)
{
    fs::path dir = mb::testing::browser_scratch("pp", name);
    fs::create_directories(dir / "ws");
    return dir;
}

// Members are initialised in the order they are declared, and root and cache are both derived from
// dir, so dir has to stay first. The browser is not made here, because each test picks its own
// settings through make_browser.
struct BrowserPages : vt::LoopTest {
    fs::path dir = page_scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // canonical() fails on a path that does not exist, so it relies on page_scratch having made
    // "ws". With symlinks resolved, the expected texts built from root can be compared with the
    // full paths in the browser's answers.
    fs::path root = fs::canonical(dir / "ws");
    vt::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vt::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    // Null until make_browser runs; a second make_browser replaces it. TearDown checks for null,
    // so a test that stops before making one still ends in order.
    std::shared_ptr<mb::WorkspaceBrowser> browser;
    std::unique_ptr<vt::TestServer> server;
    // Each status the browser reports, as a pair of status and message, oldest first. The
    // navigation test compares the last one with the answer of a failed load.
    std::vector<std::pair<std::string, std::string>> statuses;
    // Body of /big, empty until a test fills it. The handler reads it when the request comes in,
    // so it has to be set before the navigation.
    std::string big_page;
    // Request targets that begin with /popped, query included, in the order they arrive. The query
    // (by=click, by=link, by=script) tells which way the window was opened.
    std::vector<std::string> popped; // on the loop
    // Raised when a POST to /slow-session arrives, while slow_answers is raised after that
    // request's three seconds. Equal counts therefore mean that no such request is still sleeping.
    int slow_asked = 0;              // on the loop
    int slow_answers = 0;            // on the loop

    // The base class goes first, because the server is constructed on the loop it provides.
    void SetUp() override
    {
        LoopTest::SetUp();
        server = std::make_unique<vt::TestServer>(loop, routes());
    }

    // The browser is closed on the loop, since close() is a coroutine, and released before the
    // server its pages come from. The scratch directory goes last, as the cache directory handed
    // to the browser lies inside it.
    void TearDown() override
    {
        if (browser)
            on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        server.reset();
        fs::remove_all(dir);
    }

    // Returns the handler for one connection, which answers request after request on it. It
    // captures the fixture, so a server using it must not outlive the test object. A path without
    // a branch of its own, such as /landed or /one, gets the small "ok" page at the end of the
    // chain.
    vt::TestServer::Handler routes()
    {
        return [this](vt::TestConn& c) -> asio::awaitable<void> {
            // One connection carries several requests when the browser keeps it open, so the
            // handler loops. After 100 requests it returns.
            for (int served = 0; served < 100; ++served) {
                auto req = co_await c.read_request();
                if (!req)
                    co_return;
                // The target keeps its query string, so the exact comparisons below match only
                // addresses without one. /popped?by=link is matched by prefix instead, and
                // /after?3 falls through to the default page.
                const std::string path(req->target());
                const std::vector<std::pair<std::string, std::string>> html{{"Content-Type", "text/html"}};
                bool ok = true;
                if (path == "/page")
                    ok = co_await c.respond(200, FIXTURE_PAGE, html);
                else if (path == "/late-button")
                    ok = co_await c.respond(200, LATE_BUTTON_PAGE, html);
                else if (path == "/form")
                    ok = co_await c.respond(200, FORM_PAGE, html);
                else if (path == "/alert-on-load")
                    ok = co_await c.respond(200, "<title>alerted</title><script>alert('Hello from load')</script>", html);
                else if (path == "/confirm")
                    ok = co_await c.respond(200, "<title>ask</title><button id=\"ask\" onclick=\"document.title = "
                                                 "'answered ' + confirm('Sure?')\">Ask</button>", html);
                else if (path == "/leave")
                    ok = co_await c.respond(200, "<title>leave</title><button id=\"b\">B</button><script>"
                                                 "addEventListener('beforeunload', e => { e.preventDefault(); "
                                                 "e.returnValue = ''; })</script>", html);
                else if (path == "/login")
                    ok = co_await c.respond(200, "<title>Sign in</title><form method=\"post\" action=\"/session\">"
                                                 "<input name=\"user\" value=\"ada\"><button id=\"submit\">Sign in"
                                                 "</button></form>", html);
                else if (path == "/session" && req->method() == boost::beast::http::verb::post) {
                    // The answer comes late, as a real sign-in's does.
                    co_await vc::sleep_for(std::chrono::milliseconds(300));
                    // A 303 makes the browser follow with a GET of /welcome whatever the first
                    // method was, which is the usual ending of a form's POST.
                    ok = co_await c.respond(303, "", {{"Location", "/welcome"}});
                } else if (path == "/slow-login")
                    ok = co_await c.respond(200, "<title>Sign in</title><form method=\"post\" action=\"/slow-session\">"
                                                 "<input name=\"user\" value=\"ada\"><button id=\"submit\">Sign in"
                                                 "</button></form>", html);
                else if (path == "/slow-session" && req->method() == boost::beast::http::verb::post) {
                    // A sign-in that answers only after the agent has moved on.
                    ++slow_asked;
                    // Longer than the one-second action timeout of the test that uses this route,
                    // so a click on the submit button stops waiting while its POST is still
                    // unanswered.
                    co_await vc::sleep_for(std::chrono::seconds(3));
                    ++slow_answers;
                    ok = co_await c.respond(303, "", {{"Location", "/welcome"}});
                } else if (path == "/welcome")
                    ok = co_await c.respond(200, "<title>Welcome back</title><h1>Signed in</h1>", html);
                else if (path == "/report-link")
                    ok = co_await c.respond(200, "<title>Reports</title><a id=\"dl\" href=\"/report.csv\">Report</a>", html);
                else if (path == "/blob-link")
                    ok = co_await c.respond(200, "<title>Notes</title><a id=\"dl\" download=\"notes.txt\">Notes</a>"
                                                 "<script>document.getElementById('dl').href = "
                                                 "URL.createObjectURL(new Blob(['notes']))</script>", html);
                else if (path == "/blob-button")
                    ok = co_await c.respond(200, "<title>Notes</title><button id=\"dl\" onclick=\"const a = "
                                                 "document.createElement('a'); a.download = 'notes.txt'; a.href = "
                                                 "URL.createObjectURL(new Blob(['notes'])); a.click()\">Notes</button>", html);
                else if (path == "/download-link")
                    ok = co_await c.respond(200, "<title>Reports</title><a id=\"dl\" download href=\"/report.csv\">"
                                                 "Report</a>", html);
                else if (path == "/nothing")
                    ok = co_await c.respond(204, "", {});
                else if (path == "/report.csv")
                    ok = co_await c.respond(200, "a,b\n1,2\n",
                                            {{"Content-Type", "text/csv"},
                                             {"Content-Disposition", "attachment; filename=\"report.csv\""}});
                else if (path == "/open-by-click")
                    ok = co_await c.respond(200, "<title>opener</title><button id=\"open\" "
                                                 "onclick=\"window.open('/popped?by=click')\">Open</button>", html);
                else if (path == "/open-empty")
                    ok = co_await c.respond(200, "<title>opener</title><button id=\"open\" "
                                                 "onclick=\"window.open()\">Open</button>", html);
                else if (path == "/open-by-link")
                    ok = co_await c.respond(200, "<title>opener</title><a id=\"open\" target=\"_blank\" "
                                                 "href=\"/popped?by=link\">Open</a>", html);
                else if (path == "/alerts")
                    ok = co_await c.respond(200, "<title>alerts</title><button id=\"many\" onclick=\"for (let i = 0; "
                                                 "i < 20; i++) alert('n' + i)\">Many</button>", html);
                else if (path == "/open-by-script")
                    ok = co_await c.respond(200, "<title>opener</title><script>window.open('/popped?by=script')</script>",
                                            html);
                else if (path.starts_with("/popped")) {
                    // The whole target is kept, so the test can tell the first and the last window
                    // apart by their query.
                    popped.push_back(path);
                    ok = co_await c.respond(200, "<title>popped</title>popped", html);
                } else if (path == "/div")
                    ok = co_await c.respond(200, "<div></div>", html);
                else if (path == "/redirect")
                    ok = co_await c.respond(302, "", {{"Location", "/landed"}});
                else if (path == "/missing")
                    ok = co_await c.respond(404, "no", html);
                else if (path == "/hold") {
                    // The document commits, its parsing never ends.
                    (void)co_await c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100000\r\n\r\n"
                                           "<title>held</title>held");
                    // The head above promises 100000 bytes and only a short title and word are
                    // sent. Holding the connection for 30 seconds keeps the load unfinished well
                    // past the five-second navigation limit of the test that asks for it.
                    co_await vt::TestConn::hang(std::chrono::seconds(30));
                    co_return;
                }
                else if (path == "/big")
                    ok = co_await c.respond(200, big_page, html);
                else if (path == "/console")
                    ok = co_await c.respond(200, "<script>console.log('a\\nb'); for (let i = 0; i < 1500; i++) console.log('m' + i)</script>", html);
                else
                    ok = co_await c.respond(200, "<title>ok</title>landed", html);
                // An answer that could not be sent ends the connection's loop, as there is nobody
                // left to read the next one.
                if (!ok)
                    co_return;
            }
        };
    }

    // Makes the browser on the loop, because it needs the loop's executor, and stores it in the
    // fixture. Settings are handed over at construction, so a test that wants other limits closes
    // the first browser and calls this again.
    void make_browser(mb::BrowserSettings settings = {})
    {
        // Applies to every test and replaces whatever value the caller's settings carried.
        settings.stop_grace = std::chrono::seconds(3);
        browser = on_loop([&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            auto ex = co_await asio::this_coro::executor;
            // Drops the first argument and records the other two. The frame callback beside it is
            // left empty, as no test here looks at frames.
            mb::OnStatusFn on_status = [this](std::string, std::string status, std::string message) -> asio::awaitable<void> {
                statuses.emplace_back(status, message);
                co_return;
            };
            co_return std::make_shared<mb::WorkspaceBrowser>(ex, "ws1", root, mb::OnFrameFn{}, on_status, settings);
        });
    }

    std::string url(const std::string& path) const { return server->url(path); }

    // Runs a browser operation with the workspace root set around it and hands its result back to
    // the test thread. op is called inside the coroutine, so the operation is also created on the
    // loop. Capturing locals by reference is fine here, because on_loop has the finished result
    // before it returns.
    template <class F>
    json::object run(F op)
    {
        return on_loop([&]() -> asio::awaitable<json::object> {
            co_return co_await mo::with_workspace_root(root, op());
        });
    }

    json::object navigate(const std::string& address)
    {
        return run([&] { return browser->navigate(address); });
    }
    json::object evaluate(const std::string& js)
    {
        return run([&] { return browser->evaluate(js); });
    }
    // Without a selector the whole page is taken; an empty string gives the same answer, as the
    // snapshot test checks.
    json::object snapshot(std::optional<std::string> selector = std::nullopt)
    {
        return run([&] { return browser->snapshot(selector); });
    }
};

// The snapshot form is pinned by files beside this test.
std::string page_golden(const std::string& name)
{
    // The path comes from __FILE__, so the source tree has to be where it was at compile time.
    // Trailing newlines are cut because a text file usually ends in one and the browser's answer
    // does not; any other difference counts.
    std::string text = page_read_text(fs::path(__FILE__).parent_path() / "testdata" / name);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// The pointer and the address are taken by value, so the coroutine frame holds its own copies
// after the caller moves on. out and done are references and must outlive the coroutine. The text
// is pushed before done is set, so whoever waits on done finds it in out.
asio::awaitable<void> navigate_into(std::shared_ptr<mb::WorkspaceBrowser> b, std::string address,
                                    std::vector<std::string>& out, vc::AsyncEvent* done)
{
    json::object r = co_await b->navigate(std::move(address));
    out.push_back(page_text(r));
    if (done)
        done->set();
}

// Copies bytes from `from` to `to` until either side ends.
asio::awaitable<void> pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to)
{
    // The buffer lives in the coroutine frame, so it stays valid across each wait.
    std::array<char, 16384> chunk{};
    for (;;) {
        // as_tuple returns the error code as a value instead of throwing, since a side closing its
        // connection is the normal end of this loop.
        auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0)
            break;
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
        (void)w;
        if (wec)
            break;
    }
    // Passes the end of the data on: the receiver sees its stream end while the other direction
    // may still carry bytes. The error is ignored because the socket may already be disconnected.
    boost::system::error_code ignored;
    to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// In front of the TLS server: a connection whose first byte opens a TLS
// handshake goes through to it, any other is counted as plain and closed.
vt::TestServer::Handler tls_front(std::uint16_t tls_port, std::atomic<int>& plain)
{
    // The port is copied but the counter is held by reference, so the counter has to be declared
    // before the server that uses this handler and destroyed after it.
    return [tls_port, &plain](vt::TestConn& c) -> asio::awaitable<void> {
        auto& socket = c.stream.tcp().socket();
        // Waits until there is something to read without taking it. The peek below also leaves the
        // byte in the socket, so the pump can forward the handshake whole; a plain receive would
        // swallow its first byte.
        auto [wait_ec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        char first = 0;
        boost::system::error_code ec;
        const std::size_t n = wait_ec ? 0 : socket.receive(asio::buffer(&first, 1), asio::ip::tcp::socket::message_peek, ec);
        // 0x16 is the record type of a TLS handshake; a plain HTTP request starts with a letter
        // such as G. A connection that closes without sending anything gives n == 0 and is dropped
        // without being counted.
        if (n != 1 || first != 0x16) {
            if (n == 1)
                ++plain;
            co_return;
        }
        asio::ip::tcp::socket back(socket.get_executor());
        auto [cec] = co_await back.async_connect({asio::ip::make_address("127.0.0.1"), tls_port},
                                                 asio::as_tuple(asio::use_awaitable));
        if (cec)
            co_return;
        (void)co_await vc::race(pump(socket, back), pump(back, socket));
    };
}

// Goes first through the addresses that are refused outright, then through a table of loads. For
// every failed load it also checks that last_url has not moved and that the reported status
// carries the same text as the answer.
TEST_F(BrowserPages, NavigationAnswersEachAddressAsThePolicySays)
{
    // The default limit: on a loaded machine the first load, which starts
    // the renderer, can take seconds.
    make_browser();
    // Refusals start no Chromium.
    for (const char* refused : {"", "   ", "file:///etc/passwd", "http://169.254.169.254/latest/", "view-source:http://a/"}) {
        // launched() is looked at after each address, so a refusal that starts Chromium is
        // reported with the address that caused it.
        json::object r = navigate(refused);
        EXPECT_TRUE(page_is_error(r)) << refused;
        EXPECT_FALSE(browser->launched()) << refused;
    }
    // An address of blanks counts as no address. For a scheme that is not allowed, the answer
    // names the scheme alone, and view-source is named rather than the http address wrapped in it.
    EXPECT_EQ(page_text(navigate("  ")), "url is required");
    EXPECT_EQ(page_text(navigate("file:///x")), "blocked URL scheme: file");
    EXPECT_EQ(page_text(navigate("view-source:http://a/")), "blocked URL scheme: view-source");

    const std::string port = std::to_string(server->port());
    // Two servers stand in a row: this one speaks TLS, and the front one below accepts raw
    // connections, sorts them by their first byte and forwards the handshakes here. The browser is
    // given only the front one's port, so a request in the clear cannot reach that port without
    // being counted.
    vt::TestServer tls_server(loop, routes(), vt::TestCerts::get().server_context("server"));
    // Atomic because the handler raises it on the loop while the test thread reads it at the end.
    std::atomic<int> plain{0};
    vt::TestServer tls(loop, tls_front(tls_server.port(), plain));
    const std::string tls_url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/d";
    const int closed = vt::closed_loopback_port();
    struct Case {
        std::string address;
        std::string text;
        bool error;
    };
    // "localhost:PORT/a" has no scheme: the part before the colon must not be taken for one, and
    // http is filled in. A redirect is answered with the address it ended at. The https address on
    // the closed port is reported as https, unlike the two that fell back to http on a port that
    // speaks it.
    const std::vector<Case> cases = {
        {"localhost:" + port + "/a", "Loaded: http://localhost:" + port + "/a", false},
        {url("/redirect"), "Loaded: " + url("/landed"), false},
        // Plain http on the port: the retry over http.
        {"https://127.0.0.1:" + port + "/b", "Loaded: http://127.0.0.1:" + port + "/b", false},
        {"HTTPS://127.0.0.1:" + port + "/c", "Loaded: http://127.0.0.1:" + port + "/c", false},
        // An untrusted certificate: no retry in the clear.
        {tls_url, "Navigation failed for " + tls_url + ": net::ERR_CERT_AUTHORITY_INVALID", true},
        {"http://127.0.0.1:" + std::to_string(closed) + "/e",
         "Navigation failed for http://127.0.0.1:" + std::to_string(closed) + "/e: net::ERR_CONNECTION_REFUSED", true},
        {"https://127.0.0.1:" + std::to_string(closed) + "/f",
         "Navigation failed for https://127.0.0.1:" + std::to_string(closed) + "/f: net::ERR_CONNECTION_REFUSED", true},
    };
    for (const Case& c : cases) {
        const std::string before = browser->last_url();
        json::object r = navigate(c.address);
        EXPECT_EQ(page_text(r), c.text) << c.address;
        EXPECT_EQ(page_is_error(r), c.error) << c.address;
        if (c.error) {
            EXPECT_EQ(browser->last_url(), before) << c.address;
            ASSERT_FALSE(statuses.empty());
            EXPECT_EQ(statuses.back(), std::make_pair(std::string("error"), c.text));
        }
    }
    // At least one, as the browser may open more than one connection. Without this check the zero
    // below would prove little: it would also hold if nothing had reached the port.
    EXPECT_GE(tls_server.connections(), 1) << "the https load reached the TLS server";
    EXPECT_EQ(plain.load(), 0) << "nothing went to the TLS port in the clear";
}

// The /hold page sends its head and a few bytes and then stalls, so the five seconds run out after
// the document has committed. That counts as loaded, with the address the page shows, and not as a
// failure.
TEST_F(BrowserPages, NavigationPastItsLimitAnswersWithTheAddressThePageShows)
{
    make_browser({.navigation_timeout = std::chrono::seconds(5)});
    // A first load starts the renderer, so the held one below only has to
    // commit within the limit; this one may run out of time itself.
    (void)navigate(url("/warm"));
    json::object r = navigate(url("/hold"));
    EXPECT_EQ(page_text(r), "Loaded: " + url("/hold"));
    EXPECT_FALSE(page_is_error(r));
    EXPECT_EQ(browser->last_url(), url("/hold"));
}

// Back and forward answer nullopt both when they moved and when there was nowhere to go, so
// last_url is what tells the two apart.
TEST_F(BrowserPages, HistoryReloadAndConcurrentNavigations)
{
    make_browser();
    // Back with no history: nothing, no failure.
    auto back = [&] { return on_loop([&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await browser->go_back(); }); };
    auto forward = [&] { return on_loop([&]() -> asio::awaitable<std::optional<std::string>> { co_return co_await browser->go_forward(); }); };
    EXPECT_EQ(back(), std::nullopt);
    EXPECT_FALSE(page_is_error(navigate(url("/one"))));
    EXPECT_FALSE(page_is_error(navigate(url("/page"))));
    EXPECT_EQ(back(), std::nullopt);
    EXPECT_EQ(browser->last_url(), url("/one"));
    EXPECT_EQ(forward(), std::nullopt);
    EXPECT_EQ(browser->last_url(), url("/page"));
    // Already at the newest entry: no failure, and the address stays at /page.
    EXPECT_EQ(forward(), std::nullopt);
    EXPECT_EQ(browser->last_url(), url("/page"));

    // A reload answers with a snapshot of the page, not with a "Loaded:" line, so the check looks
    // for the heading.
    json::object reloaded = run([&] { return browser->reload(); });
    EXPECT_FALSE(page_is_error(reloaded));
    EXPECT_NE(page_text(reloaded).find("heading \"Welcome\""), std::string::npos) << page_text(reloaded);

    // Two at once run one after the other: both load, the second last.
    auto both = on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
        // Both navigations append here as they finish, so the vector shows the order in which they
        // ended. It needs no lock, because both run on the loop.
        std::vector<std::string> order;
        vc::AsyncEvent first_done;
        vc::spawn(co_await asio::this_coro::executor, navigate_into(browser, url("/first"), order, &first_done),
                  "first navigation");
        // Spawning alone does not say that the first navigation has started. Without giving it a
        // turn, the second could go ahead and the expected order would not hold.
        co_await vt::yield(); // the first takes the lock
        co_await navigate_into(browser, url("/second"), order, nullptr);
        // The spawned navigation writes to order and first_done by reference, and both live in
        // this coroutine's frame, so the frame must not end before that navigation does.
        co_await first_done.wait();
        co_return order;
    });
    EXPECT_EQ(both, (std::vector<std::string>{"Loaded: " + url("/first"), "Loaded: " + url("/second")}));
    EXPECT_EQ(browser->last_url(), url("/second"));
}

// Covers the whole page, a part of it by selector, the two ways a selector can fail, and a page
// whose snapshot falls back to its HTML.
TEST_F(BrowserPages, SnapshotsAndTheirFallbacks)
{
    make_browser();
    ASSERT_FALSE(page_is_error(navigate(url("/page"))));
    json::object whole = snapshot();
    EXPECT_FALSE(page_is_error(whole));
    EXPECT_EQ(page_text(whole), page_golden("snapshot_page.txt"));
    EXPECT_EQ(page_text(snapshot("")), page_text(whole));
    json::object list = snapshot("#items");
    EXPECT_EQ(page_text(list), page_golden("snapshot_list.txt"));

    json::object none = snapshot("#nope");
    EXPECT_TRUE(page_is_error(none));
    EXPECT_EQ(page_text(none), "selector not found: #nope");
    // "##" is not valid selector syntax, while "#nope" is valid and matches nothing. The two give
    // different errors, so a caller can tell a typing mistake from an absent element.
    json::object invalid = snapshot("##");
    EXPECT_TRUE(page_is_error(invalid));
    EXPECT_NE(page_text(invalid).find("'##' is not a valid selector"), std::string::npos) << page_text(invalid);

    ASSERT_FALSE(page_is_error(navigate(url("/div"))));
    // An empty div gives the accessibility tree nothing to show, so the answer is the HTML. The
    // server sent only "<div></div>"; the parser added html, head and body.
    EXPECT_EQ(page_text(snapshot()), "<html><head></head><body><div></div></body></html>");
}

// The waits get a limit a loaded machine cannot exhaust; the failures a
// short one, as they last it whole.
TEST_F(BrowserPages, ClickAndFillWaitForTheirElement)
{
    // The button comes after one second, so 30 seconds leaves a slow machine plenty and costs
    // nothing on a fast one: the click goes on once its element is there.
    make_browser({.action_timeout = std::chrono::seconds(30)});
    ASSERT_FALSE(page_is_error(navigate(url("/late-button"))));
    const double idle_before = browser->idle_seconds();
    json::object clicked = run([&] { return browser->click_selector("#late"); });
    EXPECT_FALSE(page_is_error(clicked));
    // The whole answer in the failure: a summary that keeps only the
    // assertion's own lines still shows what the click waited for.
    EXPECT_THAT(page_text(clicked), testing::HasSubstr("- text: \"Clicked!\""));
    EXPECT_LT(browser->idle_seconds(), idle_before + 5);

    ASSERT_FALSE(page_is_error(navigate(url("/form"))));
    // The blanks around the text show that it is typed as given, without trimming, and the value
    // read back shows that it replaced "old".
    json::object filled = run([&] { return browser->type_selector("#f", " new text "); });
    EXPECT_FALSE(page_is_error(filled)) << page_text(filled);
    EXPECT_EQ(page_text(evaluate("document.querySelector('#f').value")), "' new text '");
    // How many input events a fill raises is not fixed, so one or more will do, but change must
    // fire exactly once. It is read before the next fill, which would raise the counts again.
    EXPECT_EQ(page_text(evaluate("[window.inputs >= 1, window.changes]")), "[True, 1]");
    // An empty text is a real value: it clears the field instead of being refused as missing.
    json::object emptied = run([&] { return browser->type_selector("#f", ""); });
    EXPECT_FALSE(page_is_error(emptied));
    EXPECT_EQ(page_text(evaluate("document.querySelector('#f').value")), "''");
    json::object on_div = run([&] { return browser->type_selector("#d", "x"); });
    EXPECT_TRUE(page_is_error(on_div));
    EXPECT_EQ(page_text(on_div), "Element is not an <input>, <textarea> or [contenteditable] element");

    // Never there: the failure after the limit, and no mark of activity.
    on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
    // The failing click waits out its whole limit, so this browser gets a short one. The same
    // value appears in the error text as 2000ms.
    make_browser({.action_timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(page_is_error(navigate(url("/div"))));
    // Sets the idle clock back just before the failing click. That click lasts two seconds, so an
    // idle time of at least 2.0 afterwards shows that it did not count as activity; had it done
    // so, the clock would stand near zero.
    on_loop([&] { browser->touch(); });
    json::object never = run([&] { return browser->click_selector("#never"); });
    EXPECT_TRUE(page_is_error(never));
    EXPECT_EQ(page_text(never), "Timeout 2000ms exceeded waiting for #never: element not found");
    EXPECT_GE(browser->idle_seconds(), 2.0);
    json::object invalid = run([&] { return browser->click_selector("##"); });
    EXPECT_TRUE(page_is_error(invalid));
    EXPECT_NE(page_text(invalid).find("'##' is not a valid selector"), std::string::npos) << page_text(invalid);
}

// A dialog nobody answers would hold the page for every later call: the
// browser answers each at once (beforeunload accepted, the others
// dismissed) and keeps a line for the next tool answer.
TEST_F(BrowserPages, DialogsAreAnsweredAtOnceAndNoted)
{
    // The first page calls alert() while it is still being parsed, and its script stops there
    // until the dialog is answered. The navigation can succeed only if the browser answers by
    // itself.
    make_browser({.action_timeout = std::chrono::seconds(5)});
    const json::object loaded = navigate(url("/alert-on-load"));
    EXPECT_FALSE(page_is_error(loaded)) << page_text(loaded);
    EXPECT_EQ(page_text(evaluate("document.title")), "'alerted'");
    // Taking the notes also empties the list, which the second call checks. It is done on the
    // loop, where the browser does its work.
    EXPECT_EQ(on_loop([&] { return browser->take_page_notes(); }),
              (std::vector<std::string>{"the page opened a JavaScript alert \"Hello from load\"; dismissed"}));
    EXPECT_TRUE(on_loop([&] { return browser->take_page_notes(); }).empty());

    ASSERT_FALSE(page_is_error(navigate(url("/confirm"))));
    const json::object clicked = run([&] { return browser->click_selector("#ask"); });
    EXPECT_FALSE(page_is_error(clicked)) << page_text(clicked);
    // confirm() returns false when it is dismissed, and the page writes that into its title, so
    // the title shows which answer the page got.
    EXPECT_EQ(page_text(evaluate("document.title")), "'answered false'");
    EXPECT_EQ(on_loop([&] { return browser->take_page_notes(); }),
              (std::vector<std::string>{"the page opened a JavaScript confirm \"Sure?\"; dismissed"}));

    // A page that asks before it is left (after a click, as the browser
    // asks only then) can still be left.
    ASSERT_FALSE(page_is_error(navigate(url("/leave"))));
    // This click does nothing on the page; it is there as the user action without which Chromium
    // would let the page go without asking.
    ASSERT_FALSE(page_is_error(run([&] { return browser->click_selector("#b"); })));
    const json::object left = navigate(url("/landed"));
    EXPECT_FALSE(page_is_error(left)) << page_text(left);
    EXPECT_EQ(page_text(evaluate("document.title")), "'ok'");
    EXPECT_EQ(on_loop([&] { return browser->take_page_notes(); }),
              (std::vector<std::string>{
                  "the page opened a JavaScript beforeunload; accepted, so that the page could be left"}));

    // More than are kept: the answer counts those it leaves out.
    ASSERT_FALSE(page_is_error(navigate(url("/alerts"))));
    ASSERT_FALSE(page_is_error(run([&] { return browser->click_selector("#many"); })));
    EXPECT_TRUE(eventually([&] { return browser->tasks_running() == 0; }));
    // The button opens 20 alerts, n0 to n19, and 8 notes are kept, so 20 - 8 = 12 are left out and
    // the list runs from n12 to n19 behind the line that counts the rest.
    std::vector<std::string> expected{"12 earlier notes of the page not listed: only the latest 8 are kept"};
    for (int i = 12; i < 20; ++i)
        expected.push_back("the page opened a JavaScript alert \"n" + std::to_string(i) + "\"; dismissed");
    EXPECT_EQ(on_loop([&] { return browser->take_page_notes(); }), expected);
    EXPECT_TRUE(on_loop([&] { return browser->take_page_notes(); }).empty());
}

// A click whose navigation answers late (a sign-in's POST answered with a
// redirect) answers with the page it led to, not the one it left.
TEST_F(BrowserPages, AClickThatNavigatesAnswersWithTheNewPage)
{
    make_browser({.action_timeout = std::chrono::seconds(10)});
    // Repeated because the outcome depends on timing: the POST is answered after 300 ms and the
    // redirect then needs a load of its own.
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(page_is_error(navigate(url("/login"))));
        const json::object clicked = run([&] { return browser->click_selector("#submit"); });
        ASSERT_FALSE(page_is_error(clicked)) << page_text(clicked);
        // "Signed in" appears only on /welcome, while the login page says "Sign in", so a snapshot
        // of the page left behind cannot match.
        EXPECT_NE(page_text(clicked).find("Signed in"), std::string::npos) << round << ": " << page_text(clicked);
        EXPECT_EQ(browser->url(), url("/welcome"));
    }
    // A click that starts nothing still answers at once with its page.
    ASSERT_FALSE(page_is_error(navigate(url("/confirm"))));
    // The confirm is dismissed and changes only the title, so the answer must still show the
    // button "Ask".
    const json::object stayed = run([&] { return browser->click_selector("#ask"); });
    EXPECT_NE(page_text(stayed).find("Ask"), std::string::npos) << page_text(stayed);
}

// A navigation asked for while a form's submission is still on its way
// answers with its own page, however the submission was sent; the late
// answer to the form does not take the page back.
TEST_F(BrowserPages, ANavigationDuringAFormsSubmissionAnswersItsOwnPage)
{
    // One second against the three that /slow-session takes: the click returns before its form is
    // answered, which puts the next navigation in the middle of the submission.
    make_browser({.action_timeout = std::chrono::seconds(1)});
    struct Case {
        std::string how;
        std::function<void()> submit;
    };
    // Three ways to send the same form. The ", 1" gives the scripts a plain value to return.
    // ASSERT_ can be used inside these lambdas because they return void.
    const std::vector<Case> cases = {
        {"script click", [&] { ASSERT_FALSE(page_is_error(evaluate("document.querySelector('#submit').click(), 1"))); }},
        {"script submit", [&] { ASSERT_FALSE(page_is_error(evaluate("document.forms[0].requestSubmit(), 1"))); }},
        // The click's own wait runs out while the form is still sent.
        {"click", [&] { ASSERT_FALSE(page_is_error(run([&] { return browser->click_selector("#submit"); }))); }},
    };
    // The same site, and another (a page of its own process).
    const std::string by_name = "http://localhost:" + std::to_string(server->port());
    for (const Case& c : cases) {
        for (int round = 0; round < 6; ++round) {
            ASSERT_FALSE(page_is_error(navigate(url("/slow-login"))));
            c.submit();
            const std::string own = (round % 2 ? by_name + "/after?" : url("/after?")) + std::to_string(round);
            const json::object r = navigate(own);
            EXPECT_FALSE(page_is_error(r)) << c.how << " " << round << ": " << page_text(r);
            EXPECT_EQ(page_text(r), "Loaded: " + own) << c.how << " " << round;
            EXPECT_EQ(on_loop([&] { return browser->last_url(); }), own) << c.how << " " << round;
        }
    }
    // Past the form's late answers, the page is still the one navigated to.
    EXPECT_TRUE(eventually([&] { return slow_answers == slow_asked; }));
    // Each of the 18 submissions (3 ways, 6 rounds) is redirected to /welcome once its answer
    // comes. If one of them still took hold of the page, the address or the text below would show
    // it.
    EXPECT_EQ(on_loop([&] { return browser->url(); }), by_name + "/after?5");
    const json::object shown = snapshot();
    EXPECT_EQ(page_text(shown).find("Signed in"), std::string::npos) << page_text(shown);
    // A load cancelled before it commits is no success either.
    const json::object none = navigate(url("/nothing"));
    // A 204 carries no document, so Chromium drops the load and keeps the page it had. The answer
    // is an error that names both the address asked for and the one still shown.
    EXPECT_TRUE(page_is_error(none)) << page_text(none);
    EXPECT_EQ(page_text(none), "Not loaded: " + url("/nothing")
                                   + " was cancelled before it loaded (net::ERR_ABORTED). The page stays at " + by_name
                                   + "/after?5");
}

// Nothing the page downloads is written anywhere, and the answer says that
// a download was refused and how to fetch it.
TEST_F(BrowserPages, DownloadsAreRefusedAndNamed)
{
    // A home directory of the test's own, inside the scratch directory: a file saved to the usual
    // download place would land where the search below can find it, and TearDown removes it.
    const fs::path home = dir / "home";
    fs::create_directories(home);
    // Both variables are set before the browser is made, so that the Chromium it starts later sees
    // them.
    vt::ScopedEnv home_env{"HOME", home.string()};
    vt::ScopedEnv xdg{"XDG_DOWNLOAD_DIR", (home / "Downloads").string()};
    make_browser({.action_timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(page_is_error(navigate(url("/report-link"))));
    const json::object clicked = run([&] { return browser->click_selector("#dl"); });
    // The click itself worked, so it is no error; the refused download is told in a note instead.
    EXPECT_FALSE(page_is_error(clicked)) << page_text(clicked);
    const std::string expected_note = "the page started a download of \"report.csv\" (" + url("/report.csv")
                                      + "); the browser saves no downloads: fetch it into the workspace with the "
                                        "Download tool";
    EXPECT_EQ(on_loop([&] { return browser->take_page_notes(); }), (std::vector<std::string>{expected_note}));

    const json::object navigated = navigate(url("/report.csv"));
    // A navigation that turns into a download is an error, since no page was loaded. Its answer
    // already says what happened, so no note may be left over to repeat it.
    EXPECT_TRUE(page_is_error(navigated)) << page_text(navigated);
    EXPECT_EQ(page_text(navigated).find("Loaded"), std::string::npos) << page_text(navigated);
    EXPECT_EQ(page_text(navigated),
              "Not loaded: " + url("/report.csv")
                  + " answered with a download, which the browser does not save: fetch it into the workspace with the "
                    "Download tool. The page stays at "
                  + url("/report-link"));
    EXPECT_TRUE(on_loop([&] { return browser->take_page_notes(); }).empty());
    // Give a download that was not refused time to land before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Searches both trees to any depth for names that contain "report", so a file under a changed
    // name such as "report (1).csv" would be found as well.
    for (const fs::path& top : {home, root})
        for (const auto& entry : fs::recursive_directory_iterator(top))
            EXPECT_EQ(entry.path().filename().string().find("report"), std::string::npos) << entry.path();
    // The browser's word of that download, come late, adds nothing to the
    // next answer.
    EXPECT_TRUE(on_loop([&] { return browser->take_page_notes(); }).empty());
}

// The clicks that start a download answer with its note, not the next call.
asio::awaitable<std::pair<json::object, std::vector<std::string>>>
click_and_notes(std::shared_ptr<mb::WorkspaceBrowser> browser, fs::path root, std::string selector)
{
    // The notes are read in the same turn of the loop as the click's
    // answer: nothing the browser says later is counted.
    json::object r = co_await mo::with_workspace_root(root, browser->click_selector(std::move(selector)));
    co_return std::pair{std::move(r), browser->take_page_notes()};
}

// A link that downloads: a blob: address the page made, a download
// attribute.
TEST_F(BrowserPages, ADownloadingLinksNoteComesWithItsClick)
{
    make_browser({.action_timeout = std::chrono::seconds(10)});
    struct Case {
        std::string page;
        std::string note;
    };
    // A blob: address exists only inside the page, so its note gives no address and says that the
    // tool cannot fetch it. The other link is served over http, so its note gives the address to
    // fetch.
    const std::vector<Case> cases = {
        {"/blob-link", "the page started a download of \"notes.txt\"; the browser saves no downloads, and this one the "
                       "page made itself, so the Download tool cannot fetch it"},
        {"/download-link", "the page started a download of \"report.csv\" (" + url("/report.csv")
                               + "); the browser saves no downloads: fetch it into the workspace with the Download tool"},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < 3; ++round) {
            ASSERT_FALSE(page_is_error(navigate(url(c.page))));
            const auto [clicked, notes] = on_loop([&] { return click_and_notes(browser, root, "#dl"); });
            EXPECT_FALSE(page_is_error(clicked)) << page_text(clicked);
            // The list must hold exactly this one note by the time of the click's answer, in each
            // of the three rounds: a note that came late or twice would fail here.
            EXPECT_EQ(notes, (std::vector<std::string>{c.note})) << c.page << " " << round;
        }
    }
}

// A button whose handler makes a blob: link and clicks it: the browser's
// word of the download comes after the click's answer, with no navigation
// or other event before it to wait on. Left off until there is one.
TEST_F(BrowserPages, DISABLED_AScriptMadeDownloadsNoteComesWithItsClick)
{
    // GoogleTest compiles a test whose name starts with DISABLED_ but skips it unless asked to run
    // disabled tests, so this body has to keep building along with the rest.
    make_browser({.action_timeout = std::chrono::seconds(10)});
    for (int round = 0; round < 3; ++round) {
        ASSERT_FALSE(page_is_error(navigate(url("/blob-button"))));
        const auto [clicked, notes] = on_loop([&] { return click_and_notes(browser, root, "#dl"); });
        EXPECT_FALSE(page_is_error(clicked)) << page_text(clicked);
        EXPECT_EQ(notes, (std::vector<std::string>{"the page started a download of \"notes.txt\"; the browser saves no "
                                                   "downloads, and this one the page made itself, so the Download tool "
                                                   "cannot fetch it"}))
            << round;
    }
}

// window.open from a click and from a script: the address opens in the
// main page.
TEST_F(BrowserPages, WindowOpenLoadsItsAddressInTheMainPage)
{
    make_browser({.action_timeout = std::chrono::seconds(10)});
    // A click that opens one answers with the page it opened, as a click
    // that navigates does.
    for (const char* by : {"click", "link"}) {
        for (int round = 0; round < 3; ++round) {
            ASSERT_FALSE(page_is_error(navigate(url(std::string("/open-by-") + by))));
            const json::object clicked = run([&] { return browser->click_selector("#open"); });
            ASSERT_FALSE(page_is_error(clicked)) << page_text(clicked);
            EXPECT_NE(page_text(clicked).find("popped"), std::string::npos) << by << " " << round << ": "
                                                                             << page_text(clicked);
            // url() is the page shown now and last_url() the one remembered from the last load;
            // both have to follow the popup's address.
            EXPECT_EQ(on_loop([&] { return browser->url(); }), url(std::string("/popped?by=") + by));
            EXPECT_EQ(on_loop([&] { return browser->last_url(); }), url(std::string("/popped?by=") + by));
            // Loaded once, by the click: the popup's own task finds it taken.
            EXPECT_TRUE(eventually([&] { return browser->tasks_running() == 0; }));
            // Looked at again after the popup's own task has ended, since that task could have
            // loaded the page a second time or moved it elsewhere.
            EXPECT_EQ(on_loop([&] { return browser->url(); }), url(std::string("/popped?by=") + by));
        }
    }
    // A window opened empty is not waited for: the click answers while the
    // popup's own task still waits for an address.
    on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
    // With 20 seconds to wait for an address, the popup's task is still running when
    // tasks_running() is read below. A click that waited for it would outlast its own ten-second
    // limit.
    make_browser({.popup_load_wait = std::chrono::seconds(20), .action_timeout = std::chrono::seconds(10)});
    ASSERT_FALSE(page_is_error(navigate(url("/open-empty"))));
    const json::object empty = run([&] { return browser->click_selector("#open"); });
    ASSERT_FALSE(page_is_error(empty)) << page_text(empty);
    EXPECT_NE(page_text(empty).find("Open"), std::string::npos) << page_text(empty);
    EXPECT_EQ(on_loop([&] { return browser->url(); }), url("/open-empty"));
    EXPECT_GE(on_loop([&] { return browser->tasks_running(); }), 1u);
    on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
    make_browser({.action_timeout = std::chrono::seconds(10)});

    ASSERT_FALSE(page_is_error(navigate(url("/open-by-script"))));
    EXPECT_TRUE(eventually([&] { return browser->url() == url("/popped?by=script"); }))
        << on_loop([&] { return browser->url(); });
    // The first window came from the click rounds and the last from the script. What lies between
    // is not compared.
    EXPECT_EQ(on_loop([&] { return popped; }).front(), "/popped?by=click");
    EXPECT_EQ(on_loop([&] { return popped; }).back(), "/popped?by=script");
}

// No page is loaded first, so evaluate has to start the browser itself. The answers follow
// Python's notation for booleans, None, floats and quotes.
TEST_F(BrowserPages, ScriptResultsInLiteralNotation)
{
    make_browser();
    struct Case {
        const char* js;
        const char* text;
    };
    // Whole numbers up to 2**53 are written as integers; above that they are floats, so 2**53 + 2
    // gets ".0" and 1e16 an exponent. -0 is "-0.0", as an integer would lose the sign. Strings
    // take double quotes when they hold a single one. A lone surrogate has no UTF-8 form and stays
    // an escape. Functions are called and promises awaited before the value is written.
    const Case cases[] = {
        {"1+1", "2"},
        {"({a:1,b:[true,null]})", "{'a': 1, 'b': [True, None]}"},
        {"\"it's\"", "\"it's\""},
        {"'hello'", "'hello'"},
        {"0.1", "0.1"},
        {"1e16", "1e+16"},
        {"2**53", "9007199254740992"},
        {"-(2**53)", "-9007199254740992"},
        {"2**53 + 2", "9007199254740994.0"},
        {"1e-5", "1e-05"},
        {"2.5", "2.5"},
        {"NaN", "nan"},
        {"Infinity", "inf"},
        {"-Infinity", "-inf"},
        {"-0", "-0.0"},
        {"undefined", "None"},
        {"null", "None"},
        {"[]", "[]"},
        {"({})", "{}"},
        {"'\\n\\t'", "'\\n\\t'"},
        {"'\\u0085'", "'\\x85'"},
        {"'\\u200b'", "'\\u200b'"},
        {"'\\ud800'", "'\\ud800'"},
        {"['\\ud800']", "['\\ud800']"},
        {"'\\u{1F600}'", "'\U0001F600'"},
        {"() => 6 * 7", "42"},
        {"async () => { await null; return 'later'; }", "'later'"},
        {"Promise.resolve([1.5])", "[1.5]"},
        {"10n", "10n"},
    };
    for (const Case& c : cases) {
        json::object r = evaluate(c.js);
        EXPECT_FALSE(page_is_error(r)) << c.js << ": " << page_text(r);
        EXPECT_EQ(page_text(r), c.text) << c.js;
    }
    // throw is a statement and not an expression, so this also shows that evaluate takes
    // statements. The error text is the name and message without a stack.
    json::object thrown = evaluate("throw new Error('boom')");
    EXPECT_TRUE(page_is_error(thrown));
    EXPECT_EQ(page_text(thrown), "Error: boom");
    json::object cyclic = evaluate("(() => { const a = {}; a.self = a; return a; })()");
    EXPECT_TRUE(page_is_error(cyclic));
    EXPECT_EQ(page_text(cyclic), "Object reference chain is too long");
}

// The two scripts hang in different ways: a promise that never settles leaves the page's thread
// free, while the endless loop occupies it and has to be broken off before anything else can run
// there.
TEST_F(BrowserPages, ScriptsThatNeverEndAreStopped)
{
    make_browser({.page_read_timeout = std::chrono::seconds(2)});
    ASSERT_FALSE(page_is_error(navigate(url("/page"))));
    for (const char* js : {"new Promise(() => {})", "while (true) {}"}) {
        json::object r = evaluate(js);
        EXPECT_TRUE(page_is_error(r)) << js;
        EXPECT_EQ(page_text(r), "evaluate timed out after 2000 ms") << js;
        // A snapshot needs the page to respond, so finding "Welcome" shows that the script was
        // really stopped and not merely given up on.
        json::object after = snapshot();
        EXPECT_FALSE(page_is_error(after)) << js << ": " << page_text(after);
        EXPECT_NE(page_text(after).find("Welcome"), std::string::npos) << js;
    }
}

TEST_F(BrowserPages, LogsAreReadOnce)
{
    make_browser();
    // Never started: nothing, and no Chromium.
    EXPECT_EQ(page_text(run([&] { return browser->network_requests(); })), "(no network requests)");
    EXPECT_EQ(page_text(run([&] { return browser->console_logs(); })), "(no console output)");
    EXPECT_FALSE(browser->launched());

    ASSERT_FALSE(page_is_error(navigate(url("/console"))));
    // Console lines arrive after the load has been answered, so this polls for up to four seconds
    // (400 times 10 ms). The size alone is not enough: "a\nb" and m0 to m998 already make 1000
    // entries, long before m1499.
    for (int i = 0; i < 400 && (browser->console_ring().size() < 1000 || browser->console_ring().entries().back().text != "m1499"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string console = page_text(run([&] { return browser->console_logs(); }));
    // The page logs 1501 messages and the ring keeps 1000, so "a\nb" and m0 to m499 are gone and
    // m500 comes first.
    EXPECT_TRUE(console.starts_with("[log] m500\n[log] m501\n")) << console.substr(0, 40);
    EXPECT_TRUE(console.ends_with("[log] m1499"));
    // 1000 one-line entries joined by newlines have 999 of them. The only message with a line
    // break of its own was among those dropped.
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 999);
    EXPECT_EQ(page_text(run([&] { return browser->console_logs(); })), "(no console output)");
    EXPECT_EQ(page_text(evaluate("console.log('x\\ny'), 1")), "1");
    for (int i = 0; i < 400 && browser->console_ring().size() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A line break inside a message is kept as it is, without a second "[log]" prefix.
    EXPECT_EQ(page_text(run([&] { return browser->console_logs(); })), "[log] x\ny");

    const int closed = vt::closed_loopback_port();
    ASSERT_FALSE(page_is_error(evaluate("fetch('" + url("/missing") + "').then(r => r.status)")));
    (void)evaluate("fetch('http://127.0.0.1:" + std::to_string(closed) + "/gone').catch(() => 0)");
    const std::string wanted = "GET " + url("/missing") + " -> 404";
    std::string network;
    for (int i = 0; i < 100 && network.find(wanted) == std::string::npos; ++i) {
        // Reading the requests also clears them, so the pieces are collected until the wanted line
        // has turned up in one of them.
        network += page_text(run([&] { return browser->network_requests(); })) + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(network.find("GET " + url("/console") + " -> 200"), std::string::npos) << network;
    EXPECT_NE(network.find(wanted), std::string::npos) << network;
    // The request to the closed port got no response, and requests without one are not listed.
    EXPECT_EQ(network.find("/gone"), std::string::npos) << network;
    // Each finished response says what it took on the wire: the 404's two
    // body bytes and its head.
    std::smatch size;
    ASSERT_TRUE(std::regex_search(network, size, std::regex(" -> 404 \\((\\d+) bytes\\)"))) << network;
    // The body "no" is two bytes, so anything above two shows that the response's head is counted
    // as well.
    EXPECT_GT(std::stoi(size[1]), 2);

    // Chromium's error page and its pictures are none of the page's traffic.
    EXPECT_TRUE(page_is_error(navigate("http://127.0.0.1:" + std::to_string(closed) + "/")));
    ASSERT_FALSE(page_is_error(navigate(url("/landed"))));
    std::string after;
    for (int i = 0; i < 100 && after.find(url("/landed")) == std::string::npos; ++i) {
        after += page_text(run([&] { return browser->network_requests(); })) + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(after.find(url("/landed")), std::string::npos) << after;
    // The pictures of Chromium's error page have data: addresses, so one of those in the list
    // would mean that its requests were recorded.
    EXPECT_EQ(after.find("data:"), std::string::npos) << after.substr(0, 400);
    EXPECT_LT(after.size(), 2000u) << after.substr(0, 400);
}

// Width and height of a PNG from its IHDR chunk.
std::pair<int, int> page_png_size(const std::string& bytes)
{
    // Reads four bytes, highest first. char may be signed, so each byte is made unsigned before
    // the shift; otherwise 0x84 would turn negative and spoil the sum. Example: 00 00 06 40 gives
    // 6 * 256 + 64 = 1600.
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 24) | (static_cast<unsigned char>(bytes[at + 1]) << 16)
               | (static_cast<unsigned char>(bytes[at + 2]) << 8) | static_cast<unsigned char>(bytes[at + 3]);
    };
    // 24 bytes reach just to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
    // type, 4 each of width and height. Anything shorter or not a PNG gives {0, 0}, which no
    // expected size matches.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    return {be32(16), be32(20)};
}

TEST_F(BrowserPages, ScreenshotsStayInTheWorkspace)
{
    make_browser();
    fs::create_directories(dir / "outside");
    // "a" lies in the workspace by name but leads out of it, so a check on the path's text alone
    // would accept a/x.png. The refusal below requires the link to be resolved.
    fs::create_directory_symlink(dir / "outside", root / "a");
    auto shot = [&](const std::string& path) { return run([&] { return browser->screenshot(path); }); };
    ASSERT_FALSE(page_is_error(navigate(url("/page"))));

    // With an empty path the browser picks the name itself: "screenshot-", something of its own,
    // ".png", directly in the workspace root.
    json::object plain = shot("");
    ASSERT_FALSE(page_is_error(plain)) << page_text(plain);
    const std::string text = page_text(plain);
    const std::string prefix = "Screenshot saved: " + (root / "screenshot-").string();
    ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(".png")) << text;
    const fs::path file = text.substr(std::string("Screenshot saved: ").size());
    EXPECT_EQ(page_png_size(page_read_text(file)), std::make_pair(1600, 900));

    // Neither b nor b/c exists yet, so the screenshot has to create the directories on the way.
    json::object nested = shot("b/c/d.png");
    EXPECT_EQ(page_text(nested), "Screenshot saved: " + (root / "b/c/d.png").string());
    EXPECT_EQ(page_png_size(page_read_text(root / "b/c/d.png")).first, 1600);
    json::object jpeg = shot("x.jpg");
    EXPECT_FALSE(page_is_error(jpeg));
    // The extension decides the format: .jpg gives a file that starts with the JPEG marker bytes.
    EXPECT_EQ(page_read_text(root / "x.jpg").substr(0, 3), "\xFF\xD8\xFF");

    struct Refusal {
        const char* path;
        const char* text;
    };
    const Refusal refusals[] = {
        {"../x.png", "path outside workspace: ../x.png"},
        {".plimo/x.png", "protected path: .plimo/x.png"},
        {".plimo/meta/x.png", "protected path: .plimo/meta/x.png"},
        {"a/x.png", "path outside workspace: a/x.png"},
    };
    for (const Refusal& r : refusals) {
        json::object refused = shot(r.path);
        EXPECT_TRUE(page_is_error(refused)) << r.path;
        EXPECT_EQ(page_text(refused), r.text);
    }
    // ../x.png, taken from the workspace, would land here in the scratch directory. The checks
    // after it see that a refusal also creates no directory on its way and writes nothing through
    // the symlink.
    EXPECT_FALSE(fs::exists(dir / "x.png"));
    EXPECT_FALSE(fs::exists(root / ".plimo/x.png"));
    EXPECT_FALSE(fs::exists(root / ".plimo/meta"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// Paragraphs of text with a link now and then: Chromium builds the
// accessibility tree of a page dense with links far more slowly.
std::string five_megabyte_page()
{
    std::string page = "<!DOCTYPE html><body><h1>Big</h1>";
    // Stops at the first size of 5 * 2^20 = 5242880 bytes or more. A paragraph takes a little over
    // 210 bytes, which makes roughly 24,500 of them and a link in every hundredth.
    for (int i = 0; page.size() < (5u << 20); ++i) {
        page += "<p>" + std::to_string(i) + " " + std::string(200, 'x');
        if (i % 100 == 0)
            page += " <a href=\"#" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>";
        page += "</p>\n";
    }
    return page;
}

TEST_F(BrowserPages, OversizedInputGivesResultsOrErrors)
{
    make_browser();
    // Filled before the navigation, as the handler reads it on the loop when /big is asked for.
    big_page = five_megabyte_page();
    ASSERT_FALSE(page_is_error(navigate(url("/big"))));
    json::object whole = snapshot();
    EXPECT_FALSE(page_is_error(whole));
    EXPECT_GT(page_text(whole).size(), 1u << 20);

    // 100 KiB of valid selector syntax that matches nothing, so the answer is "not found" with the
    // selector in full, not a syntax error.
    const std::string long_selector = "#" + std::string(100 * 1024, 'a');
    EXPECT_EQ(page_text(snapshot(long_selector)), "selector not found: " + long_selector);
    json::object script = evaluate("'" + std::string(1 << 20, 'x') + "'.length");
    EXPECT_EQ(page_text(script), std::to_string(1 << 20));
    // Kept to compare at the end: an equal process id shows that the same Chromium answered
    // throughout and was not started anew in between.
    const int pid = browser->driver()->pid();
    json::object deep = evaluate("(() => { let v = 1; for (let i = 0; i < 1000; i++) v = [v]; return v; })()");
    // Chromium refuses to hand over a value nested this deep.
    EXPECT_TRUE(page_is_error(deep) || page_text(deep).starts_with("[[[[")) << page_text(deep).substr(0, 80);
    // The same browser still answers.
    EXPECT_EQ(page_text(evaluate("1+1")), "2");
    EXPECT_EQ(browser->driver()->pid(), pid);
}

} // namespace
