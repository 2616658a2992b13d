// The live browser view through the whole UI command channel: the backend's
// application on loopback, tabs speaking the UI protocol over real sockets,
// Debian's Chromium for two local workspaces, an animated page served on
// 127.0.0.1.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/mcp_os/browser/testing/live_pages.hpp"
#include "quorv_ai_agent_vyn/web/http/health.hpp"
#include "quorv_ai_agent_vyn/web/testing/app_server.hpp"
#include "quorv_ai_agent_vyn/web/testing/ui_client.hpp"
#include "quorv_ai_agent_vyn/web/ui/ui_transport.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace lp = mcp_os::browser::testing;
namespace vt = common::testing;
using testing::UiEvent;
using testing::UiTab;
using vt::ScopedEnv;

// The type is tested first, so workspace_id is looked up only on frames; at() throws when a key is
// missing, which an event of another type could cause.
bool frame_of(const UiEvent& e, std::string_view wid)
{
    return e.type() == "browser_state" && e.msg.at("workspace_id").as_string() == wid;
}

// Two workspaces, "wa" focused and "wb" not, behind one application. The members set the
// environment before the constructor body runs, and the body builds the registry, the page server
// and the application in that order.
class BrowserChannelIntegration : public ::testing::Test {
protected:
    BrowserChannelIntegration()
    {
        // The directory is named after the process id, so one left by an earlier process with the
        // same id is cleared before use.
        fs::remove_all(base);
        fs::create_directories(dir_a);
        fs::create_directories(dir_b);
        control::RegistryDocument doc;
        doc.focused_id = "wa";
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wa", .path = dir_a.string(), .name = "a"});
        doc.workspaces.push_back(control::WorkspaceRow{.id = "wb", .path = dir_b.string(), .name = "b"});
        control::save_registry(doc);
        pages_loop_.start();
        // One handler run serves one connection: the same page for whatever path is asked, up to
        // 100 times, ending early when no request comes or a response cannot be sent.
        pages_ = std::make_unique<vt::TestServer>(pages_loop_, [](vt::TestConn& c) -> asio::awaitable<void> {
            for (int served = 0; served < 100; ++served) {
                auto req = co_await c.read_request();
                if (!req) co_return;
                if (!co_await c.respond(200, std::string(lp::ANIMATED_PAGE), {{"Content-Type", "text/html"}})) co_return;
            }
        });
        server_ = std::make_unique<testing::AppServer>("http://127.0.0.1:9", nullptr, AppSettings{.ui_hub = ui_hub_});
    }
    ~BrowserChannelIntegration() override
    {
        // The application goes first, while its pages are still served. The registry is reset
        // while the environment members still stand, since they are destroyed after this body, and
        // the directory holding the cache is deleted last.
        server_.reset();
        pages_.reset();
        control::reset_registry();
        fs::remove_all(base);
    }

    // Returns once "terminal_list" has arrived, so the event stream is known to deliver and at
    // least one event has been seen before a command is sent.
    std::unique_ptr<UiTab> open_tab(int receive_buffer = 0)
    {
        auto t = std::make_unique<UiTab>(server_->port(), server_->app().launch_token());
        EXPECT_EQ(t->open_session().status, 200);
        t->open_stream(0, std::nullopt, std::nullopt, receive_buffer);
        EXPECT_TRUE(t->wait_for("terminal_list"));
        return t;
    }

    // Subscribes before navigating, so the tab is already watching when the page loads. A tab that
    // joins a workspace another tab has navigated passes false and leaves the page alone.
    void watch(UiTab& t, const std::string& wid, bool navigate)
    {
        EXPECT_EQ(t.command_json({{"type", "browser_subscribe"}, {"workspace_id", wid}}).at("ok"), true);
        if (navigate)
            EXPECT_EQ(t.command_json({{"type", "browser_navigate"}, {"workspace_id", wid}, {"url", pages_->url("/anim")}})
                          .at("ok"),
                      true);
    }

    // Frames of `wid` read from `t` until `n` came or `limit` passed.
    static int read_frames(UiTab& t, std::string_view wid, int n, std::chrono::seconds limit = std::chrono::seconds(20))
    {
        int got = 0;
        const auto end = std::chrono::steady_clock::now() + limit;
        // The limit is checked between events only, so a call can overrun it by one next_event()
        // wait. An empty result means try again, and events other than frames are consumed and
        // dropped.
        while (got < n && std::chrono::steady_clock::now() < end) {
            auto e = t.next_event();
            if (!e) continue;
            if (e->type() == "browser_state") {
                EXPECT_TRUE(frame_of(*e, wid)) << e->text.substr(0, 200);
                ++got;
            }
        }
        return got;
    }

    UiSessionStats session_stats(const std::string& sid)
    {
        // The hub is used on the server's loop, so the lookup runs there. The result of get() is
        // dereferenced unchecked: the session must still exist.
        return common::run_blocking_on_loop(server_->loop(), [&] { return ui_hub_->get(sid)->stats(); });
    }

    // Short: Chromium's singleton socket lies a few levels below.
    fs::path base = fs::path("/tmp") / ("bch-" + std::to_string(::getpid()));
    fs::path dir_a = base / "a";
    fs::path dir_b = base / "b";
    process_test::TempDir tmp_;
    ScopedEnv data_dir_{"PLIMO_DATA_DIR", (tmp_.path() / "state").string()};
    ScopedEnv registry_{"PLIMO_WORKSPACE_REGISTRY", (tmp_.path() / "workspaces.json").string()};
    ScopedEnv browsers_{"PLAYWRIGHT_BROWSERS_PATH", PLIMO_TEST_BROWSERS_DIR};
    ScopedEnv cache_{"PLIMO_CACHE_DIR", (base / "cache").string()};
    common::EventLoop pages_loop_;
    std::unique_ptr<vt::TestServer> pages_;
    // Declared before server_ and shared with it through AppSettings, so the tests read the
    // statistics of the very hub the application uses.
    std::shared_ptr<UiHub> ui_hub_ = std::make_shared<UiHub>();
    std::unique_ptr<testing::AppServer> server_;
};

TEST_F(BrowserChannelIntegration, EachTabGetsItsWorkspacesFramesAndAStalledTabHoldsOne)
{
    auto a = open_tab();
    auto b = open_tab();
    // Small buffers: what the stalled tab does not read stays in its queue.
    auto c = open_tab(4096);
    watch(*a, "wa", true);
    watch(*b, "wb", true);
    watch(*c, "wa", false);
    EXPECT_EQ(read_frames(*a, "wa", 5), 5);
    EXPECT_EQ(read_frames(*b, "wb", 5), 5);
    EXPECT_EQ(read_frames(*c, "wa", 1), 1);

    // c stops reading for 30 s: a keeps getting frames, c's queue holds at
    // most the newest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int during = 0;
    std::int64_t most_queued = 0;
    // Each round reads up to ten of a's frames for about a second, then samples c's queue, so the
    // maximum is built from many samples over the stall.
    while (std::chrono::steady_clock::now() < end) {
        during += read_frames(*a, "wa", 10, std::chrono::seconds(1));
        most_queued = std::max(most_queued, session_stats(c->session_id()).queue);
    }
    // Thirty frames in thirty seconds asks for one a second on average, which a relay blocked by
    // the stalled tab would miss.
    EXPECT_GE(during, 30);
    EXPECT_LE(most_queued, 1);
    // It reads again and frames keep coming.
    EXPECT_EQ(read_frames(*c, "wa", 5), 5);
    // The ring never held more than one frame either.
    EXPECT_LT(session_stats(c->session_id()).ring_bytes, 400000);
}

TEST_F(BrowserChannelIntegration, AReconnectingTabReplaysTheNewestFrameWithoutRepair)
{
    auto a = open_tab();
    // Taken before the subscribe, so a replay from this id covers everything the browser sent. It
    // relies on open_tab() having seen an event.
    const std::int64_t cursor = a->seen().back().id;
    watch(*a, "wa", true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int frames = 0;
    while (std::chrono::steady_clock::now() < end) frames += read_frames(*a, "wa", 1, std::chrono::seconds(1));
    EXPECT_GE(frames, 5);
    EXPECT_EQ(a->command_json({{"type", "browser_unsubscribe"}, {"workspace_id", "wa"}}).at("ok"), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // frames in flight end
    a->close_stream();
    // Read before the reconnect and compared at the end: an unchanged count shows that the cursor
    // was served by replay and not by a repair.
    const auto repairs = common::run_blocking_on_loop(server_->loop(), [] { return ui_stats().sse_repairs; });
    a->clear_seen();
    a->open_stream(cursor);
    // The replay: the statuses of the launch and navigation and one frame.
    int replayed_frames = 0;
    int statuses = 0;
    for (int i = 0; i < 50; ++i) {
        auto e = a->next_event();
        // The count ends at the first wait that brings nothing or at the first event with a
        // negative id, and after 50 events at the latest.
        if (!e || e->id < 0) break;
        replayed_frames += e->type() == "browser_state";
        statuses += e->type() == "browser_status";
    }
    // At least five frames were sent after the cursor, yet one comes back, while the statuses are
    // all kept.
    EXPECT_EQ(replayed_frames, 1);
    EXPECT_GE(statuses, 3); // loading, ready, the navigation's ready
    EXPECT_EQ(common::run_blocking_on_loop(server_->loop(), [] { return ui_stats().sse_repairs; }), repairs);
}

TEST_F(BrowserChannelIntegration, BadCommandsGetTheirAnswers)
{
    auto a = open_tab();
    json::array ids;
    ids.push_back(1);
    a->command_json({{"type", "browser_subscribe"}, {"workspace_id", ids}});
    auto e = a->wait_for("error");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->msg.at("message"), "workspace not found: [1]");
    a->command_json({{"type", "browser_resize"}, {"workspace_id", "wa"}, {"width", "2147483648000"}, {"height", -5}});
    a->command_json({{"type", "browser_key"}, {"workspace_id", "wa"}, {"key", std::string(10240, 'k')}});
    e = a->wait_for("error");
    ASSERT_TRUE(e);
    // The whole key is echoed: 17 characters of prefix plus 10240 make 10257.
    EXPECT_EQ(e->msg.at("message").as_string().size(), std::string("unsupported key: ").size() + 10240);
    a->command_json({{"type", "browser_paste"}, {"workspace_id", "wa"}, {"text", std::string(1 << 20, 'p')}});
    // The x is one above the largest 32-bit int and the y is exactly the smallest. The answers to
    // these inputs are not checked; the subscribe below shows that the channel still works.
    a->command_json({{"type", "browser_pointer"}, {"workspace_id", "wa"}, {"x", 2147483648.0}, {"y", -2147483648.0}});
    EXPECT_EQ(a->command_json({{"type", "browser_subscribe"}, {"workspace_id", "wa"}}).at("ok"), true);
    // The relay's own statuses carry no viewport_w, so this waits for the ready status that the
    // subscribe command itself sends.
    EXPECT_TRUE(a->wait_until([](const UiEvent& ev) { return ev.type() == "browser_status" && ev.msg.contains("viewport_w"); }));
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
