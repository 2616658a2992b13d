// The live view of a workspace browser against Debian's Chromium and pages
// served on 127.0.0.1: the screencast and its frame path, the viewport
// resize, and the input injected into a page that records its DOM events.
#include "quorv_ai_agent_vyn/mcp_os/browser/browser.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/live_pages.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/scratch.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace lp = quorv_ai_agent_vyn::mcp_os::browser::testing;

namespace {

// One call of the frame callback as it came: the page's address, the picture in base64, and the
// viewport size the browser reported with it. That size is separate from the picture's own, which
// settled_at reads out of the JPEG.
struct Frame {
    std::string url;
    std::string data;
    int vw = 0;
    int vh = 0;
};

// The directory is named after the test, so tests do not share files. The ws folder is made here
// because the fixture resolves it with fs::canonical, which fails on a path that does not exist.
fs::path live_scratch(const std::string& name)
{
    fs::path dir = mb::testing::browser_scratch("lv", name);
    fs::create_directories(dir / "ws");
    return dir;
}

// Runs a real browser on the test's event loop. The callbacks fill frames and statuses on that
// loop, so the test body reads them through on_loop. A test calls make_browser first, since
// browser is null until then; SetUp only starts the page server. The members initialize in order:
// root and cache are both built from dir.
struct LiveBrowser : vt::LoopTest {
    fs::path dir = live_scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path root = fs::canonical(dir / "ws");
    vt::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    vt::ScopedEnv cache{"PLIMO_CACHE_DIR", (dir / "cache").string()};
    std::shared_ptr<mb::WorkspaceBrowser> browser;
    std::unique_ptr<vt::TestServer> server;
    // Grows on the loop while the test body runs; use frames_now and frame_at outside the loop.
    std::vector<Frame> frames;
    std::vector<std::string> statuses;
    // Awaited inside the frame callback: where a test makes the tab slow.
    std::function<asio::awaitable<void>()> frame_delay;

    void SetUp() override
    {
        LoopTest::SetUp();
        server = std::make_unique<vt::TestServer>(loop, [](vt::TestConn& c) -> asio::awaitable<void> {
            // One connection can carry many requests, so the handler keeps reading until the
            // client closes, a response fails or 100 have been served.
            for (int served = 0; served < 100; ++served) {
                auto req = co_await c.read_request();
                if (!req) co_return;
                const std::string path(req->target());
                // Any path but /anim gets the recording page, so a request the browser makes by
                // itself is answered too.
                const std::string body(path == "/anim" ? lp::ANIMATED_PAGE : lp::RECORDING_PAGE);
                if (!co_await c.respond(200, body, {{"Content-Type", "text/html"}})) co_return;
            }
        });
    }

    void TearDown() override
    {
        // The browser closes on its loop while the server is still up, and the directory goes
        // last, once nothing uses the files in it. A test that failed before make_browser has no
        // browser to close.
        if (browser) on_loop([&]() -> asio::awaitable<void> { co_await browser->close(); });
        browser.reset();
        server.reset();
        fs::remove_all(dir);
    }

    void make_browser(mb::BrowserSettings settings = {})
    {
        // Set here whatever the caller passed, so that no test waits longer than 3 s for the
        // browser to stop.
        settings.stop_grace = std::chrono::seconds(3);
        browser = on_loop([&]() -> asio::awaitable<std::shared_ptr<mb::WorkspaceBrowser>> {
            auto ex = co_await asio::this_coro::executor;
            mb::OnFrameFn on_frame = [this](std::string, std::string url, std::string data, int vw,
                                            int vh) -> asio::awaitable<void> {
                // Recorded before the delay is awaited, so a slow callback still counts the frame
                // it is holding.
                frames.push_back({std::move(url), std::move(data), vw, vh});
                if (frame_delay) co_await frame_delay();
            };
            mb::OnStatusFn on_status = [this](std::string, std::string status, std::string) -> asio::awaitable<void> {
                statuses.push_back(std::move(status));
                co_return;
            };
            // The browser has to be owned by a shared_ptr, because its methods call
            // shared_from_this.
            co_return std::make_shared<mb::WorkspaceBrowser>(ex, "ws1", root, on_frame, on_status, settings);
        });
    }

    // Bounded: gives up after `limit`.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The condition runs on the loop itself. That is why conditions read frames and sent_here
        // directly and not through frames_now or sent, which enter the loop on their own.
        return on_loop([&]() -> asio::awaitable<bool> {
            const auto end = std::chrono::steady_clock::now() + limit;
            // The condition is tested before the deadline, so it gets at least one try. The sleep
            // between tries lets the browser's own work run on the loop.
            while (!done()) {
                if (std::chrono::steady_clock::now() > end) co_return false;
                co_await vc::sleep_for(std::chrono::milliseconds(10));
            }
            co_return true;
        });
    }

    // On the loop.
    std::size_t sent_here(std::string_view method) const
    {
        // The counts belong to the driver: they read 0 while no browser runs, and a relaunch after
        // a crash starts them again.
        if (!browser->driver()) return 0;
        const auto& counts = browser->driver()->sent_by_method();
        auto it = counts.find(method);
        return it == counts.end() ? 0 : it->second;
    }
    // For the test body; inside a wait_until condition use sent_here.
    std::size_t sent(std::string_view method)
    {
        return on_loop([&] { return sent_here(method); });
    }

    // Launches the browser if it is not running yet. A failed ASSERT here leaves only this helper,
    // so the test goes on with the failure recorded.
    void open(const std::string& path)
    {
        auto r = on_loop([&]() { return browser->navigate(server->url(path)); });
        ASSERT_FALSE(r.at("isError").as_bool()) << json::serialize(r);
    }

    std::optional<std::string> start() { return on_loop([&] { return browser->start_screencast(); }); }
    void stop() { on_loop([&] { return browser->stop_screencast(); }); }
    // Passes no owner token, so the default one applies.
    std::optional<std::string> resize(int w, int h) { return on_loop([&] { return browser->resize_viewport(w, h); }); }

    // Reads the page's event list and empties it, so each call gives only what came since the call
    // before. The list crosses as one JSON string and is parsed here.
    std::vector<std::string> records()
    {
        return on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
            auto page = browser->page();
            auto v = co_await page->evaluate("JSON.stringify(window.rec)");
            std::vector<std::string> out;
            const json::value parsed = json::parse(v.value.as_string());
            for (const auto& item : parsed.as_array()) out.emplace_back(item.as_string());
            (void)co_await page->evaluate("window.rec = []; window.stamps = []");
            co_return out;
        });
    }

    std::size_t frames_now() { return on_loop([&] { return frames.size(); }); }
    // Gives a copy, since the vector may grow and move its elements once the loop runs on. An
    // index beyond the end throws.
    Frame frame_at(std::size_t i) { return on_loop([&] { return frames.at(i); }); }

    // Frames around a navigation or a resize may come at an in-between size
    // (a loaded machine showed a frame narrower than the viewport, and frames
    // at the old size after one at the new); the screencast settles at the
    // viewport's size. This gives the first of three frames in a row at
    // `size` from `from` on, once they have come.
    std::optional<std::size_t> settled_at(std::size_t from, std::pair<int, int> size)
    {
        // Each poll scans again from the start. With an old-size frame at 5 and the wanted size at
        // 6, 7 and 8, run reaches 3 at index 8 and the answer is 6. A wrong size in between sets
        // run back to 0. On a timeout the check fails and the answer is empty, so callers assert
        // on it before using it.
        std::optional<std::size_t> settled;
        EXPECT_TRUE(wait_until([&] {
            std::size_t run = 0;
            for (std::size_t i = from; i < frames.size() && !settled; ++i) {
                run = lp::jpeg_size(frames[i].data) == size ? run + 1 : 0;
                if (run == 3)
                    settled = i - 2;
            }
            return settled.has_value();
        }));
        return settled;
    }
};

// Follows the watcher count from 0 to 2 and back: only the first start and the last stop may reach
// Chromium.
TEST_F(LiveBrowser, TwoSubscribersShareOneScreencast)
{
    make_browser();
    // Nothing to stop: nothing sent, nothing launched.
    stop();
    EXPECT_FALSE(browser->driver());
    EXPECT_EQ(browser->screencast_subscribers(), 0);

    EXPECT_EQ(start(), std::nullopt);
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_EQ(browser->screencast_subscribers(), 2);
    // The second start found the screencast on and only raised the count.
    EXPECT_EQ(sent("Page.startScreencast"), 1u);
    open("/anim");
    const std::optional<std::size_t> settled = settled_at(0, {1600, 900});
    ASSERT_TRUE(settled);
    for (std::size_t i = *settled; i < *settled + 3; ++i) {
        // The picture has the right size by now; this checks that the size reported beside it
        // agrees.
        const Frame f = frame_at(i);
        EXPECT_EQ(f.vw, 1600);
        EXPECT_EQ(f.vh, 900);
    }
    EXPECT_GE(sent("Page.screencastFrameAck"), 3u);

    stop();
    EXPECT_EQ(sent("Page.stopScreencast"), 0u);
    EXPECT_TRUE(browser->screencast_on());
    stop();
    EXPECT_EQ(sent("Page.stopScreencast"), 1u);
    EXPECT_FALSE(browser->screencast_on());
    // One stop more than there were starts: the count stays at 0 and no command goes out.
    stop();
    EXPECT_EQ(sent("Page.stopScreencast"), 1u);
    EXPECT_EQ(browser->screencast_subscribers(), 0);
    // Frames still in flight are acknowledged and discarded.
    const std::size_t after = frames_now();
    // Long enough for a late frame to show up as an extra entry, which the check below would
    // catch.
    on_loop([&]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::milliseconds(300)); });
    EXPECT_EQ(frames_now(), after);
}

// Feeds frames by hand to check what is queued, dropped, acknowledged and passed on, with no real
// screencast mixing in.
TEST_F(LiveBrowser, FramesFedDirectlyAreAcknowledgedAndPassedOnInOrder)
{
    make_browser();
    // ensure_cdp does not launch a browser by itself; the click below does, and opens the session
    // on its way.
    ASSERT_EQ(on_loop([&] { return browser->ensure_cdp(); }), "browser not ready");
    EXPECT_EQ(on_loop([&] { return browser->pointer_event("click", 1, 1); }), std::nullopt);
    // A second session request opens no second session.
    const auto session = browser->cdp_session();
    EXPECT_EQ(on_loop([&] { return browser->ensure_cdp(); }), std::nullopt);
    EXPECT_EQ(browser->cdp_session(), session);
    // Sets the count without a start: fed frames are taken as watched, yet Chromium sends none of
    // its own.
    browser->set_screencast_subscribers_for_test(1);
    const std::size_t acks = sent("Page.screencastFrameAck");
    // All three are fed in one step on the loop, so the worker cannot take one out in between and
    // the third finds two waiting.
    on_loop([&] {
        auto feed = [&](json::object f) { browser->on_screencast_frame_raw(f); };
        feed({{"data", "QQ=="}, {"sessionId", 1}});
        feed({{"data", "Qg=="}, {"sessionId", 2}});
        // The third while two wait: dropped, acknowledged all the same.
        feed({{"data", "Qw=="}, {"sessionId", 3}});
    });
    // Three acknowledgements for two frames passed on: the dropped one is the difference.
    ASSERT_TRUE(wait_until([&] { return frames.size() >= 2 && sent_here("Page.screencastFrameAck") >= acks + 3; }));
    EXPECT_EQ(frame_at(0).data, "QQ==");
    EXPECT_EQ(frame_at(1).data, "Qg==");
    // Empty data: acknowledged, not passed on; no number: passed on unacknowledged.
    on_loop([&] {
        json::object empty{{"data", ""}, {"sessionId", 4}};
        browser->on_screencast_frame_raw(empty);
        json::object unnumbered{{"data", "RA=="}};
        browser->on_screencast_frame_raw(unnumbered);
    });
    // The frame without a number was fed after the empty one, so finding it at index 2 shows that
    // the empty one was skipped and not merely late.
    ASSERT_TRUE(wait_until([&] { return frames.size() >= 3; }));
    EXPECT_EQ(frame_at(2).data, "RA==");
    EXPECT_EQ(frames_now(), 3u);
    // Three from the first round and one for the empty frame; the unnumbered one adds none.
    EXPECT_EQ(sent("Page.screencastFrameAck"), acks + 4);
    // Never resized: the frames carry 1600 by 900.
    EXPECT_EQ(frame_at(2).vw, 1600);
}

// A callback that takes half a second must slow the frames down without ending the stream or
// piling up a backlog.
TEST_F(LiveBrowser, ASlowFrameCallbackDoesNotStopTheFrames)
{
    make_browser();
    open("/anim");
    // Slow until the count below, 10 s after the screencast has started,
    // however long the start takes (on a loaded host it can take seconds).
    // Only the loop touches it; shared, since a frame can still come after
    // the test's body.
    auto slow_phase = std::make_shared<bool>(true);
    frame_delay = [slow_phase]() -> asio::awaitable<void> {
        if (*slow_phase)
            co_await vc::sleep_for(std::chrono::milliseconds(500));
    };
    ASSERT_EQ(start(), std::nullopt);
    const std::size_t slow = on_loop([&]() -> asio::awaitable<std::size_t> {
        co_await vc::sleep_for(std::chrono::seconds(10));
        *slow_phase = false;
        co_return frames.size();
    });
    // One callback at a time at 500 ms each gives about 20 frames in 10 s; the other 4 are slack.
    EXPECT_LE(slow, 24u);
    // The callback is quick again, so the stream has to move on by 20 more frames.
    ASSERT_TRUE(wait_until([&] { return frames.size() >= slow + 20; }, std::chrono::seconds(10)));
}

// The worker is made to throw on its first frame, and a new subscribe must bring it back.
TEST_F(LiveBrowser, AFailedWorkerIsBackAtTheNextSubscribe)
{
    auto fail_once = std::make_shared<bool>(true);
    mb::BrowserSettings settings;
    settings.on_worker_frame_for_test = [fail_once](const json::object&) {
        // std::exchange gives true the first time and false from then on, so the worker that
        // replaces the broken one does not throw.
        if (std::exchange(*fail_once, false)) throw std::runtime_error("worker broke");
    };
    make_browser(settings);
    open("/anim");
    ASSERT_EQ(start(), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !browser->frame_worker_running(); }));
    // The frame that broke it and those sent while no worker runs are still
    // acknowledged: Chromium sends nothing more while two wait.
    EXPECT_TRUE(wait_until([&] { return sent_here("Page.screencastFrameAck") >= 3; }));
    // The hook threw before the frame reached the callback, and no worker was left to pass on
    // later ones.
    EXPECT_EQ(frames_now(), 0u);
    // The screencast is still on, so this start sends no command; what it brings is the new
    // worker.
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_TRUE(browser->frame_worker_running());
    ASSERT_TRUE(wait_until([&] { return frames.size() >= 3; }));
}

// Covers a resize to the same size, one with the screencast off, one with it on, and a relaunch
// after the browser has been killed.
TEST_F(LiveBrowser, ResizeRestartsARunningScreencastAndSurvivesACrash)
{
    make_browser();
    // The size in force: nothing sent beyond the launch.
    EXPECT_EQ(resize(1600, 900), std::nullopt);
    // Taken after the launch, which sets the size itself, so that only what the next resize sends
    // would show.
    const std::size_t metrics = sent("Emulation.setDeviceMetricsOverride");
    EXPECT_EQ(resize(1600, 900), std::nullopt);
    EXPECT_EQ(sent("Emulation.setDeviceMetricsOverride"), metrics);
    // Screencast off: the size changes, the frame size stays.
    EXPECT_EQ(resize(0, 0), std::nullopt);
    // 0 by 0 is raised to the smallest size, as 5000 by 3000 below is cut to the largest.
    EXPECT_EQ(browser->viewport(), (std::pair{320, 240}));
    // No screencast has started, so the frame size is still the initial one.
    EXPECT_EQ(browser->frame_viewport(), (std::pair{1600, 900}));
    EXPECT_EQ(sent("Page.stopScreencast"), 0u);
    EXPECT_EQ(resize(5000, 3000), std::nullopt);
    EXPECT_EQ(browser->viewport(), (std::pair{3840, 2400}));

    open("/anim");
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(browser->frame_viewport(), (std::pair{3840, 2400}));
    EXPECT_EQ(resize(1280, 720), std::nullopt);
    EXPECT_EQ(sent("Page.stopScreencast"), 1u);
    // One from the start and one from the restart inside the resize.
    EXPECT_EQ(sent("Page.startScreencast"), 2u);
    // Counts from the frames present now, so those taken at 3840 by 2400 before the resize are
    // left out.
    const std::optional<std::size_t> settled = settled_at(frames_now(), {1280, 720});
    ASSERT_TRUE(settled);
    for (std::size_t i = *settled; i < *settled + 3; ++i)
        EXPECT_EQ(frame_at(i).vw, 1280);

    // A crash: the relaunch opens the page at 1280 by 720 and the frames
    // come back for the watcher without a new subscribe.
    const int pid = browser->driver()->pid();
    ::kill(pid, SIGKILL);
    // Both must be gone before going on: the next call has to find no running browser and launch a
    // new one.
    ASSERT_TRUE(wait_until([&] { return !browser->launched() && !browser->driver(); }));
    EXPECT_EQ(browser->screencast_subscribers(), 1);
    EXPECT_EQ(resize(1280, 720), std::nullopt); // relaunches, sends nothing more
    // The new driver counts from 0, so this 1 is the launch's own setting of the size and the
    // resize added nothing.
    EXPECT_EQ(sent("Emulation.setDeviceMetricsOverride"), 1u);
    // The killed browser took the animated page with it, and a page has to change to produce
    // frames.
    open("/anim");
    EXPECT_TRUE(settled_at(frames_now(), {1280, 720}));
    EXPECT_EQ(browser->screencast_subscribers(), 1);
}

TEST_F(LiveBrowser, TheViewsSizeLeavesWithTheLastWatcher)
{
    make_browser();
    // Asks the page itself, so the test sees the size really in force and not just the one the
    // browser object has recorded.
    auto page_size = [&] {
        return on_loop([&]() -> asio::awaitable<std::string> {
            auto v = co_await browser->page()->evaluate("innerWidth + 'x' + innerHeight");
            co_return std::string(v.value.as_string());
        });
    };
    // Two sessions of the view, each with its own presets: the page gets
    // the agent's size back when the last watcher of each has gone.
    for (const std::pair<int, int>& preset : {std::pair{1920, 1080}, std::pair{375, 667}}) {
        ASSERT_EQ(start(), std::nullopt);
        ASSERT_EQ(start(), std::nullopt);
        EXPECT_EQ(resize(preset.first, preset.second), std::nullopt);
        // Goes through a second size and back: only the first resize of the session may save a
        // size, or the restore below would give 1280 by 720 or the preset.
        EXPECT_EQ(resize(1280, 720), std::nullopt);
        EXPECT_EQ(resize(preset.first, preset.second), std::nullopt);
        EXPECT_EQ(page_size(), std::to_string(preset.first) + "x" + std::to_string(preset.second));
        stop();
        EXPECT_EQ(browser->viewport(), preset) << "a watcher is left";
        stop();
        EXPECT_EQ(browser->viewport(), (std::pair{1600, 900}));
        EXPECT_EQ(page_size(), "1600x900");
    }
    // The browser stopped while watched: its next launch opens at the
    // agent's size.
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(resize(1920, 1080), std::nullopt);
    ::kill(browser->driver()->pid(), SIGKILL);
    ASSERT_TRUE(wait_until([&] { return !browser->launched() && !browser->driver(); }));
    // With no page to resize, only the recorded size goes back to 1600 by 900, and the next launch
    // opens with it.
    stop();
    EXPECT_EQ(browser->viewport(), (std::pair{1600, 900}));
    ASSERT_EQ(start(), std::nullopt);
    EXPECT_EQ(page_size(), "1600x900");
    stop();

    // A view that never resized leaves the size alone.
    const std::size_t metrics = sent("Emulation.setDeviceMetricsOverride");
    // No resize between start and stop, so no size was saved and the stop has nothing to restore.
    ASSERT_EQ(start(), std::nullopt);
    stop();
    EXPECT_EQ(sent("Emulation.setDeviceMetricsOverride"), metrics);
    EXPECT_EQ(browser->viewport(), (std::pair{1600, 900}));
}

TEST_F(LiveBrowser, TheResizeOwnerIsRecordedOnly)
{
    make_browser();
    // One claim or release, and who counts as an owner right after it.
    struct Step {
        const char* token;
        bool claim;
        std::vector<std::pair<const char*, bool>> owners;
    };
    // The steps run in order on one browser, each starting from the owner the step before left.
    const Step steps[] = {
        {"a", true, {{"a", true}, {"b", false}}},
        {"b", false, {{"a", true}, {"b", false}}}, // another's release changes nothing
        {"a", false, {{"a", true}, {"b", true}}},  // released: everyone
        {"", true, {{"a", true}, {"b", true}}},    // the empty claim: everyone
        {"a", true, {{"a", true}, {"b", false}}},
        {"b", true, {{"a", false}, {"b", true}}}, // a second claim takes over
    };
    for (const Step& s : steps) {
        browser->set_resize_owner(s.token, s.claim);
        for (const auto& [token, owner] : s.owners) EXPECT_EQ(browser->is_resize_owner(token), owner) << s.token << token;
    }
    // Not consulted: another token's resize is applied.
    EXPECT_EQ(on_loop([&] { return browser->resize_viewport(1000, 700, "a"); }), std::nullopt);
    // The last step left b as the owner, and the resize asked for by a went through all the same.
    EXPECT_EQ(browser->viewport(), (std::pair{1000, 700}));
}

// Sends each kind of input to a page that logs its DOM events, then compares the log, the answer
// and the held buttons. The cases share one page and build on each other: the field's text, the
// selection and the pressed buttons carry over, so a case cannot be moved or removed alone.
TEST_F(LiveBrowser, InputReachesThePage)
{
    make_browser();
    open("/rec");
    (void)records();
    using Op = std::function<asio::awaitable<std::optional<std::string>>()>;
    auto& b = *browser;
    // One input call and all that must follow from it.
    struct Case {
        const char* name;
        Op op;
        // Empty when the input was taken; a text means it was refused, and then no input command
        // may have been sent.
        std::optional<std::string> answer;
        // Mouse records hold button, held buttons, position and click count: mousedown:1:4:10,20:1
        // is the middle button, which the DOM numbers 1 and marks with bit 4, pressed at 10,20. A
        // keydown holds key, code, key number and modifiers, and an input record holds the kind of
        // change and the field's text after it.
        std::vector<std::string> records;
        // The held buttons the browser object remembers after the call, which is what the next
        // mouseMoved reports.
        int buttons_after;
        bool page_may_skip = false;
    };
    // Modifiers add up as DevTools bits: 1 is Alt, 2 Ctrl, 4 Meta and 8 Shift, so 10 is Ctrl with
    // Shift and shows as CS in the records.
    const std::vector<Case> cases = {
        {"press middle", [&] { return b.pointer_event("mousePressed", 10, 20, "middle"); }, {},
         {"mousedown:1:4:10,20:1"}, 4},
        {"release middle", [&] { return b.pointer_event("mouseReleased", 10, 20, "middle"); }, {},
         {"mouseup:1:0:10,20:1", "auxclick:1:0:10,20:1"}, 0},
        {"press none", [&] { return b.pointer_event("mousePressed", 10, 20, "none"); }, {}, {}, 4},
        {"press other", [&] { return b.pointer_event("mousePressed", 11, 20, "thumb"); }, {},
         {"mousedown:0:1:11,20:1"}, 1},
        {"then right", [&] { return b.pointer_event("mousePressed", 12, 20, "right"); }, {},
         {"mousedown:2:2:12,20:1", "contextmenu:2:2:12,20:0"}, 2},
        {"move holding", [&] { return b.pointer_event("mouseMoved", 30, 40); }, {}, {"mousemove:2:30,40"}, 2},
        {"release right", [&] { return b.pointer_event("mouseReleased", 30, 40, "right"); }, {},
         {"mouseup:2:0:30,40:1", "auxclick:2:0:30,40:1"}, 0},
        {"move free", [&] { return b.pointer_event("mouseMoved", 31, 41); }, {}, {"mousemove:0:31,41"}, 0},
        {"right click", [&] { return b.pointer_event("click", 50, 60, "right"); }, {},
         // The press reports "buttons" 1 whatever the button.
         {"mousedown:2:3:50,60:1", "contextmenu:2:3:50,60:0", "mouseup:2:0:50,60:1", "auxclick:2:0:50,60:1"}, 0},
        {"wheel refused", [&] { return b.pointer_event("mouseWheel", 1, 1); }, "unknown pointer event: mouseWheel", {}, 0},
        {"double click", [&] { return b.pointer_event("click", 70, 80, "left", 2); }, {},
         {"mousedown:0:1:70,80:2", "mouseup:0:0:70,80:2", "click:0:0:70,80:2"}, 0},
        // Sent all the same; whether the page sees a wheel that moves
        // nothing is Chromium's choice (it does not always).
        {"wheel 0 0", [&] { return b.wheel(5, 6, 0, 0); }, {}, {}, 0, /*page_may_skip=*/true},
        {"wheel", [&] { return b.wheel(5, 6, 0, 120); }, {}, {"wheel:0,120:5,6"}, 0},
        {"focus", [&] { return b.pointer_event("click", 700, 540); }, {},
         {"mousedown:0:1:700,540:1", "mouseup:0:0:700,540:1", "click:0:0:700,540:1"}, 0},
        // Enter breaks a line, Backspace and Delete take one back.
        {"Enter down", [&] { return b.key_event("Enter", "", 0, "down"); }, {},
         {"keydown:Enter:Enter:13:", "input:insertLineBreak:\n"}, 0},
        {"Enter up", [&] { return b.key_event("Enter", "", 0, "up"); }, {}, {"keyup:Enter:"}, 0},
        {"Enter press", [&] { return b.key_event("Enter"); }, {},
         {"keydown:Enter:Enter:13:", "input:insertLineBreak:\n\n", "keyup:Enter:"}, 0},
        {"Enter other", [&] { return b.key_event("Enter", "", 0, "hold"); }, {}, {}, 0},
        {"Ctrl+Enter", [&] { return b.key_event("Enter", "", 2); }, {}, {"keydown:Enter:Enter:13:C", "keyup:Enter:C"}, 0},
        {"Backspace", [&] { return b.key_event("Backspace"); }, {},
         {"keydown:Backspace:Backspace:8:", "input:deleteContentBackward:\n", "keyup:Backspace:"}, 0},
        {"ArrowLeft", [&] { return b.key_event("ArrowLeft"); }, {}, {"keydown:ArrowLeft:ArrowLeft:37:", "keyup:ArrowLeft:"}, 0},
        {"Delete", [&] { return b.key_event("Delete"); }, {},
         {"keydown:Delete:Delete:46:", "input:deleteContentForward:", "keyup:Delete:"}, 0},
        {"PageDown", [&] { return b.key_event("PageDown"); }, {}, {"keydown:PageDown:PageDown:34:", "keyup:PageDown:"}, 0},
        {"a down", [&] { return b.key_event("a", "", 0, "down"); }, {},
         {"keydown:a:KeyA:65:", "input:insertText:a", "keyup:a:"}, 0},
        {"A as text", [&] { return b.key_event("a", "A"); }, {}, {"keydown:A:KeyA:65:", "input:insertText:aA", "keyup:A:"}, 0},
        {"InsertText hello", [&] { return b.key_event("InsertText", "hello"); }, {}, {"input:insertText:aAhello"}, 0},
        {"InsertText h", [&] { return b.key_event("InsertText", "h"); }, {},
         {"keydown:h:KeyH:72:", "input:insertText:aAhelloh", "keyup:h:"}, 0},
        {"InsertText empty", [&] { return b.key_event("InsertText", ""); }, "unsupported key: InsertText", {}, 0},
        // Shortcuts type nothing; Ctrl+A selects all, so the next
        // character replaces the text.
        {"Alt+Q", [&] { return b.key_event("q", "q", 1); }, {}, {"keydown:q:KeyQ:81:A", "keyup:q:A"}, 0},
        {"Ctrl+A", [&] { return b.key_event("a", "a", 2); }, {}, {"keydown:a:KeyA:65:C", "keyup:a:C"}, 0},
        {"Shift", [&] { return b.key_event("Shift"); }, "unsupported key: Shift", {}, 0},
        {"F5", [&] { return b.key_event("F5"); }, "unsupported key: F5", {}, 0},
        {"enter", [&] { return b.key_event("enter"); }, "unsupported key: enter", {}, 0},
        {"zhe", [&] { return b.key_event("\xd0\xb6"); }, {},
         {"keydown:\xd0\xb6::0:", "input:insertText:\xd0\xb6", "keyup:\xd0\xb6:"}, 0},
        {"modifiers 10", [&] { return b.key_event("ArrowLeft", "", 10); }, {},
         {"keydown:ArrowLeft:ArrowLeft:37:CS", "keyup:ArrowLeft:CS"}, 0},
        // Ctrl+Shift+ArrowLeft selected the word: the empty text replaces it.
        {"empty paste", [&] { return b.paste_text(""); }, {}, {"input:insertText:"}, 0},
        {"paste", [&] { return b.paste_text("xyz"); }, {}, {"input:insertText:xyz"}, 0},
        {"Command+A", [&] { return b.key_event("a", "a", 4); }, {}, {"keydown:a:KeyA:65:M", "keyup:a:M"}, 0},
        {"Ctrl+Z", [&] { return b.key_event("z", "z", 2); }, {}, {"keydown:z:KeyZ:90:C", "input:historyUndo:", "keyup:z:C"}, 0},
        // Enter in the form's field submits the form.
        {"form field", [&] { return b.pointer_event("click", 150, 515); }, {},
         {"mousedown:0:1:150,515:1", "mouseup:0:0:150,515:1", "click:0:0:150,515:1"}, 0},
        {"form text", [&] { return b.key_event("InsertText", "\xc3\x9cn\xc3\xaf \xd0\xb6 \xe6\x97\xa5\xe6\x9c\xac"); }, {},
         {"input:insertText:\xc3\x9cn\xc3\xaf \xd0\xb6 \xe6\x97\xa5\xe6\x9c\xac"}, 0},
        {"form Enter", [&] { return b.key_event("Enter"); }, {},
         {"keydown:Enter:Enter:13:", "submit:\xc3\x9cn\xc3\xaf \xd0\xb6 \xe6\x97\xa5\xe6\x9c\xac", "keyup:Enter:"}, 0},
    };
    for (const Case& c : cases) {
        // The counts are taken anew for each case, so the checks below see only what this call
        // sent.
        const std::size_t mouse = sent("Input.dispatchMouseEvent");
        const std::size_t keys = sent("Input.dispatchKeyEvent");
        const std::size_t inserts = sent("Input.insertText");
        EXPECT_EQ(on_loop(c.op), c.answer) << c.name;
        if (c.page_may_skip) {
            EXPECT_EQ(sent("Input.dispatchMouseEvent"), mouse + 1) << c.name;
            // Gives a late event time to arrive and throws it away, so that it does not turn up in
            // the next case's records.
            on_loop([&]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::milliseconds(500)); });
            (void)records();
            continue;
        }
        // Wheel events reach the page after their command has been answered,
        // seconds later on a loaded machine.
        std::vector<std::string> seen = records();
        // Up to 1000 rounds of 20 ms, some 20 s, ending as soon as enough records are there. A
        // case that expects none is read just once. Because records empties the page's list, later
        // ones are added to those already seen.
        for (int i = 0; i < 1000 && seen.size() < c.records.size(); ++i) {
            on_loop([&]() -> asio::awaitable<void> { co_await vc::sleep_for(std::chrono::milliseconds(20)); });
            for (auto& more : records()) seen.push_back(std::move(more));
        }
        EXPECT_EQ(seen, c.records) << c.name;
        EXPECT_EQ(browser->mouse_buttons(), c.buttons_after) << c.name;
        const bool refused = c.answer.has_value();
        if (refused) {
            EXPECT_EQ(sent("Input.dispatchMouseEvent"), mouse) << c.name;
            EXPECT_EQ(sent("Input.dispatchKeyEvent"), keys) << c.name;
            EXPECT_EQ(sent("Input.insertText"), inserts) << c.name;
        }
    }
    // The single letter h, though sent as InsertText, went out as key events and is not counted
    // here.
    EXPECT_EQ(sent("Input.insertText"), 4u); // hello, the empty paste, xyz, the form's text
}

// Once the launch has failed too often, each entry point must answer with the same refusal and
// leave the state untouched.
TEST_F(LiveBrowser, ARefusingBrowserSendsNoInput)
{
    // Overrides the fixture's directory with one that holds no browser. It ends with the test
    // body, which puts the fixture's value back.
    vt::ScopedEnv empty{"PLAYWRIGHT_BROWSERS_PATH", (dir / "empty").string()};
    fs::create_directories(dir / "empty");
    make_browser();
    // Three failed launches use up the attempts; from then on the refusal comes back.
    for (int i = 0; i < 3; ++i) (void)on_loop([&] { return browser->ensure_ready(); });
    const std::string refusal = "Chromium failed to start repeatedly; open Browser panel again after fixing the "
                                "environment, or restart Plimo.";
    // No "pointer failed: " in front: the launch error returns before the input operation runs.
    EXPECT_EQ(on_loop([&] { return browser->pointer_event("mousePressed", 1, 1, "right"); }), refusal);
    EXPECT_EQ(on_loop([&] { return browser->wheel(1, 1, 1, 1); }), refusal);
    EXPECT_EQ(on_loop([&] { return browser->key_event("a"); }), refusal);
    EXPECT_EQ(on_loop([&] { return browser->paste_text("a"); }), refusal);
    EXPECT_EQ(start(), refusal);
    EXPECT_EQ(resize(800, 600), refusal);
    // The right press would have set 2, but its body was never reached.
    EXPECT_EQ(browser->mouse_buttons(), 0);
    // The refused start returned before it counted a watcher.
    EXPECT_EQ(browser->screencast_subscribers(), 0);
    EXPECT_EQ(browser->viewport(), (std::pair{1600, 900}));
    EXPECT_FALSE(browser->driver());
}

// Floods the browser with moves, huge coordinates, an overlong key and a large paste, and then
// checks that plain input still works.
TEST_F(LiveBrowser, BadInputNeverBreaksTheBrowser)
{
    make_browser();
    open("/rec");
    on_loop([&]() -> asio::awaitable<void> {
        // Chromium answers each move at its next frame (10,000 took 167 s),
        // so the burst is kept to what a few seconds hold.
        for (int i = 0; i < 300; ++i) EXPECT_EQ(co_await browser->pointer_event("mouseMoved", i % 1600, i % 900), std::nullopt);
    });
    // 2147483648, one more than a signed 32-bit integer holds; its negative just fits.
    const std::int64_t big = std::int64_t{1} << 31;
    for (std::int64_t v : {big, -big}) {
        auto a = on_loop([&] { return browser->pointer_event("click", v, v); });
        // Chromium may take the value or refuse it, but a refusal has to come back as prefixed
        // text and not as an exception. The answer is dereferenced only when the check fails, and
        // then it holds a text.
        EXPECT_TRUE(!a || a->starts_with("pointer failed: ")) << *a;
        auto w = on_loop([&] { return browser->wheel(v, v, v, v); });
        EXPECT_TRUE(!w || w->starts_with("wheel failed: ")) << *w;
    }
    // Neither a named key nor a single character, so it is refused before anything is sent.
    EXPECT_EQ(on_loop([&] { return browser->key_event(std::string(10240, 'k')); }),
              "unsupported key: " + std::string(10240, 'k'));
    // One mebibyte goes out as a single command; the short paste after it shows that the session
    // still answers.
    EXPECT_EQ(on_loop([&] { return browser->paste_text(std::string(1 << 20, 'p')); }), std::nullopt);
    EXPECT_EQ(on_loop([&] { return browser->paste_text("ok"); }), std::nullopt);
}

} // namespace
