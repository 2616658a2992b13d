#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/on_loop.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/control/testing/hub_harness.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/testing/session_options.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"

namespace {

namespace ctl = quorv_ai_agent_vyn::control;
namespace common = quorv_ai_agent_vyn::common;
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using UiInbox = ctl::testing::TabInbox;
using ctl::testing::recorder;
using ctl::testing::types_of;

// Awaits an acknowledgement and keeps its answer, or "cancelled".
asio::awaitable<void> await_answer(ctl::WorkspaceHub::UiPending future, std::shared_ptr<json::value> out)
{
    try {
        *out = co_await future->wait();
    } catch (const std::exception& e) {
        *out = common::is_cancellation(e) ? json::value("cancelled") : json::value(e.what());
    }
}

struct HubUiTest : ctl::testing::HubHarness {
    common::ScaledClock& clock = lasting_clock(100.0);

    void SetUp() override { start_hub(hub_options("http://127.0.0.1:9", &clock)); }
    void TearDown() override
    {
        stop_sessions();
        cancel_hub_tasks();
        ctl::reset_registry();
    }

    // A started local session of workspace `id`, built by the hub (on
    // `shared` when given).
    std::shared_ptr<ctl::ChatController> live_session(const std::string& id,
                                                      std::shared_ptr<ctl::SharedTunnel> shared = nullptr)
    {
        fs::create_directories(tmp.path() / id);
        session_builds->adjust = [this, shared = std::move(shared)](ctl::ChatControllerOptions& o) {
            o.router_url = ctl::testing::NO_ROUTER;
            o.clock = &clock;
            o.shared = shared;
        };
        return on_loop([&] { return hub->ensure_session(id, tmp.path() / id); });
    }

    void refresh(const ctl::UiClientPtr& client, std::string mode = "full")
    {
        on_loop([&] { return hub->refresh_client_ui(client, mode); });
    }
};

// --- Acknowledgements ----------------------------------------------------------------------

TEST_F(HubUiTest, OnlyTheAskedTabsAnswerCompletesARequestAndOnlyOnce)
{
    const json::value answer = json::object{{"ok", true}, {"decision", "approve"}, {"client_id", "tab-a"}};
    auto got = std::make_shared<json::value>();
    on_loop([&]() -> asio::awaitable<void> {
        auto future = hub->create_ui_pending("r1", " tab-a ");
        auto ex = co_await asio::this_coro::executor;
        auto waiter = common::BackgroundTask::start(ex, await_answer(future, got), "waiter");
        // Another tab, no tab, an unknown request: nothing completes.
        EXPECT_FALSE(hub->resolve_ui_pending("r1", "tab-b", answer));
        EXPECT_FALSE(hub->resolve_ui_pending("r1", "", answer));
        EXPECT_FALSE(hub->resolve_ui_pending("r2", "tab-a", answer));
        EXPECT_FALSE(future->done());
        EXPECT_TRUE(hub->resolve_ui_pending("r1", " tab-a ", answer));
        EXPECT_FALSE(hub->resolve_ui_pending("r1", "tab-a", json::value("again")));
        EXPECT_FALSE(hub->fail_ui_pending("r1", "late"));
        co_await waiter->wait();
    });
    EXPECT_EQ(*got, answer);

    // A request without an owner takes no answer; a payload that is not an
    // object still completes an owned one.
    on_loop([&]() -> asio::awaitable<void> {
        auto orphan = hub->create_ui_pending("r3", "   ");
        EXPECT_FALSE(hub->resolve_ui_pending("r3", "tab-a", answer));
        EXPECT_FALSE(hub->resolve_ui_pending("r3", "", answer));
        EXPECT_FALSE(orphan->done());
        EXPECT_EQ(hub->fail_ui_pending_for_client("tab-a"), 0U);
        auto odd = hub->create_ui_pending("r4", "tab-a");
        EXPECT_TRUE(hub->resolve_ui_pending("r4", "tab-a", json::value(42)));
        auto value = co_await odd->wait();
        EXPECT_EQ(value, json::value(42));
        hub->pop_ui_pending("r3");
        EXPECT_TRUE(orphan->cancelled());
    });
}

TEST_F(HubUiTest, ADepartedTabsRequestsFailAndTheOthersStayOpen)
{
    auto a1 = std::make_shared<json::value>();
    auto a2 = std::make_shared<json::value>();
    auto b1 = std::make_shared<json::value>();
    on_loop([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto f1 = hub->create_ui_pending("a1", "tab-a");
        auto f2 = hub->create_ui_pending("a2", "tab-a");
        auto f3 = hub->create_ui_pending("b1", "tab-b");
        auto w1 = common::BackgroundTask::start(ex, await_answer(f1, a1), "a1");
        auto w2 = common::BackgroundTask::start(ex, await_answer(f2, a2), "a2");
        auto w3 = common::BackgroundTask::start(ex, await_answer(f3, b1), "b1");
        EXPECT_EQ(hub->fail_ui_pending_for_client(""), 0U);
        EXPECT_EQ(hub->fail_ui_pending_for_client("   "), 0U);
        EXPECT_EQ(hub->fail_ui_pending_for_client(" tab-a "), 2U);
        EXPECT_EQ(hub->fail_ui_pending_for_client("tab-a"), 0U);
        co_await w1->wait();
        co_await w2->wait();
        EXPECT_FALSE(f3->done());
        EXPECT_TRUE(hub->resolve_ui_pending("b1", "tab-b", json::object{{"ok", true}}));
        co_await w3->wait();
    });
    const json::value closed = json::object{{"ok", false}, {"error", "sender tab closed"}};
    EXPECT_EQ(*a1, closed);
    EXPECT_EQ(*a2, closed);
    EXPECT_EQ(*b1, (json::object{{"ok", true}}));
}

TEST_F(HubUiTest, AWaitThatTimesOutLeavesTheRequestOpenUntilItIsPopped)
{
    on_loop([&]() -> asio::awaitable<void> {
        auto future = hub->create_ui_pending("r1", "tab-a");
        bool timed_out = false;
        try {
            (void)co_await common::with_timeout(future->wait(), 5ms, "ui answer");
        } catch (const common::TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        EXPECT_FALSE(future->done());
        hub->pop_ui_pending("r1");
        EXPECT_TRUE(future->cancelled());
        EXPECT_FALSE(hub->resolve_ui_pending("r1", "tab-a", json::object{}));
        EXPECT_FALSE(hub->fail_ui_pending("r1", "x"));

        // A request the tab made before it took another id belongs to the
        // former id.
        auto emit = recorder(std::make_shared<UiInbox>());
        auto client = hub->register_client(emit, "", "old-id");
        auto earlier = hub->create_ui_pending("r2", "old-id");
        hub->rebind_client_id(client, "new-id");
        EXPECT_EQ(hub->fail_ui_pending_for_client("new-id"), 0U);
        EXPECT_EQ(hub->fail_ui_pending_for_client("old-id"), 1U);
        // Its holder settled it first: popping only forgets it.
        auto held = hub->create_ui_pending("r5", "tab-a");
        held->cancel();
        EXPECT_FALSE(hub->resolve_ui_pending("r5", "tab-a", json::object{}));
        hub->pop_ui_pending("r5");
        co_await earlier->wait();
    });
    // Off the loop nothing is opened.
    EXPECT_THROW((void)hub->create_ui_pending("r9", "tab-a"), std::logic_error);
}

// --- Refresh ---------------------------------------------------------------------------------

TEST_F(HubUiTest, ATabWithoutASessionGetsExactlyTheFourPlaceholders)
{
    live_session("A");
    struct Case {
        const char* name;
        std::string viewing;
    };
    for (const auto& c : {Case{"no view, no focus", ""}, Case{"a view without a session", "Z"}}) {
        SCOPED_TRACE(c.name);
        auto [client, inbox] = tab(c.viewing, true);
        refresh(client);
        const auto got = received(inbox);
        ASSERT_EQ(types_of(got), (std::vector<std::string>{"ready", "history", "chats", "queue_updated"}));
        EXPECT_EQ(got[0].at("needs_workspace"), true);
        EXPECT_EQ(got[0].at("ok"), true);
        EXPECT_EQ(got[1].at("items").as_array().size(), 0U);
        EXPECT_EQ(got[1].at("has_more"), false);
        EXPECT_EQ(got[2].at("active_task_id"), "");
        EXPECT_EQ(got[3].at("max"), 5);
    }
    EXPECT_FALSE(hub->models_task());
}

TEST_F(HubUiTest, AFullRefreshPaintsTheTabAndStartsTheModelFetchWithoutWaiting)
{
    auto s = live_session("A");
    auto [client, inbox] = tab("A", false);
    refresh(client);
    const auto got = received(inbox);
    ASSERT_EQ(types_of(got), (std::vector<std::string>{"ready", "history", "queue_updated", "fs_changed"}));
    EXPECT_EQ(got[0].at("needs_workspace"), false);
    EXPECT_EQ(got[0].at("models"), json::array());
    EXPECT_EQ(got[0].at("task_id"), json::value(s->state()->task_id));
    EXPECT_EQ(got[1].at("task_id"), json::value(s->state()->task_id));
    EXPECT_EQ(got[3].at("paths"), json::array());
    for (const auto& m : got) EXPECT_EQ(m.at("workspace_id"), "A");
    EXPECT_TRUE(on_loop([&] { return common::is_running(hub->models_task()); }));
    // A local session lists no models: the cache holds an empty list and no
    // tab is patched.
    for (int i = 0; i < 500 && !on_loop([&] { return hub->models_cache().has_value(); }); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(on_loop([&] { return hub->models_cache(); }), std::vector<std::string>{});
    EXPECT_EQ(received(inbox).size(), got.size());
}

TEST_F(HubUiTest, AViewChangedDuringTheHistoryLoadStartsOverOnceThenGivesUp)
{
    live_session("A");
    auto b = live_session("B");
    struct Case {
        const char* name;
        bool switch_every_time;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"once", false, {"ready", "ready", "history", "queue_updated", "fs_changed"}},
        {"twice", true, {"ready", "ready", "error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, inbox] = tab("A", false);
        // The tab switches view as its ready snapshot arrives, while the
        // history still has to load. The tab is held weakly: its emitter
        // holds this inbox.
        inbox->on_message = [weak = std::weak_ptr(client), every = c.switch_every_time, switched = false](
                                const json::object& m) mutable {
            if (m.at("type") != "ready" || (switched && !every)) return;
            switched = true;
            if (auto client = weak.lock()) client->viewing_id = client->viewing_id == "A" ? "B" : "A";
        };
        refresh(client);
        const auto got = received(inbox);
        ASSERT_EQ(types_of(got), c.expected);
        EXPECT_EQ(got[0].at("workspace_id"), "A");
        EXPECT_EQ(got[1].at("workspace_id"), "B");
        if (c.switch_every_time) {
            EXPECT_EQ(got[2].at("message"), "ui snapshot failed; retrying");
            EXPECT_EQ(got[2].at("recoverable"), true);
        } else {
            EXPECT_EQ(got[2].at("task_id"), json::value(b->state()->task_id));
        }
        on_loop([&, emit = client->emit] { hub->remove_emitter(emit); });
    }
}

TEST_F(HubUiTest, TwoRefreshesOfOneTabNeverInterleave)
{
    live_session("A");
    auto [client, inbox] = tab("A", false);
    inbox->delay = 2ms;  // every delivery gives the loop up
    on_loop([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = common::BackgroundTask::start(ex, hub->refresh_client_ui(client, "full"), "first");
        auto second = common::BackgroundTask::start(ex, hub->refresh_client_ui(client, "focus"), "second");
        co_await first->wait();
        co_await second->wait();
    });
    const std::vector<std::string> one{"ready", "history", "queue_updated", "fs_changed"};
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(types_of(received(inbox)), both);
}

TEST_F(HubUiTest, TheFocusedRefreshPinsTabsAndNeverLowersAGeneration)
{
    live_session("A");
    live_session("B");
    auto [follower, follower_inbox] = tab("", false);
    auto [ahead, ahead_inbox] = tab("A", false);
    auto [elsewhere, elsewhere_inbox] = tab("B", false);
    on_loop([&] {
        hub->set_focused_id("A");
        hub->set_ui_generation(3);
        ahead->ui_generation = 7;
    });
    on_loop([&] { return hub->refresh_focused_ui("focus"); });
    EXPECT_EQ(follower->viewing_id, "A");
    EXPECT_EQ(follower->ui_generation, 3);
    EXPECT_EQ(ahead->ui_generation, 7);
    EXPECT_EQ(types_of(received(follower_inbox)).size(), 4U);
    EXPECT_EQ(received(ahead_inbox).front().at("ui_generation"), 7);
    EXPECT_TRUE(received(elsewhere_inbox).empty());
    EXPECT_EQ(elsewhere->viewing_id, "B");
}

TEST_F(HubUiTest, TheBackgroundBootPaintsEverySignedInTabBeforeTheList)
{
    fs::create_directories(tmp.path() / "a");
    ctl::RegistryDocument doc;
    doc.workspaces = {ctl::WorkspaceRow{.id = "A", .path = (tmp.path() / "a").string()}};
    ctl::save_registry(doc);
    auto [signed_in, inbox] = tab("", true);
    auto [anonymous, anonymous_inbox] = tab("", false);
    on_loop([&] { hub->ensure_bootstrap_task(); });
    for (int i = 0; i < 600 && on_loop([&] { return common::is_running(hub->bootstrap_task()); }); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(on_loop([&] { return common::is_running(hub->bootstrap_task()); }));
    const auto got = received(inbox);
    const auto types = types_of(got);
    const auto ready = std::find(types.begin(), types.end(), "ready");
    const auto list = std::find(types.begin(), types.end(), "workspaces");
    ASSERT_NE(ready, types.end());
    EXPECT_LT(ready, list);
    EXPECT_EQ(got.at(ready - types.begin()).at("workspace_id"), "A");
    EXPECT_EQ(got.at(ready - types.begin()).at("needs_workspace"), false);
    EXPECT_TRUE(received(anonymous_inbox).empty());  // never signed in: neither painted nor listed
}

// --- Model list warm-up against the stand-in router -----------------------------------------

struct HubModelsIntegration : HubUiTest {
    std::optional<ctl::testing::RouterStandIn> router;
    std::shared_ptr<ctl::SharedTunnel> shared;

    void SetUp() override
    {
        HubUiTest::SetUp();
        router.emplace();
        ctl::SharedTunnelOptions o;
        o.router_url = router->url();
        o.bearer_token = "token-1";
        o.registry_dir = tmp.path() / "tunnel";
        shared = on_loop([&] { return ctl::open_shared_tunnel(loop.executor(), pool, o); });
    }
    void TearDown() override
    {
        HubUiTest::TearDown();
        on_loop([this]() -> asio::awaitable<void> {
            if (shared) co_await shared->close();
            shared.reset();
        });
        router.reset();
    }

    std::vector<json::object> patches(const std::shared_ptr<UiInbox>& inbox)
    {
        std::vector<json::object> out;
        for (const auto& m : received(inbox))
            if (m.at("type") == "ready_patch" && m.contains("models")) out.push_back(m);
        return out;
    }
    template <class P>
    bool eventually(P pred)
    {
        for (int i = 0; i < 1500; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST_F(HubModelsIntegration, AChangedListPatchesEverySignedInTabOnceAndAnUnchangedOneNever)
{
    live_session("A", shared);
    on_loop([&] { hub->set_focused_id("A"); });
    auto [first, first_inbox] = tab("A", true);
    auto [second, second_inbox] = tab("A", true);
    auto [anonymous, anonymous_inbox] = tab("A", false);
    refresh(first);
    EXPECT_EQ(received(first_inbox).front().at("models"), json::array());

    ASSERT_TRUE(eventually([&] { return patches(second_inbox).size() == 1; }));
    const json::array listed{"model-small", "model-large"};
    EXPECT_EQ(patches(first_inbox).at(0).at("models"), listed);
    EXPECT_EQ(patches(second_inbox).at(0).at("models"), listed);
    EXPECT_EQ(patches(second_inbox).at(0).at("workspace_id"), "A");
    // The same list fetched again several times: no further patch.
    const std::size_t pauses = clock.sleeps().size();
    ASSERT_TRUE(eventually([&] { return clock.sleeps().size() >= pauses + 3; }));
    EXPECT_EQ(patches(first_inbox).size(), 1U);
    EXPECT_TRUE(patches(anonymous_inbox).empty());
    // The next refresh copies the cache and starts no second fetch.
    refresh(second);
    json::value last_ready;
    for (const auto& m : received(second_inbox))
        if (m.at("type") == "ready") last_ready = m.at("models");
    EXPECT_EQ(last_ready, listed);

    router->fixture("models", json::object{{"models", json::array{"model-new", "model-small"}},
                                           {"default_model_id", "model-small"}});
    ASSERT_TRUE(eventually([&] { return patches(first_inbox).size() == 2; }));
    EXPECT_EQ(patches(first_inbox).at(1).at("models"), (json::array{"model-small", "model-new"}));
    EXPECT_EQ(patches(second_inbox).size(), 2U);
}

} // namespace
