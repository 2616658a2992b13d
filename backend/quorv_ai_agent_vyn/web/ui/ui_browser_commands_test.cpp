// The browser commands and the screencast relay: the relay with sinks of the
// test's own (slow, disconnected), the commands' edge cases on a real hub
// and pool, and the live view end to end against Debian's Chromium and pages
// served on 127.0.0.1.
#include "quorv_ai_agent_vyn/web/ui/ui_browser_commands.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/async_sync.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/live_pages.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_command_fixture.hpp"
#include "quorv_ai_agent_vyn/web/ui/browser_relay.hpp"

namespace {

using namespace ui_command_test;
namespace mb = quorv_ai_agent_vyn::mcp_os::browser;
namespace lp = quorv_ai_agent_vyn::mcp_os::browser::testing;
namespace vt = quorv_ai_agent_vyn::common::testing;

/// A tab's sink whose sends can be held, and that can be disconnected.
class TestSink : public web::UiSink {
public:
    asio::awaitable<bool> send_json(json::object msg) override
    {
        // Recorded before the wait, so a message whose send is still held already shows in the
        // list, and a test can tell that the send has begun.
        sent.push_back(std::move(msg));
        if (held) {
            // The local copy keeps the event alive for the waiting send, even if the test replaces
            // or clears the member meanwhile.
            auto gate = held;
            co_await gate->wait();
        }
        co_return true;
    }
    bool is_connected() const override { return connected; }

    std::vector<json::object> of_type(std::string_view type) const
    {
        std::vector<json::object> out;
        for (const auto& m : sent)
            if (m.at("type").as_string() == type) out.push_back(m);
        return out;
    }

    // Filled on the loop by the sends, so the tests read it there too, through on_loop or
    // wait_until.
    std::vector<json::object> sent;
    bool connected = true;
    // Null lets sends finish at once; an event makes them wait until it is set.
    std::shared_ptr<common::AsyncEvent> held;
};

// Runs the commands on a real hub, browser pool and relay, with sinks in place of tabs. Creating a
// browser in the pool does not launch Chromium, so many cases never need one.
struct BrowserCommands : UiCommandTest {
    fs::path root_a;
    fs::path root_b;
    vt::ScopedEnv browsers{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    std::unique_ptr<vt::ScopedEnv> cache;
    std::shared_ptr<mb::BrowserPool> browser_pool;
    std::shared_ptr<web::BrowserRelay> relay;

    void SetUp() override
    {
        // Comes first because the loop, the hub and the worker pool used below belong to the base
        // fixture.
        UiCommandTest::SetUp();
        // Short: Chromium's singleton socket lies a few levels below.
        const fs::path base = fs::path("/tmp") / ("bc-" + std::to_string(::getpid()));
        fs::remove_all(base);
        root_a = base / "wa";
        root_b = base / "wb";
        fs::create_directories(root_a);
        fs::create_directories(root_b);
        fs::create_directories(base / "off");
        cache = std::make_unique<vt::ScopedEnv>("PLIMO_CACHE_DIR", (base / "cache").string());
        // The rows are added to the registry the base fixture left, not put in its place. "woff"
        // is disabled, to show that such a workspace is treated as not found.
        ctl::RegistryDocument doc = ctl::load_registry();
        doc.workspaces.push_back(ctl::WorkspaceRow{.id = "wa", .path = root_a.string(), .enabled = true});
        doc.workspaces.push_back(ctl::WorkspaceRow{.id = "wb", .path = root_b.string(), .enabled = true});
        doc.workspaces.push_back(ctl::WorkspaceRow{.id = "woff", .path = (base / "off").string(), .enabled = false});
        ctl::save_registry(doc);
        browser_pool = mb::BrowserPool::create(mb::BrowserPoolOptions{
            .executor = loop.executor(), .workers = &pool, .browser = {.stop_grace = std::chrono::seconds(3)}});
        relay = std::make_shared<web::BrowserRelay>(loop.executor(), browser_pool);
        // The relay is built from the pool and the pool reports to the relay, so this second half
        // of the link can be made only once both exist. Without it no frame or status of a browser
        // would reach a sink.
        browser_pool->set_callbacks(relay->frame_callback(), relay->status_callback());
    }

    void TearDown() override
    {
        // Awaited before the relay and the pool are released, so the browsers are closed while
        // both can still handle what they report.
        on_loop([&] { return browser_pool->close_all(); });
        // Their tasks run on the loop: they end there.
        on_loop([&] {
            relay.reset();
            browser_pool.reset();
        });
        // The parent of root_a is the base directory of SetUp, so this removes both roots, the
        // disabled workspace and the cache together.
        fs::remove_all(root_a.parent_path());
        UiCommandTest::TearDown();
    }

    std::shared_ptr<TestSink> new_sink()
    {
        return std::make_shared<TestSink>();
    }

    void command(const std::shared_ptr<TestSink>& s, json::object msg, ctl::UiClientPtr client = nullptr)
    {
        // Goes through the dispatcher and not straight to the browser handler, so a thrown failure
        // shows up as the dispatcher's reply. The call returns when the command has finished, with
        // its own answers already in the sink.
        on_loop([&] { return web::handle_client_msg(*hub, *s, std::move(msg), client, s, relay); });
    }

    std::vector<json::object> sent_to(const std::shared_ptr<TestSink>& s)
    {
        return on_loop([&] { return s->sent; });
    }

    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        // The condition runs on the loop, so it can read sinks directly and needs no on_loop of
        // its own. It is tried before the deadline is looked at, hence at least once, and the
        // sleep between tries lets the relay's tasks run.
        return on_loop([&]() -> asio::awaitable<bool> {
            const auto end = std::chrono::steady_clock::now() + limit;
            while (!done()) {
                if (std::chrono::steady_clock::now() > end) co_return false;
                co_await common::sleep_for(std::chrono::milliseconds(10));
            }
            co_return true;
        });
    }

    std::size_t sent_by(const std::string& wid, std::string_view method)
    {
        // Zero stands for no browser, no driver and a method never sent alike. The count grows
        // over the driver's life, so tests that follow earlier commands compare it with a value
        // taken before.
        return on_loop([&]() -> std::size_t {
            auto b = browser_pool->get_existing(wid);
            if (!b || !b->driver()) return 0;
            auto it = b->driver()->sent_by_method().find(method);
            return it == b->driver()->sent_by_method().end() ? 0 : it->second;
        });
    }

    // Subscribes through the relay alone (no browser).
    void relay_subscribe(const std::string& wid, const std::string& id, const std::shared_ptr<TestSink>& s)
    {
        on_loop([&]() -> asio::awaitable<void> {
            // The start is reported as failed: the entry stays and receives frames, but holds no
            // counted subscription that would have to be given back to a browser.
            if (relay->subscribe(wid, id, s)) co_await relay->start_finished(wid, id, false);
        });
    }

    void frame(std::string_view wid, std::string data)
    {
        // Only hands the frame to the relay. The sends happen in tasks of their own, so a test has
        // to wait for the sinks to receive it.
        on_loop([&] { relay->on_browser_frame(wid, "http://x/", std::move(data), 1600, 900); });
    }

    static std::vector<std::string> frames_of(const std::vector<json::object>& sent)
    {
        std::vector<std::string> out;
        for (const auto& m : sent)
            if (m.at("type").as_string() == "browser_state") out.emplace_back(m.at("frame_b64").as_string());
        return out;
    }
};

json::object error(std::string message) { return json::object{{"type", "error"}, {"message", std::move(message)}}; }

TEST_F(BrowserCommands, TheRelayCoalescesFramesPerTab)
{
    auto slow = new_sink();
    auto fast = new_sink();
    auto other = new_sink();
    // With this gate in place the first frame's send stays pending, which is what makes later
    // frames pile up for the slow tab alone.
    slow->held = std::make_shared<common::AsyncEvent>();
    relay_subscribe("wa", "slow", slow);
    relay_subscribe("wa", "fast", fast);
    relay_subscribe("wb", "other", other);
    // No tab of this workspace: the newest frame is kept, nothing is sent.
    frame("wc", "Wg==");
    EXPECT_EQ(on_loop([&] { return relay->tasks_running(); }), 0u);
    EXPECT_EQ(relay->last_frame("wc")->frame_b64, "Wg==");

    // The padded id must reach the subscribers of "wa". F0 is awaited at both sinks, so the slow
    // tab's send is known to be under way before newer frames come.
    frame("  wa ", "F0");
    ASSERT_TRUE(wait_until([&] { return slow->sent.size() == 1 && fast->sent.size() == 1; }));
    for (const char* f : {"F1", "F2", "F3"}) {
        frame("wa", f);
        // The other tab keeps receiving while the slow one's send waits.
        ASSERT_TRUE(wait_until([&] { return !fast->sent.empty() && frames_of(fast->sent).back() == f; }));
    }
    on_loop([&] { slow->held->set(); });
    ASSERT_TRUE(wait_until([&] { return slow->sent.size() == 2; }));
    // F1, F2 and F3 came while F0 was being sent. Each replaced the one waiting, so the slow tab
    // gets F3 next and never sees F1 or F2.
    EXPECT_EQ(frames_of(sent_to(slow)), (std::vector<std::string>{"F0", "F3"}));
    EXPECT_EQ(frames_of(sent_to(fast)), (std::vector<std::string>{"F0", "F1", "F2", "F3"}));
    EXPECT_TRUE(sent_to(other).empty());
    const json::object first = sent_to(fast).front();
    // The relay's frames end with pending_at, which the replay of a subscribe lacks; the live test
    // below tells the two apart by it.
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"type", "workspace_id", "url", "frame_b64", "viewport_w",
                                                        "viewport_h", "pending_at"}));
    EXPECT_EQ(first.at("workspace_id"), "wa");
    EXPECT_EQ(first.at("viewport_w"), 1600);

    // Statuses reach every tab, trimmed, with an empty message kept empty.
    on_loop([&] { return relay->on_browser_status(" wa", "ready", ""); });
    EXPECT_EQ(sent_to(fast).back(),
              (json::object{{"type", "browser_status"}, {"workspace_id", "wa"}, {"status", "ready"}, {"message", ""}}));
    EXPECT_TRUE(sent_to(other).empty());
}

TEST_F(BrowserCommands, AGoneTabLosesItsEntryAndGivesBackItsSubscription)
{
    auto browser = on_loop([&] { return browser_pool->get("wa", root_a); });
    auto gone = new_sink();
    auto departed = new_sink();
    // Two tabs that each hold one counted subscription.
    on_loop([&]() -> asio::awaitable<void> {
        // No screencast runs here, so the browser's count is set by hand to match the two entries
        // that are marked as counted next.
        browser->set_screencast_subscribers_for_test(2);
        EXPECT_TRUE(relay->subscribe("wa", "gone", gone));
        co_await relay->start_finished("wa", "gone", true);
        EXPECT_TRUE(relay->subscribe("wa", "departed", departed));
        co_await relay->start_finished("wa", "departed", true);
        // A re-subscribe keeps what the entry holds and starts nothing.
        EXPECT_FALSE(relay->subscribe("wa", "departed", departed));
    });
    EXPECT_EQ(relay->entry("wa", "departed")->hold, web::BrowserRelay::Hold::Counted);
    // Nothing tells the relay that the tab is gone. It finds out when it has a frame to deliver,
    // drops the entry and gives the subscription back, taking the count from 2 to 1.
    on_loop([&] { gone->connected = false; });
    frame("wa", "F0");
    ASSERT_TRUE(wait_until([&] { return browser->screencast_subscribers() == 1; }));
    EXPECT_FALSE(relay->entry("wa", "gone"));
    EXPECT_TRUE(sent_to(gone).empty());
    // The tab's collection gives back the other one.
    on_loop([&] { return relay->tab_departed("departed"); });
    EXPECT_EQ(browser->screencast_subscribers(), 0);
    // The workspace's subscriber table is still there after its last entry has gone, only empty.
    EXPECT_TRUE(relay->subscribers("wa")->empty());

    // An unsubscribe without an entry takes nobody's subscription.
    browser->set_screencast_subscribers_for_test(1);
    // The count belongs to some other holder. Lowering it for an id without an entry would end a
    // screencast that another tab still watches.
    on_loop([&] { return relay->unsubscribe("wa", "never"); });
    EXPECT_EQ(browser->screencast_subscribers(), 1);

    // A flush whose tab unsubscribed does nothing.
    auto late = new_sink();
    relay_subscribe("wa", "late", late);
    // The flush is called directly after the unsubscribe, which stands for a flush already
    // scheduled when its tab left. It must look the entry up again and find nothing to send.
    on_loop([&]() -> asio::awaitable<void> {
        co_await relay->unsubscribe("wa", "late");
        co_await relay->flush_browser_frame("wa", "late");
    });
    EXPECT_TRUE(sent_to(late).empty());
    // A status finds a disconnected tab: its entry goes.
    auto quiet = new_sink();
    relay_subscribe("wa", "quiet", quiet);
    on_loop([&] { quiet->connected = false; });
    // A status is the second way to discover a lost tab, beside the frame above, and it must not
    // send to that tab either.
    on_loop([&] { return relay->on_browser_status("wa", "loading", "Starting Chromium\u2026"); });
    EXPECT_FALSE(relay->entry("wa", "quiet"));
    EXPECT_TRUE(sent_to(quiet).empty());
}

TEST_F(BrowserCommands, TheTargetWorkspaceAndItsRoot)
{
    // The first client views "wb" itself, while the second has no workspace of its own and falls
    // back to the focused one.
    auto [viewer, inbox] = tab("wb");
    auto [follower, follower_inbox] = tab();
    on_loop([&] { hub->set_focused_id("wa"); });
    struct Case {
        json::object msg;
        ctl::UiClientPtr client;
        std::string want;
    };
    // A named id wins over the client's view. A blank one falls to the view, here "wb"; null and 0
    // count as no id and end at the focused "wa". The padded "wc" comes back trimmed although no
    // such workspace is registered, since existence is checked by browser_root.
    const Case cases[] = {
        {{{"workspace_id", "wa"}}, viewer, "wa"},
        {{{"workspace_id", "  "}}, viewer, "wb"},
        {{{"workspace_id", nullptr}}, follower, "wa"},
        {{{"workspace_id", 0}}, nullptr, "wa"},
        {{{"workspace_id", " wc "}}, nullptr, "wc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(on_loop([&] { return web::browser_viewing_id(*hub, c.client.get(), c.msg); }), c.want);
    // With no id, no client and no focus the answer is empty, which the handler turns into "no
    // workspace for browser".
    on_loop([&] { hub->set_focused_id(""); });
    EXPECT_EQ(on_loop([&] { return web::browser_viewing_id(*hub, nullptr, json::object{}); }), "");
    EXPECT_EQ(web::browser_root("wa"), fs::canonical(root_a));
    EXPECT_EQ(web::browser_root("woff"), std::nullopt);
    EXPECT_EQ(web::browser_root("nope"), std::nullopt);
}

TEST_F(BrowserCommands, EdgeCasesAnswerWithoutABrowser)
{
    // Without a focused workspace, a message that names none has nothing to fall back on.
    on_loop([&] { hub->set_focused_id(""); });
    struct Case {
        json::object msg;
        std::vector<json::object> replies;
        // Whether the pool holds a browser object for the workspace afterwards; launching Chromium
        // is a separate matter, checked through the driver.
        bool browser_made;
    };
    // An id given as an array is turned into text, so it is looked up as "['wa']" and not as "wa".
    json::array ids;
    ids.push_back("wa");
    // The order matters: the unsubscribe of "wa" must find no browser, and the pointer command
    // after it creates one. The unknown command on "wb" also leaves a browser object behind, but
    // sends nothing.
    const Case cases[] = {
        {{{"type", "browser_subscribe"}}, {error("no workspace for browser")}, false},
        {{{"type", "browser_unsubscribe"}}, {error("no workspace for browser")}, false},
        {{{"type", "browser_zoom"}}, {error("no workspace for browser")}, false},
        {{{"type", "browser_pointer"}, {"workspace_id", "woff"}}, {error("workspace not found: woff")}, false},
        {{{"type", "browser_subscribe"}, {"workspace_id", "nope"}}, {error("workspace not found: nope")}, false},
        {{{"type", "browser_click"}, {"workspace_id", ids}}, {error("workspace not found: ['wa']")}, false},
        // No browser: nothing is made, nothing sent.
        {{{"type", "browser_unsubscribe"}, {"workspace_id", "wa"}}, {}, false},
        // A word for a coordinate fails the command before any browser call.
        {{{"type", "browser_pointer"}, {"workspace_id", "wa"}, {"x", "abc"}}, {COMMAND_FAILED}, true},
        {{{"type", "browser_zoom"}, {"workspace_id", "wb"}}, {}, true},
    };
    for (const Case& c : cases) {
        auto s = new_sink();
        command(s, c.msg);
        EXPECT_EQ(sent_to(s), c.replies) << json::serialize(c.msg);
        // An array id yields an empty string here, so that case, like those without an id, skips
        // the pool check.
        const std::string wid = c.msg.contains("workspace_id") && c.msg.at("workspace_id").is_string()
                                    ? std::string(c.msg.at("workspace_id").as_string())
                                    : std::string();
        if (!wid.empty()) {
            auto b = browser_pool->get_existing(wid);
            EXPECT_EQ(b != nullptr, c.browser_made) << json::serialize(c.msg);
            // The object exists but has no driver, so no Chromium was launched by a command that
            // failed on its fields or was unknown.
            if (b) EXPECT_FALSE(b->driver());
        }
    }
}

TEST_F(BrowserCommands, AFailedStartAnswersTwiceAndTheNextSubscribeTriesAgain)
{
    // Overrides the fixture's browser directory for this test only; the empty directory makes each
    // launch fail for want of a build.
    vt::ScopedEnv empty{"PLAYWRIGHT_BROWSERS_PATH", (root_a.parent_path() / "empty").string()};
    fs::create_directories(root_a.parent_path() / "empty");
    const std::string no_build = "Bundled Chromium not found. Reinstall the application or set "
                                 "PLAYWRIGHT_BROWSERS_PATH to a directory containing chromium-*.";
    auto s = new_sink();
    // The second round must give the same four messages. It would give fewer if the failed start
    // had left the entry looking subscribed, as no new start would then be tried.
    for (int attempt = 0; attempt < 2; ++attempt) {
        on_loop([&] { s->sent.clear(); });
        command(s, {{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
        // The relay's statuses reach the tab, its entry being in place.
        EXPECT_EQ(sent_to(s), (std::vector<json::object>{
                                  {{"type", "browser_status"}, {"workspace_id", "wa"}, {"status", "loading"},
                                   {"message", "Starting Chromium\u2026"}},
                                  {{"type", "browser_status"}, {"workspace_id", "wa"}, {"status", "error"}, {"message", no_build}},
                                  error(no_build),
                                  {{"type", "browser_status"}, {"workspace_id", "wa"}, {"status", "error"}, {"message", no_build}},
                              }))
            << attempt;
        // The entry survives the failure. Its key is the sink's address, because a TestSink is not
        // a tab session with an id.
        ASSERT_TRUE(relay->entry("wa", std::to_string(reinterpret_cast<std::uintptr_t>(s.get()))));
    }
    EXPECT_EQ(browser_pool->get_existing("wa")->screencast_subscribers(), 0);

    // Navigation refused by the address policy before any launch; a reload
    // that cannot launch; input that cannot either: each its own reply.
    struct Case {
        json::object msg;
        std::string reply;
    };
    const std::string refusal = "Chromium failed to start repeatedly; open Browser panel again after fixing the "
                                "environment, or restart Plimo.";
    // The order matters. Both navigations are refused without a launch; reload, back and resize
    // then each fail to launch on "wb", and the paste after these three failures gets the refusal
    // instead of another attempt.
    const Case cases[] = {
        {{{"type", "browser_navigate"}, {"url", "file:///etc/passwd"}}, "blocked URL scheme: file"},
        {{{"type", "browser_navigate"}, {"url", " "}}, "url is required"},
        {{{"type", "browser_reload"}}, "reload failed"}, // the launch's own reason is not passed on
        {{{"type", "browser_back"}}, no_build},
        {{{"type", "browser_resize"}}, no_build},
        {{{"type", "browser_paste"}, {"text", "x"}}, refusal},
    };
    // Each case is copied, as the workspace id is added to its message.
    for (Case c : cases) {
        c.msg["workspace_id"] = "wb";
        auto t = new_sink();
        command(t, c.msg);
        EXPECT_EQ(on_loop([&] { return t->of_type("error"); }), (std::vector<json::object>{error(c.reply)}))
            << json::serialize(c.msg);
    }
}

struct LiveBrowserCommands : BrowserCommands {
    std::unique_ptr<vt::TestServer> server;

    void SetUp() override
    {
        BrowserCommands::SetUp();
        // "/anim" gets the page that keeps changing, which keeps frames coming; any other path
        // gets the recording page.
        server = std::make_unique<vt::TestServer>(loop, [](vt::TestConn& c) -> asio::awaitable<void> {
            for (int served = 0; served < 100; ++served) {
                auto req = co_await c.read_request();
                if (!req) co_return;
                const std::string path(req->target());
                const std::string body(path == "/anim" ? lp::ANIMATED_PAGE : lp::RECORDING_PAGE);
                if (!co_await c.respond(200, body, {{"Content-Type", "text/html"}})) co_return;
            }
        });
    }
    void TearDown() override
    {
        // Closes the browsers first, so the page server goes only when no page can be using it.
        BrowserCommands::TearDown();
        server.reset();
    }
};

TEST_F(LiveBrowserCommands, SubscribeStreamsAndTheCommandsDriveThePage)
{
    auto s = new_sink();
    command(s, {{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
    auto sent = on_loop([&] { return s->of_type("browser_status"); });
    // The relay passes on "loading" and "ready" from the launch. The third is the command's own
    // answer, sent because no frame was at hand to replay, and only that one carries the URL and
    // the viewport.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].at("status"), "loading");
    EXPECT_EQ(sent[1].at("status"), "ready");
    EXPECT_EQ(keys_of(sent[2]),
              (std::vector<std::string>{"type", "workspace_id", "status", "message", "url", "viewport_w", "viewport_h"}));
    EXPECT_EQ(sent[2].at("viewport_w"), 1600);
    EXPECT_EQ(sent_by("wa", "Page.startScreencast"), 1u);

    command(s, {{"type", "browser_navigate"}, {"workspace_id", "wa"}, {"url", server->url("/anim")}});
    // The command has finished, so the last status is its own reply; its keys are in another order
    // than those of the subscribe's status.
    auto ready = on_loop([&] { return s->of_type("browser_status"); }).back();
    EXPECT_EQ(keys_of(ready), (std::vector<std::string>{"type", "workspace_id", "status", "url", "message"}));
    EXPECT_EQ(ready.at("url").as_string(), server->url("/anim"));
    // The animated page is needed here: a still page might not yield three frames.
    ASSERT_TRUE(wait_until([&] { return s->of_type("browser_state").size() >= 3; }));
    for (std::size_t i = 1; i < 3; ++i) {
        const auto f = on_loop([&] { return s->of_type("browser_state").at(i); });
        EXPECT_EQ(f.at("viewport_w"), 1600);
        EXPECT_EQ(f.at("viewport_h"), 900);
        // Compares the size read from the picture itself with the label, so a frame scaled or
        // captured at another size fails even when its label is right.
        EXPECT_EQ(lp::jpeg_size(f.at("frame_b64").as_string()), (std::pair{1600, 900}));
    }

    // A second subscribe: no second start, the newest frame replayed.
    on_loop([&] { s->sent.clear(); });
    command(s, {{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
    EXPECT_EQ(sent_by("wa", "Page.startScreencast"), 1u);
    // Live frames may arrive between the clearing and the replay, so the replay is picked out by
    // its missing pending_at. When none is found the empty object fails the key check.
    const auto replay = on_loop([&] {
        for (const auto& m : s->of_type("browser_state"))
            if (!m.contains("pending_at")) return m;
        return json::object{};
    });
    EXPECT_EQ(keys_of(replay),
              (std::vector<std::string>{"type", "workspace_id", "url", "frame_b64", "viewport_w", "viewport_h"}));

    // Pointer fields: defaults, fractions, digits.
    struct Case {
        json::object msg;
        // How many mouse messages the command sends to Chromium: two for a click, which is also
        // what a pointer command without an event means, one for a named event such as
        // "mouseMoved" or a scroll, none when a field is bad.
        std::size_t mouse_events;
    };
    const Case cases[] = {
        {{{"type", "browser_pointer"}}, 2},
        {{{"type", "browser_pointer"}, {"x", 10.9}, {"y", "12"}, {"event", "mouseMoved"}}, 1},
        {{{"type", "browser_click"}, {"x", 5}, {"button", "right"}}, 2},
        {{{"type", "browser_scroll"}, {"dy", 100}}, 1},
        {{{"type", "browser_pointer"}, {"x", "abc"}}, 0},
    };
    for (Case c : cases) {
        c.msg["workspace_id"] = "wa";
        // The counter keeps growing over the cases, so each is judged by the difference it makes.
        const std::size_t before = sent_by("wa", "Input.dispatchMouseEvent");
        on_loop([&] { s->sent.clear(); });
        command(s, c.msg);
        EXPECT_EQ(sent_by("wa", "Input.dispatchMouseEvent"), before + c.mouse_events) << json::serialize(c.msg);
    }
    // The sink is cleared before each case, so this sees the errors of the last one only: the
    // coordinate "abc".
    EXPECT_EQ(on_loop([&] { return s->of_type("error"); }), (std::vector<json::object>{COMMAND_FAILED}));

    // Typed text: Enter, a paste, a key with its text, a space.
    const std::size_t keys = sent_by("wa", "Input.dispatchKeyEvent");
    const std::size_t inserts = sent_by("wa", "Input.insertText");
    for (const char* text : {"\n", "ab", "a", ""})
        command(s, {{"type", "browser_type"}, {"workspace_id", "wa"}, {"text", text}});
    // Enter, "a" and the space for the empty text take two key messages each, which makes six;
    // "ab" goes in as one inserted text.
    EXPECT_EQ(sent_by("wa", "Input.dispatchKeyEvent"), keys + 6);
    EXPECT_EQ(sent_by("wa", "Input.insertText"), inserts + 1);
    command(s, {{"type", "browser_key"}, {"workspace_id", "wa"}, {"key", "F5"}});
    // The earlier failure reply is still in the sink, so the newest error is the one to look at.
    EXPECT_EQ(on_loop([&] { return s->of_type("error"); }).back(), error("unsupported key: F5"));

    // Resize: defaults 1280 by 720, a width of 0 also 1280; frames follow.
    command(s, {{"type", "browser_resize"}, {"workspace_id", "wa"}});
    EXPECT_EQ(browser_pool->get_existing("wa")->viewport(), (std::pair{1280, 720}));
    command(s, {{"type", "browser_resize"}, {"workspace_id", "wa"}, {"width", 0}, {"height", 600}});
    EXPECT_EQ(browser_pool->get_existing("wa")->viewport(), (std::pair{1280, 600}));
    // Every frame is labelled with the new size; the picture follows within
    // a few frames (frames already on their way keep the old one).
    on_loop([&] { s->sent.clear(); });
    // The label alone would not show that Chromium has resized, so the wait goes on until a
    // picture decodes to 1280 by 600.
    ASSERT_TRUE(wait_until([&] {
        for (const auto& f : s->of_type("browser_state"))
            if (lp::jpeg_size(f.at("frame_b64").as_string()) == std::pair{1280, 600}) return true;
        return false;
    }));
    // Covers every frame since the clearing, including those whose picture still had the old size.
    for (const auto& f : on_loop([&] { return s->of_type("browser_state"); })) {
        EXPECT_EQ(f.at("viewport_w"), 1280);
        EXPECT_EQ(f.at("viewport_h"), 600);
    }

    // History: back after a navigation answers nothing.
    command(s, {{"type", "browser_navigate"}, {"workspace_id", "wa"}, {"url", server->url("/rec")}});
    on_loop([&] { s->sent.clear(); });
    command(s, {{"type", "browser_back"}, {"workspace_id", "wa"}});
    command(s, {{"type", "browser_forward"}, {"workspace_id", "wa"}});
    const auto history_errors = on_loop([&] { return s->of_type("error"); });
    // The streamed text is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(history_errors.empty()) << json::serialize(history_errors.front());
    // A freed port fails the navigation with the browser's text.
    const int port = vt::closed_loopback_port();
    command(s, {{"type", "browser_navigate"}, {"workspace_id", "wa"}, {"url", "http://127.0.0.1:" + std::to_string(port) + "/"}});
    auto errors = on_loop([&] { return s->of_type("error"); });
    // The sink was last cleared before the back command, so exactly one error also confirms that
    // neither history command added one.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(std::string(errors[0].at("message").as_string()).starts_with("Navigation failed for "));
    EXPECT_FALSE(errors[0].contains("recoverable"));

    // Unsubscribe ends the screencast (one tab, one subscription).
    command(s, {{"type", "browser_unsubscribe"}, {"workspace_id", "wa"}});
    EXPECT_EQ(sent_by("wa", "Page.stopScreencast"), 3u); // two resizes, the stop
    EXPECT_FALSE(browser_pool->get_existing("wa")->screencast_on());

    // After the browser closes, a subscribe starts a new one and replays the
    // old browser's last frame.
    const std::string old_frame = relay->last_frame("wa")->frame_b64;
    // Closing takes the browser away but not the relay's last frame, so the next subscribe
    // launches anew and still has a picture to show at once.
    on_loop([&] { return browser_pool->close("wa"); });
    on_loop([&] { s->sent.clear(); });
    command(s, {{"type", "browser_subscribe"}, {"workspace_id", "wa"}});
    // Again picks the replay by its missing pending_at, as frames of the new browser may already
    // be in the sink.
    const auto after = on_loop([&] {
        for (const auto& m : s->of_type("browser_state"))
            if (!m.contains("pending_at")) return m;
        return json::object{};
    });
    ASSERT_TRUE(after.contains("frame_b64"));
    EXPECT_EQ(after.at("frame_b64").as_string(), old_frame);
}

} // namespace
