#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/background_task.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_options.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/paths/defaults.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using common::testing::ScopedEnv;

using Inbox = ctl::testing::TabInbox;
using ctl::testing::recorder;
using ctl::testing::types_of;

struct HubTest : ctl::testing::HubHarness {
    ctl::HubOptions options(std::string router_url = {}) { return hub_options(std::move(router_url)); }

    void SetUp() override
    {
        ctl::reset_hub_for_test();
        session_builds->adjust = [](ctl::ChatControllerOptions& o) { o.router_url = ctl::testing::NO_ROUTER; };
        start_hub(options());
    }
    void TearDown() override
    {
        // Only a test that built sessions has them to end (one test stops
        // the loop, and builds none).
        if (!starts.empty()) {
            finish_starts();
            stop_sessions();
        }
        ctl::reset_registry();
        ctl::reset_hub_for_test();
    }

    // The hub's starts of the sessions below.
    std::vector<common::TaskPtr> starts;

    static asio::awaitable<void> start_session(ctl::WorkspaceHubPtr hub, std::string id, fs::path root)
    {
        (void)co_await hub->ensure_session(std::move(id), std::move(root));
    }

    // A session of workspace `id` over a fresh folder, built by the hub and
    // listed, its start under way: not started while the test keeps the
    // pool busy (ctl::testing::BusyPool).
    std::shared_ptr<ctl::ChatController> session(const std::string& id)
    {
        fs::create_directories(tmp.path() / id);
        on_loop([&] {
            starts.push_back(
                common::BackgroundTask::start(loop.executor(), start_session(hub, id, tmp.path() / id), "workspace start"));
        });
        const auto listed = [&] { return on_loop([&] { return hub->session_for(id); }); };
        for (int i = 0; i < 3000 && !listed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return listed();
    }

    // Waits until every start above has ended.
    void finish_starts()
    {
        on_loop([&]() -> asio::awaitable<void> {
            for (const auto& start : starts)
                co_await start->wait();
        });
    }

    void emit_from(const std::shared_ptr<ctl::ChatController>& s, json::object msg)
    {
        on_loop([&]() -> asio::awaitable<void> { co_await s->emit(msg); });
    }
};

// --- Records and settings --------------------------------------------------------------

TEST_F(HubTest, TheIdleCloseSettingIsZeroForAnythingButAPositiveFiniteNumber)
{
    struct Case {
        std::optional<std::string> value;
        double expected;
    };
    const Case cases[] = {
        {std::nullopt, 0.0}, {"0", 0.0}, {"", 0.0}, {"abc", 0.0}, {"-5", 0.0},
        {"nan", 0.0},  // no idle close
        {"inf", 0.0},  // no timer of an infinite duration
        {" 90 ", 90.0}, {"2.5", 2.5}, {"+3", 3.0}, {"1e2", 100.0}, {"1_000", 1000.0}, {"4s", 0.0},
    };
    for (const auto& c : cases) {
        ScopedEnv env("PLIMO_TUNNEL_IDLE_CLOSE_SECONDS", c.value);
        ScopedEnv old_name("VYN_TUNNEL_IDLE_CLOSE_SECONDS", "30");  // never read
        EXPECT_EQ(ctl::tunnel_idle_close_seconds(), c.expected) << c.value.value_or("<unset>");
        EXPECT_EQ(ctl::WorkspaceHub::create(options())->idle_close_ttl(), c.expected);
    }
}

TEST_F(HubTest, ANewHubNormalisesItsRouterAndHoldsNothing)
{
    const std::string fallback(quorv_ai_agent_vyn::DEFAULT_MCP_ROUTER_URL);
    struct Case {
        std::string given, expected;
    };
    const Case cases[] = {{"", fallback}, {"  //  ", fallback}, {" http://r.test:8/api// ", "http://r.test:8/api"}};
    for (const auto& c : cases) {
        auto h = ctl::WorkspaceHub::create(options(c.given));
        EXPECT_EQ(h->default_router_url(), c.expected);
        EXPECT_EQ(h->router_url(), c.expected);
    }
    EXPECT_TRUE(hub->sessions().empty());
    EXPECT_TRUE(hub->clients().empty());
    EXPECT_TRUE(hub->pool_entries().empty());
    EXPECT_EQ(hub->focused_id(), "");
    EXPECT_EQ(hub->ui_generation(), 0);
    EXPECT_FALSE(hub->error());
    EXPECT_FALSE(hub->started());
    EXPECT_FALSE(hub->shared());
    EXPECT_TRUE(hub->oidc());
    EXPECT_THROW((void)ctl::WorkspaceHub::create(ctl::HubOptions{.pool = &pool}), std::invalid_argument);

    // normalize_router_url falls back on the hub's own address.
    auto h = ctl::WorkspaceHub::create(options("http://own.test"));
    EXPECT_EQ(h->normalize_router_url(" / "), "http://own.test");
    EXPECT_EQ(h->normalize_router_url(" http://b.test/x/// "), "http://b.test/x");
}

TEST_F(HubTest, ATabRecordGetsAFreshIdOrKeepsTheGivenOneExactly)
{
    ctl::UiClient a(recorder(std::make_shared<Inbox>()));
    ctl::UiClient b(recorder(std::make_shared<Inbox>()));
    EXPECT_EQ(a.client_id.size(), 36U);
    EXPECT_EQ(a.client_id[14], '4');
    EXPECT_NE(a.client_id, b.client_id);
    EXPECT_EQ(a.viewing_id, "");
    EXPECT_EQ(a.ui_generation, 0);
    EXPECT_FALSE(a.authenticated);
    EXPECT_EQ(a.tunnel_key, "");
    EXPECT_EQ(a.router_url, "");
    EXPECT_EQ(ctl::UiClient(nullptr, "", 0, " c1 ").client_id, " c1 ");
}

// --- Lookups and readiness ---------------------------------------------------------------

TEST_F(HubTest, LookupsFallBackOnTheOldestSessionAndFindTasksInOrder)
{
    EXPECT_FALSE(hub->focused_session());
    EXPECT_FALSE(hub->session_for(""));
    EXPECT_FALSE(hub->state());
    EXPECT_FALSE(hub->ready());
    on_loop([&] { return hub->ensure_started(); });
    EXPECT_TRUE(hub->ready());  // no sessions: the start decides

    ctl::testing::BusyPool busy(pool);
    auto a = session("A");
    auto b = session("B");
    hub->set_focused_id("gone");
    EXPECT_EQ(hub->focused_session(), a);
    EXPECT_EQ(hub->session_for("  "), a);
    EXPECT_EQ(hub->session_for(" B "), b);
    EXPECT_FALSE(hub->session_for("C"));
    EXPECT_FALSE(hub->ready());  // the focused session has no state yet

    busy.release();
    finish_starts();
    on_loop([&]() -> asio::awaitable<void> {
        co_await a->ensure_started();
        co_await b->ensure_started();
    });
    hub->set_focused_id("B");
    EXPECT_EQ(hub->state(), b->state());
    EXPECT_TRUE(hub->ready());
    hub->set_error("start failed");
    EXPECT_FALSE(hub->ready());
    hub->set_error(std::nullopt);

    const std::string bound_b = b->state()->task_id;
    EXPECT_EQ(hub->session_for_task(" " + bound_b + " "), b);
    EXPECT_EQ(hub->workspace_id_for_task(bound_b), "B");
    // What a tunnel's tool call learns of its task's workspace.
    const auto lookup = hub->session_workspace_lookup();
    EXPECT_EQ(on_loop([&] { return lookup(bound_b); }), "B");
    EXPECT_EQ(on_loop([&] { return lookup("t-unknown"); }), "");
    EXPECT_EQ(hub->session_for_task(a->state()->task_id), a);
    EXPECT_FALSE(hub->session_for_task("t-unknown"));
    EXPECT_FALSE(hub->session_for_task(""));
    EXPECT_EQ(hub->workspace_id_for_task("t-unknown"), "");
}

TEST_F(HubTest, AWorkspaceFolderComesFromItsEnabledRowAlone)
{
    fs::create_directories(tmp.path() / "real");
    fs::create_symlink(tmp.path() / "real", tmp.path() / "link");
    ctl::RegistryDocument doc;
    doc.workspaces = {
        ctl::WorkspaceRow{.id = "on", .path = (tmp.path() / "link").string()},
        ctl::WorkspaceRow{.id = "off", .path = (tmp.path() / "real").string(), .enabled = false},
        ctl::WorkspaceRow{.id = "gone", .path = (tmp.path() / "missing" / ".." / "missing").string()},
        ctl::WorkspaceRow{.id = "nopath", .path = ""},
    };
    ctl::save_registry(doc);
    const auto real = fs::canonical(tmp.path() / "real");
    EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace(" on "), real);
    EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace("gone"), fs::canonical(tmp.path()) / "missing");
    EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace("off"), std::nullopt);
    EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace("nopath"), std::nullopt);
    EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace("none"), std::nullopt);
    // Read from another thread while the loop changes the focus.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(ctl::WorkspaceHub::path_for_workspace("on"), real);
            (void)hub->focused_id();
        }
    });
    for (int i = 0; i < 200; ++i)
        loop.post([this, i] { hub->set_focused_id("w" + std::to_string(i)); });
    reader.join();
    // The posted changes have all run before the fixture lets the hub go.
    on_loop([] {});
}

// --- Tab registry ----------------------------------------------------------------------------

TEST_F(HubTest, TheSameClientIdWithANewEmitterKeepsOneRecordAndOnlyTheNewEmitterReceives)
{
    auto first = std::make_shared<Inbox>();
    auto second = std::make_shared<Inbox>();
    auto a = on_loop([&] { return hub->register_client(recorder(first), "", " tab-1 "); });
    auto b = on_loop([&] { return hub->register_client(recorder(second), "", "tab-1"); });
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->client_id, "tab-1");
    EXPECT_EQ(hub->clients().size(), 1U);
    EXPECT_TRUE(on_loop([&] { return hub->emit_to_client_id(" tab-1 ", json::object{{"type", "x"}}); }));
    EXPECT_TRUE(first->messages.empty());
    EXPECT_EQ(second->messages.size(), 1U);
    EXPECT_FALSE(on_loop([&] { return hub->emit_to_client_id("", json::object{{"type", "x"}}); }));
    EXPECT_FALSE(on_loop([&] { return hub->emit_to_client_id("nobody", json::object{{"type", "x"}}); }));

    // The same emitter again, with or without an unknown id, is the same tab.
    auto emit = recorder(first);
    auto c = on_loop([&] { return hub->register_client(emit, "", "   "); });
    auto d = on_loop([&] { return hub->register_client(emit, "", "other"); });
    EXPECT_EQ(c, d);
    EXPECT_EQ(c->client_id.size(), 36U);
    EXPECT_FALSE(hub->client_by_id("other"));
    EXPECT_EQ(hub->clients().size(), 2U);
}

TEST_F(HubTest, ViewsFollowTheFocusOnlyWhileATabHasNoneOfItsOwn)
{
    auto [free_tab, free_inbox] = tab("");
    hub->set_focused_id("W");
    auto [pinned, pinned_inbox] = tab("");
    EXPECT_EQ(free_tab->viewing_id, "");
    EXPECT_EQ(pinned->viewing_id, "W");
    hub->set_focused_id("V");
    EXPECT_EQ(hub->effective_viewing(*free_tab), "V");
    EXPECT_EQ(hub->effective_viewing(*pinned), "W");

    // A given view overrides the one of a record found again; none keeps it.
    auto again = on_loop([&, c = pinned] { return hub->register_client(c->emit, " X ", c->client_id); });
    EXPECT_EQ(again->viewing_id, "X");
    hub->set_focused_id("");
    on_loop([&, c = pinned] { return hub->register_client(c->emit, "", c->client_id); });
    EXPECT_EQ(pinned->viewing_id, "X");

    auto [stranger, stranger_inbox] = tab("X", /*authenticated=*/false);
    EXPECT_EQ(hub->clients_viewing(" X "), std::vector<ctl::UiClientPtr>{pinned});
    EXPECT_EQ(hub->clients_viewing(""), std::vector<ctl::UiClientPtr>{free_tab});
}

TEST_F(HubTest, RebindingAdoptsOnlyAFreeIdAndRemovalKeepsTheOthersInOrder)
{
    auto [a, ai] = tab("", true, "a");
    auto [b, bi] = tab("", true, "b");
    auto [c, ci] = tab("", true, "c");
    struct Case {
        std::string wanted, a_id_after;
    };
    const Case cases[] = {{"b", "a"}, {"", "a"}, {"a", "a"}, {" x ", "x"}};
    for (const auto& k : cases) {
        on_loop([&] { hub->rebind_client_id(a, k.wanted); });
        EXPECT_EQ(a->client_id, k.a_id_after) << k.wanted;
        EXPECT_EQ(hub->client_by_id(k.a_id_after), a);
        EXPECT_EQ(hub->client_by_id("b"), b);
    }
    EXPECT_FALSE(hub->client_by_id("a"));

    on_loop([&] { hub->remove_emitter(b->emit); });
    EXPECT_EQ(hub->clients(), (std::vector<ctl::UiClientPtr>{a, c}));
    EXPECT_FALSE(hub->client_by_id("b"));
    on_loop([&] { hub->remove_emitter(recorder(ai)); });  // nobody's emitter
    EXPECT_EQ(hub->clients().size(), 2U);
}

// --- Tagging and routing -------------------------------------------------------------------------

TEST_F(HubTest, ASessionsMessagesReachItsViewersTaggedAndOthersOnlyTheBusySummary)
{
    ctl::testing::BusyPool busy(pool);  // W's start waits: its task is none
    auto w = session("W");
    auto [viewer, vi] = tab("W");
    auto [other, oi] = tab("V");
    auto [guest, gi] = tab("W", /*authenticated=*/false);
    viewer->ui_generation = 3;
    other->ui_generation = 7;
    hub->set_ui_generation(5);

    struct Case {
        const char* msg;
        std::vector<std::string> viewer_gets, other_gets;
    };
    const Case cases[] = {
        {R"({"type": "status", "busy": true, "task_id": "t1"})", {"status"}, {"workspace_status"}},
        {R"({"type": "ready", "busy": false})", {"ready"}, {"workspace_status"}},
        {R"({"type": "ready_patch", "models": []})", {"ready_patch"}, {}},
        {R"({"type": "status", "busy": null})", {"status"}, {}},
        {R"({"type": "delta", "busy": true})", {"delta"}, {}},
        {R"({"busy": true})", {""}, {}},
    };
    for (const auto& c : cases) {
        vi->messages.clear();
        oi->messages.clear();
        json::object msg = common::loads(c.msg).as_object();
        msg["workspace_id"] = "X";
        msg["ui_generation"] = 99;
        const json::object before = msg;
        emit_from(w, msg);
        std::vector<std::string> got;
        for (const auto& m : vi->messages) {
            got.emplace_back(m.contains("type") ? m.at("type").as_string().c_str() : "");
            EXPECT_EQ(m.at("workspace_id"), "W");
            EXPECT_EQ(m.at("ui_generation"), 5);
        }
        EXPECT_EQ(got, c.viewer_gets) << c.msg;
        EXPECT_EQ(types_of(oi->messages), c.other_gets) << c.msg;
        EXPECT_TRUE(gi->messages.empty());
        EXPECT_EQ(msg, before);  // the caller's object is unchanged
    }

    emit_from(w, json::object{{"type", "status"}, {"busy", true}, {"task_id", "t1"}});
    EXPECT_EQ(oi->messages.back(), (json::object{{"type", "workspace_status"}, {"busy", true}, {"task_id", "t1"},
                                                 {"workspace_id", "W"}, {"ui_generation", 7}}));
    // An empty task id falls back on the session's task: none before a start.
    emit_from(w, json::object{{"type", "status"}, {"busy", 1}, {"task_id", ""}});
    EXPECT_EQ(oi->messages.back().at("task_id"), "");
    EXPECT_EQ(oi->messages.back().at("busy"), true);
}

TEST_F(HubTest, NoViewerMeansEveryAuthenticatedTabGetsTheSummaryAndFailuresSkipOneTab)
{
    common::testing::LogCapture logs(64, spdlog::level::debug);
    ctl::testing::BusyPool busy(pool);  // W's start waits
    auto w = session("W");
    auto [broken, bi] = tab("W");
    auto [second, si] = tab("W");
    auto [third, ti] = tab("W");
    bi->fail_with = "boom";
    emit_from(w, json::object{{"type", "bubble"}});
    EXPECT_EQ(types_of(si->messages), std::vector<std::string>{"bubble"});
    EXPECT_EQ(types_of(ti->messages), std::vector<std::string>{"bubble"});
    EXPECT_NE(logs.text().find("viewer emit failed: boom"), std::string::npos);

    // A tab registered later reattaches: each session holds one routing emitter.
    auto [elsewhere, ei] = tab("V");
    auto [elsewhere2, e2] = tab("V");
    emit_from(w, json::object{{"type", "status"}, {"busy", true}});
    EXPECT_EQ(types_of(si->messages), (std::vector<std::string>{"bubble", "status"}));
    EXPECT_EQ(types_of(ei->messages), std::vector<std::string>{"workspace_status"});
    EXPECT_EQ(types_of(e2->messages), std::vector<std::string>{"workspace_status"});
}

TEST_F(HubTest, DeliveriesStampTheLargerGenerationAndKeepOrReplaceTheWorkspaceAsDocumented)
{
    auto [low, li] = tab("A");
    auto [high, hi] = tab("B");
    auto [guest, gi] = tab("A", /*authenticated=*/false);
    low->ui_generation = 3;
    high->ui_generation = 7;
    hub->set_ui_generation(5);
    const json::object msg{{"type", "m"}, {"workspace_id", "X"}, {"ui_generation", 99}};
    const auto last = [](const Inbox& i) { return i.messages.back(); };

    on_loop([&] { return hub->broadcast(msg); });
    EXPECT_EQ(last(*li), (json::object{{"type", "m"}, {"workspace_id", "X"}, {"ui_generation", 5}}));
    EXPECT_EQ(last(*hi), (json::object{{"type", "m"}, {"workspace_id", "X"}, {"ui_generation", 7}}));
    EXPECT_TRUE(gi->messages.empty());

    on_loop([&] { return hub->emit(msg); });  // no focus: X stays
    EXPECT_EQ(last(*li).at("workspace_id"), "X");
    hub->set_focused_id("F");
    on_loop([&] { return hub->emit(msg); });
    EXPECT_EQ(last(*hi).at("workspace_id"), "F");

    on_loop([&] { return hub->emit_to_client(guest, msg); });  // addressed: delivered all the same
    EXPECT_EQ(last(*gi), (json::object{{"type", "m"}, {"workspace_id", "A"}, {"ui_generation", 5}}));

    on_loop([&] { return hub->emit_to_workspace_viewers(" B ", msg); });
    EXPECT_EQ(last(*hi), (json::object{{"type", "m"}, {"workspace_id", "B"}, {"ui_generation", 7}}));
    EXPECT_EQ(li->messages.size(), 3U);

    EXPECT_EQ(hub->tag(msg, "   ").at("workspace_id"), "X");  // blanks: no focus fallback
    EXPECT_EQ(hub->tag(msg, {}, 0).at("ui_generation"), 0);
    EXPECT_EQ(low->ui_generation, 3);
    EXPECT_EQ(hub->ui_generation(), 5);
}

TEST_F(HubTest, ThreadSafeEmitsArriveCompleteInPerThreadOrderAndAreDroppedOnceTheLoopStopped)
{
    constexpr int threads = 8;
    constexpr int per_thread = 10000;
    auto inbox = std::make_shared<Inbox>();
    std::promise<void> all_in;
    auto emit = std::make_shared<const ctl::EmitFn>([inbox, &all_in](const json::object& msg) {
        if (msg.at("type") == "end") all_in.set_value();
        return ctl::testing::deliver_to(inbox, msg);
    });
    auto client = on_loop([&] { return hub->register_client(emit, "T"); });
    client->authenticated = true;

    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
                hub->emit_to_workspace_viewers_threadsafe("T", json::object{{"type", "n"}, {"t", t}, {"i", i}},
                                                          loop.executor());
        });
    for (auto& s : senders) s.join();
    hub->emit_to_workspace_viewers_threadsafe("T", json::object{{"type", "end"}}, loop.executor());
    ASSERT_EQ(all_in.get_future().wait_for(std::chrono::minutes(2)), std::future_status::ready);

    auto received = on_loop([&] { return inbox->messages; });
    ASSERT_EQ(received.size(), static_cast<std::size_t>(threads * per_thread + 1));
    std::vector<std::int64_t> next(threads, 0);
    for (std::size_t k = 0; k + 1 < received.size(); ++k) {
        const auto t = received[k].at("t").as_int64();
        ASSERT_EQ(received[k].at("i").as_int64(), next[t]++);
        ASSERT_EQ(received[k].at("workspace_id"), "T");
    }

    loop.stop();
    loop.join();
    std::thread late([&] {
        for (int i = 0; i < 100; ++i)
            hub->emit_to_workspace_viewers_threadsafe("T", json::object{{"type", "late"}}, loop.executor());
    });
    late.join();
    EXPECT_EQ(inbox->messages.size(), received.size());
}

// --- The process-wide hub ------------------------------------------------------------------------

TEST_F(HubTest, TheProcessHubIsReplacedOnlyForANewAddressWhileItHoldsNoTunnel)
{
    EXPECT_FALSE(ctl::current_hub());
    auto first = ctl::get_hub("", options());
    EXPECT_EQ(first->default_router_url(), quorv_ai_agent_vyn::DEFAULT_MCP_ROUTER_URL);
    EXPECT_EQ(ctl::get_hub("", options()), first);
    EXPECT_EQ(ctl::current_hub(), first);

    auto second = ctl::get_hub(" http://r2.test/ ", options());
    EXPECT_NE(second, first);
    EXPECT_EQ(second->default_router_url(), "http://r2.test");
    EXPECT_EQ(ctl::get_hub("http://r2.test//", options()), second);  // same address
    EXPECT_EQ(ctl::get_hub("", options()), second);

    ctl::testing::RouterStandIn router;
    ASSERT_FALSE(pooled_tunnel(*second, "token-1", router.url()).empty());
    EXPECT_EQ(ctl::get_hub("http://r3.test", options()), second);  // it holds a tunnel
    EXPECT_EQ(first->default_router_url(), quorv_ai_agent_vyn::DEFAULT_MCP_ROUTER_URL);  // the replaced hub stays usable
    on_loop([&] { return second->reset_for_retry(); });
}

TEST_F(HubTest, TheProcessHubOfAnEarlierLoopOrPoolIsReplacedEvenWithATunnel)
{
    // A second application in one process (each test builds its own) must
    // not get a hub whose loop and pool went with the first.
    auto first = ctl::get_hub("", options());
    ctl::testing::RouterStandIn router;
    ASSERT_FALSE(pooled_tunnel(*first, "token-1", router.url()).empty());
    EXPECT_EQ(ctl::get_hub("", options()), first);

    common::WorkerPool other_pool{1};
    auto second = ctl::get_hub("", ctl::HubOptions{.executor = loop.executor(), .pool = &other_pool});
    EXPECT_NE(second, first);
    EXPECT_EQ(&second->workers(), &other_pool);

    common::EventLoop other_loop;
    auto third = ctl::get_hub("", ctl::HubOptions{.executor = other_loop.executor(), .pool = &other_pool});
    EXPECT_NE(third, second);
    EXPECT_TRUE(third->runs_on(ctl::HubOptions{.executor = other_loop.executor(), .pool = &other_pool}));
    EXPECT_EQ(ctl::current_hub(), third);
    ctl::reset_hub_for_test();
    on_loop([&] { return first->reset_for_retry(); });
}

} // namespace
