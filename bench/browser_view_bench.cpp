// The live browser view against Debian's Chromium, through the backend's
// application on loopback (tabs speaking the UI protocol over real sockets):
//   frames  an animated page's screencast read at 1 and at 3 tabs' event
//           streams: frames a second and latency, Chromium's frame time
//           stamp to the frame read at the tab
//     vs    a raw DevTools session on the same page reading and
//           acknowledging Page.screencastFrame itself, running at the same
//           time (frames are paired by their bytes for the latency);
//   pointer a mouse move posted by a tab (POST /api/ui/cmd) until the page
//           records its mousemove, idle and while an agent navigation holds
//           the page lock
//     vs    the same move sent by the raw session (no lock, no HTTP); during
//           the navigation, until Chromium answers that move.
// Figures are medians; the ratio is ours over the baseline.
//
// Usage: vyn_browser_view_bench [seconds a phase] [moves]   (defaults 5, 30)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_pool.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/live_pages.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "timing.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace common = quorv_ai_agent_vyn::common;
namespace control = quorv_ai_agent_vyn::control;
namespace web = quorv_ai_agent_vyn::web;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace lp = quorv_ai_agent_vyn::mcp_os::browser::testing;
namespace vt = quorv_ai_agent_vyn::common::testing;

double wall_now()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Chromium's time stamp of each frame the raw session saw, by its bytes.
struct RawFrames {
    std::mutex mutex;
    std::map<std::size_t, double> stamp_by_hash;
    std::vector<double> latencies;
    int frames = 0;
    bool counting = false;
};

struct TabReading {
    int frames = 0;
    int paired = 0;
    std::vector<double> latencies;
};

// Reads `tab`'s stream for `seconds`, pairing each frame with its stamp.
TabReading read_tab(web::testing::UiTab& tab, RawFrames& raw, double seconds)
{
    TabReading out;
    const double end = wall_now() + seconds;
    while (wall_now() < end) {
        auto e = tab.next_event();
        if (!e || e->type() != "browser_state") continue;
        const double read_at = wall_now();
        ++out.frames;
        const std::size_t h = std::hash<std::string_view>{}(std::string_view(e->msg.at("frame_b64").as_string()));
        std::lock_guard guard(raw.mutex);
        auto it = raw.stamp_by_hash.find(h);
        if (it != raw.stamp_by_hash.end()) {
            ++out.paired;
            out.latencies.push_back(read_at - it->second);
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const double phase_s = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int moves = argc > 2 ? std::atoi(argv[2]) : 30;
    const fs::path base = fs::path("/tmp") / ("bvb-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "a");
    fs::create_directories(base / "home");
    ::setenv("PLIMO_DATA_DIR", (base / "state").c_str(), 1);
    ::setenv("PLIMO_WORKSPACE_REGISTRY", (base / "workspaces.json").c_str(), 1);
    ::setenv("PLIMO_CACHE_DIR", (base / "cache").c_str(), 1);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("PLAYWRIGHT_BROWSERS_PATH", PLIMO_BENCH_BROWSERS_DIR, 1);
    {
        control::RegistryDocument doc;
        doc.focused_id = "wa";
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wa", .path = (base / "a").string(), .name = "a"});
        control::save_registry(doc);
    }
    bench_timing::print_machine_load(" at start");

    common::EventLoop pages_loop;
    pages_loop.start();
    vt::TestServer pages(pages_loop, [](vt::TestConn& c) -> asio::awaitable<void> {
        for (int served = 0; served < 1000; ++served) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            const std::string path(req->target());
            // The slow page keeps an agent navigation (and the page lock)
            // busy for a second.
            if (path.starts_with("/slow")) co_await common::sleep_for(std::chrono::seconds(1));
            const std::string body(path == "/anim" ? lp::ANIMATED_PAGE : lp::RECORDING_PAGE);
            if (!co_await c.respond(200, body, {{"Content-Type", "text/html"}})) co_return;
        }
    });

    int rc = 0;
    {
        web::testing::AppServer server;
        std::vector<std::unique_ptr<web::testing::UiTab>> tabs;
        for (int i = 0; i < 3; ++i) {
            auto t = std::make_unique<web::testing::UiTab>(server.port(), server.app().launch_token());
            t->open_session();
            t->open_stream();
            t->wait_for("terminal_list");
            tabs.push_back(std::move(t));
        }
        auto& first = *tabs[0];
        first.command_json({{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
        first.command_json({{"type", "browser_navigate"}, {"workspace_id", "wa"}, {"url", pages.url("/anim")}});
        auto browser = mb::BrowserPool::get_instance()->get_existing("wa");
        if (!browser || !browser->page()) {
            std::printf("no browser\n");
            return 1;
        }

        // The raw session on the same page: its own screencast, its own
        // acknowledgements.
        RawFrames raw;
        std::shared_ptr<quorv_ai_agent_vyn::mcp_os::cdp::Session> session;
        common::CancellationScope acks;
        common::run_blocking_on_loop(server.loop(), [&]() -> asio::awaitable<void> {
            session = co_await browser->context()->new_cdp_session(*browser->page());
            auto ex = co_await asio::this_coro::executor;
            std::weak_ptr<quorv_ai_agent_vyn::mcp_os::cdp::Session> weak = session;
            session->on("Page.screencastFrame", [&raw, &acks, ex, weak](json::object& params) {
                const double now = wall_now();
                double stamp = 0;
                if (const auto* meta = params.if_contains("metadata"); meta && meta->is_object())
                    if (const auto* ts = meta->get_object().if_contains("timestamp"); ts && ts->is_number())
                        stamp = ts->to_number<double>();
                const auto* data = params.if_contains("data");
                {
                    std::lock_guard guard(raw.mutex);
                    if (data && data->is_string())
                        raw.stamp_by_hash[std::hash<std::string_view>{}(std::string_view(data->get_string()))] = stamp;
                    if (raw.counting) {
                        ++raw.frames;
                        raw.latencies.push_back(now - stamp);
                    }
                }
                json::value number = params.contains("sessionId") ? params.at("sessionId") : json::value();
                acks.spawn(ex, [](std::weak_ptr<quorv_ai_agent_vyn::mcp_os::cdp::Session> w, json::value n) -> asio::awaitable<void> {
                    if (auto s = w.lock()) (void)co_await common::caught([](std::shared_ptr<quorv_ai_agent_vyn::mcp_os::cdp::Session> s2, json::value n2) -> asio::awaitable<void> {
                        (void)co_await s2->send("Page.screencastFrameAck", {{"sessionId", n2}});
                    }(s, n));
                }(weak, number), "bench ack");
            });
            (void)co_await session->send("Page.startScreencast",
                                         {{"format", "jpeg"}, {"quality", 90}, {"everyNthFrame", 1}});
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        for (int watching : {1, 3}) {
            for (int i = 1; i < watching; ++i)
                tabs[i]->command_json({{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
            {
                std::lock_guard guard(raw.mutex);
                raw.frames = 0;
                raw.latencies.clear();
                raw.counting = true;
            }
            std::vector<TabReading> readings(watching);
            std::vector<std::thread> readers;
            for (int i = 0; i < watching; ++i)
                readers.emplace_back([&, i] { readings[i] = read_tab(*tabs[i], raw, phase_s); });
            for (auto& r : readers) r.join();
            double raw_fps = 0;
            double raw_latency = 0;
            {
                std::lock_guard guard(raw.mutex);
                raw.counting = false;
                raw_fps = raw.frames / phase_s;
                raw_latency = median(raw.latencies);
            }
            std::vector<double> fps;
            std::vector<double> latency;
            int paired = 0;
            int frames = 0;
            for (const auto& r : readings) {
                fps.push_back(r.frames / phase_s);
                latency.push_back(median(r.latencies));
                paired += r.paired;
                frames += r.frames;
            }
            const double tab_fps = median(fps);
            const double tab_latency = median(latency);
            std::printf("frames, %d tab%s: %.1f frames/s vs raw %.1f (%.2f); latency %.1f ms vs raw %.1f ms (%.2f); "
                        "%d of %d frames paired\n",
                        watching, watching == 1 ? "" : "s", tab_fps, raw_fps, raw_fps > 0 ? tab_fps / raw_fps : 0,
                        tab_latency * 1000, raw_latency * 1000, raw_latency > 0 ? tab_latency / raw_latency : 0, paired,
                        frames);
            std::fflush(stdout);
        }
        for (auto& t : tabs) t->command_json({{"type", "browser_unsubscribe"}, {"workspace_id", "wa"}});
        common::run_blocking_on_loop(server.loop(), [&]() -> asio::awaitable<void> {
            (void)co_await session->send("Page.stopScreencast");
        });
        first.command_json({{"type", "browser_navigate"}, {"workspace_id", "wa"}, {"url", pages.url("/rec")}});

        // The page's stamp of its newest recorded event (wall ms).
        auto last_stamp = [&]() {
            return common::run_blocking_on_loop(server.loop(), [&]() -> asio::awaitable<double> {
                auto v = co_await session->send(
                    "Runtime.evaluate", {{"expression", "window.stamps.length ? window.stamps[window.stamps.length - 1] : 0"},
                                         {"returnByValue", true}});
                // Between two documents there is no value: 0.
                const json::value* result = v.is_object() ? v.get_object().if_contains("result") : nullptr;
                const json::value* value =
                    result && result->is_object() ? result->get_object().if_contains("value") : nullptr;
                co_return value && value->is_number() ? value->to_number<double>() / 1000.0 : 0.0;
            });
        };
        auto raw_move = [&](int x, int y) {
            common::run_blocking_on_loop(server.loop(), [&]() -> asio::awaitable<void> {
                (void)co_await session->send("Input.dispatchMouseEvent",
                                             {{"type", "mouseMoved"}, {"x", x}, {"y", y}, {"button", "none"}, {"buttons", 0}});
            });
        };
        std::vector<double> ours_idle, raw_idle, ours_busy, raw_busy;
        for (int i = 0; i < moves; ++i) {
            const int x = 10 + i % 500;
            double t0 = wall_now();
            first.command_json({{"type", "browser_pointer"}, {"workspace_id", "wa"}, {"event", "mouseMoved"}, {"x", x}, {"y", 40}});
            ours_idle.push_back(last_stamp() - t0);
            t0 = wall_now();
            raw_move(x, 41);
            raw_idle.push_back(last_stamp() - t0);
        }
        const int busy_rounds = std::max(3, moves / 10);
        for (int i = 0; i < busy_rounds; ++i) {
            for (bool ours : {true, false}) {
                // An agent navigation to the slow recording page holds the lock.
                std::atomic<bool> done{false};
                std::thread agent([&] {
                    common::run_blocking_on_loop(server.loop(), [&]() -> asio::awaitable<void> {
                        (void)co_await browser->navigate(pages.url("/slow?" + std::to_string(i) + (ours ? "o" : "r")));
                    });
                    done = true;
                });
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const double t0 = wall_now();
                double stamp = 0;
                if (ours) {
                    // Answered once the navigation has let the lock go; it
                    // lands on the new document.
                    first.command_json({{"type", "browser_pointer"}, {"workspace_id", "wa"}, {"event", "mouseMoved"}, {"x", 30 + i}, {"y", 50}});
                    stamp = last_stamp();
                } else {
                    // The document is being replaced, so the page's own
                    // record cannot be read back: Chromium's answer to the
                    // move (sent once the renderer took it) stands for it.
                    raw_move(30 + i, 51);
                    stamp = wall_now();
                }
                agent.join();
                (ours ? ours_busy : raw_busy).push_back(stamp - t0);
            }
        }
        const double oi = median(ours_idle), ri = median(raw_idle), ob = median(ours_busy), rb = median(raw_busy);
        std::printf("pointer move, idle: %.2f ms vs raw %.2f ms (%.2f); during an agent navigation: %.1f ms vs raw "
                    "%.1f ms (%.2f); %d and %d moves\n",
                    oi * 1000, ri * 1000, ri > 0 ? oi / ri : 0, ob * 1000, rb * 1000, rb > 0 ? ob / rb : 0, moves,
                    busy_rounds);
        bench_timing::print_machine_load(" at end");
        common::run_blocking_on_loop(server.loop(), [&] { acks.cancel(); });
        session.reset();
    }
    fs::remove_all(base);
    return rc;
}
