// The agent's browser tools against Debian's Chromium, each against the bare
// protocol calls through the same pipe client on the same page:
//   page     browser_navigate then browser_snapshot through call_browser_tool
//            against Page.navigate, the wait for DOMContentLoaded and
//            Accessibility.getFullAXTree sent directly;
//   big      browser_snapshot of a 5 MB page against the bare tree fetch.
// Each figure is the median of interleaved rounds; the ratio is ours over
// the baseline.
// Usage: vyn_browser_tools_bench [rounds]
// The test command's smoke run (PLIMO_BENCH_SMOKE=1) makes the big page
// 256 KiB and takes one round of it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/server/server.hpp"
#include "timing.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace mo = quorv_ai_agent_vyn::mcp_os;

namespace {

// Times the same browser work done two ways and prints the medians and their ratio. A local server
// on the event loop supplies the pages, a first navigation launches the browser, and two lambdas
// then drive it: one through the tool entry point, the other straight through the page object
// taken from the pool. Both block the main thread while their coroutine runs on the loop, so the
// two sides never overlap. Teardown closes the browser before the site and the scratch directory
// go.
constexpr const char* SMALL_PAGE = R"(<!DOCTYPE html><title>Bench</title><h1>Bench page</h1>
<nav><a href="/a">One</a> <a href="/b">Two</a></nav><form><label>Name <input value="x"></label>
<button>Send</button></form><ul><li>first</li><li>second</li><li>third</li></ul>)";

// Appends whole paragraphs until the target is reached, so the page ends at most one paragraph
// over. At full size that is roughly 24,500 paragraphs, with a link in each hundredth one,
// starting at 0.
std::string five_megabytes()
{
    const std::size_t size = bench_timing::smoke_run() ? 256u << 10 : 5u << 20;
    std::string page = "<!DOCTYPE html><body><h1>Big</h1>";
    for (int i = 0; page.size() < size; ++i) {
        page += "<p>" + std::to_string(i) + " " + std::string(200, 'x');
        if (i % 100 == 0)
            page += " <a href=\"#" + std::to_string(i) + "\">link " + std::to_string(i) + "</a>";
        page += "</p>\n";
    }
    return page;
}

// Takes a copy, so sorting leaves the caller's round order alone. Nine figures give index 4, the
// true middle; four give index 2, the upper of the two middle ones.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void report(const char* name, const std::vector<double>& ours, const std::vector<double>& bare)
{
    const double o = median(ours);
    const double b = median(bare);
    // Inputs are in seconds: medians of 0.012 and 0.010 print as 12.00 ms, 10.00 ms and ratio
    // 1.20, so above 1 means the tools are slower.
    std::printf("%-6s ours %8.2f ms  baseline %8.2f ms  ratio %.2f\n", name, o * 1e3, b * 1e3, o / b);
    // Flushed so that a finished phase is still shown if a later one throws.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const fs::path builds = PLIMO_BENCH_BROWSERS_DIR;
    // The process id keeps concurrent runs out of each other's workspace and cache.
    const fs::path dir = fs::temp_directory_path() / ("pbt-" + std::to_string(::getpid()));
    fs::create_directories(dir / "ws");
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", builds.c_str(), 1);
    ::setenv("PLIMO_CACHE_DIR", (dir / "cache").c_str(), 1);
    bench_timing::print_machine_load();

    vc::EventLoop loop;
    loop.start();
    const std::string big = five_megabytes();
    // The handler holds a reference to the big page, which must therefore outlive the server.
    auto site = std::make_unique<vt::TestServer>(loop, [&big](vt::TestConn& c) -> asio::awaitable<void> {
        for (int i = 0; i < 10000; ++i) {
            auto req = co_await c.read_request();
            if (!req)
                co_return;
            // Only the exact target "/big" gets the large page; every other one, such as "/p0" or
            // "/p0?bare", gets the same small page.
            const bool is_big = req->target() == "/big";
            const bool ok = co_await c.respond(200, is_big ? big : std::string(SMALL_PAGE), {{"Content-Type", "text/html"}});
            if (!ok)
                co_return;
        }
    });
    vc::run_blocking_on_loop(loop, [&] {
        mb::BrowserPoolOptions options;
        options.executor = loop.executor();
        mb::BrowserPool::get_instance()->configure(std::move(options));
    });
    const std::string root = (dir / "ws").string();
    // The workspace id set here must match the one later used to fetch the browser from the pool.
    // A tool error is thrown, so a failed call never counts as a fast round.
    auto tool = [&](const std::string& name, json::object args) {
        args["workspace_id"] = "bench";
        args["workspace_root"] = root;
        // Capturing by reference is sound because the call blocks until the coroutine has
        // finished.
        json::object result = vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<json::object> {
            co_return co_await mo::call_browser_tool(name, json::value(std::move(args)), "", "");
        });
        if (result.at("isError").as_bool())
            throw std::runtime_error(name + ": " + json::serialize(result));
        return result;
    };
    // Launches Chromium once; both sides then share its page.
    (void)tool("browser_navigate", {{"url", site->url("/warm")}});
    auto browser = vc::run_blocking_on_loop(loop, [] { return mb::BrowserPool::get_instance()->get_existing("bench"); });
    // With load false the address is ignored and the tree is read from whatever document is open.
    auto bare = [&](const std::string& address, bool load) {
        vc::run_blocking_on_loop(loop, [&]() -> asio::awaitable<void> {
            // Held across both the load and the tree fetch, so no other lock holder can change the
            // page between them.
            auto guard = co_await browser->lock.lock();
            auto page = browser->page();
            if (load)
                co_await page->goto_url(address, std::chrono::seconds(30));
            json::value tree = co_await page->send("Accessibility.getFullAXTree", {}, std::chrono::seconds(120));
            if (!tree.is_object() || !tree.as_object().contains("nodes"))
                throw std::runtime_error("no tree");
        });
    };

    std::vector<double> ours_page, bare_page;
    for (int r = 0; r < rounds; ++r) {
        // A new path each round, so neither side navigates to the address already open; the query
        // added for the baseline serves the same purpose.
        const std::string address = site->url("/p" + std::to_string(r));
        auto t0 = std::chrono::steady_clock::now();
        (void)tool("browser_navigate", {{"url", address}});
        (void)tool("browser_snapshot", {});
        ours_page.push_back(bench_timing::seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        bare(address + "?bare", true);
        bare_page.push_back(bench_timing::seconds_since(t0));
    }
    report("page", ours_page, bare_page);

    (void)tool("browser_navigate", {{"url", site->url("/big")}});
    // The big page was loaded once, outside the timing; both sides now read that one open
    // document.
    std::vector<double> ours_big, bare_big;
    // Three rounds at the least, one in the test command's smoke run.
    const int big_rounds = bench_timing::smoke_run() ? 1 : std::max(3, rounds / 3);
    for (int r = 0; r < big_rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        json::object snap = tool("browser_snapshot", {});
        ours_big.push_back(bench_timing::seconds_since(t0));
        // Printed after the round's time is taken, so the output costs the figure nothing.
        if (r == 0)
            std::printf("big snapshot: %zu bytes of text\n", snap.at("content").at(0).at("text").as_string().size());
        t0 = std::chrono::steady_clock::now();
        bare("", false);
        bare_big.push_back(bench_timing::seconds_since(t0));
    }
    report("big", ours_big, bare_big);
    bench_timing::print_machine_load(" after");

    // Waits for the browsers to close while the loop, the site and the cache directory still
    // exist.
    vc::run_blocking_on_loop(loop, []() -> asio::awaitable<void> { co_await mb::BrowserPool::get_instance()->close_all(); });
    site.reset();
    fs::remove_all(dir);
    return 0;
}
