// The hub's signed-in road against the stand-in router and identity
// provider over real loopback sockets: the background tunnel open, the
// sign-in swaps, the idle close and the user information. Protocol time
// runs on a nearly frozen clock that the tests move past the limits.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/process_helpers.hpp"
#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/control/hub/signin_test_fixture.hpp"
#include "quorv_ai_agent_vyn/control/testing/router_stand_in.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace.hpp"
#include "quorv_ai_agent_vyn/control/workspaces/workspace_registry.hpp"
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

namespace {

using namespace hub_signin_test;

constexpr const char* USER_INFO = "/api/v1/user/info";
constexpr const char* TIMED_OUT = "backend unreachable — connect timed out";

// --- Against the stand-in router and identity provider ----------------------------------------

struct HubSignInIntegration : HubFixture {
    ctl::testing::RouterStandIn router;
    std::vector<std::string> secrets;

    void SetUp() override
    {
        HubFixture::SetUp();
        ::setenv("PLIMO_IDENTITY_ISSUER", router.identity().c_str(), 1);
        router.control("/identity/timing", json::object{{"interval", 1}, {"expires_in", 600}, {"access_lifetime_s", 3600}});
        make_hub(router.url());
    }
    void TearDown() override
    {
        HubFixture::TearDown();
        ::unsetenv("PLIMO_IDENTITY_ISSUER");
    }

    // Signs the hub's provider in as `sub` through a device flow that the
    // stand-in approves at its first poll; returns the access token.
    std::string sign_in(const std::string& sub, const std::string& name = "Ada Lovelace")
    {
        router.control("/identity/user", json::object{{"sub", sub},
                                                      {"preferred_username", sub + "-login"},
                                                      {"email", sub + "@example.test"},
                                                      {"name", name}});
        const std::string before = token();
        auto flow = on_loop([&] { return hub->oidc()->start_login(); });
        secrets.push_back(flow.device_code);
        const bool signed_in = eventually([&] {
            if (clock.sleeping() > 0) clock.advance(1s);
            const std::string now = token();
            return !now.empty() && now != before;
        });
        EXPECT_TRUE(signed_in);
        secrets.push_back(token());
        return token();
    }
    std::string token() { return on_loop([&] { return hub->oidc_access_token(); }); }

    // Workspace W with a saved chat the router still has (its session binds
    // the task on the tunnel), the hub started and signed in as u-1; the token.
    std::string start_with_saved_chat()
    {
        fs::create_directories(tmp.path() / "w");
        router.put_task({{"task_id", "t-1"}, {"status", "TASK_STATUS_SUCCEEDED"}});
        ctl::save_session_state("t-1", tmp.path() / "w");
        ctl::sync_workspaces(
            json::array{json::object{{"id", "W"}, {"path", (tmp.path() / "w").string()}, {"enabled", true}}});
        const std::string bearer = sign_in("u-1");
        on_loop([&] { return hub->ensure_started(); });
        return bearer;
    }
    bool opens_ended() { return on_loop([&] { return hub->tunnel_tasks().empty(); }); }
    std::size_t router_hits(const std::string& path)
    {
        std::size_t n = 0;
        for (const auto& r : router.requests())
            if (r.path == path) ++n;
        return n;
    }
    // No secret of the sign-in in any log line or tab message.
    void expect_no_secret(const std::string& logs, const std::vector<Tab>& tabs)
    {
        for (const auto& secret : secrets) {
            if (secret.empty()) continue;
            EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret in the logs";
            for (const auto& t : tabs)
                for (const auto& m : messages(t)) EXPECT_EQ(common::dumps(m).find(secret), std::string::npos);
        }
    }
};

TEST_F(HubSignInIntegration, ATokenParksTheTabsThenTheirSharedTunnelAnswersEachWithProfileBillingAndOneList)
{
    common::testing::LogCapture logs(4096, spdlog::level::debug);
    const std::string bearer = sign_in("u-1");
    router.fixture("billing", json::object{{"ok", true}, {"plan", "team"}});
    // The tunnel opens no sooner than the test can look at the parked tabs,
    // however loaded the machine.
    router.control("/delays", json::object{{"path", "/ws/tunnel"}, {"delay_ms", 500}});
    on_loop([&] { return hub->ensure_started(); });
    const Tab a = tab("", "tab-a");
    const Tab b = tab("", "tab-b");
    ASSERT_EQ(authenticate(a, bearer), "");
    ASSERT_EQ(authenticate(b, bearer), "");
    ASSERT_EQ(authenticate(b, bearer), "");  // parked once
    const std::string key = ctl::WorkspaceHub::tunnel_key(router.url(), bearer);
    EXPECT_FALSE(on_loop([&] { return a.client->authenticated; }));
    EXPECT_EQ(on_loop([&] { return a.client->tunnel_key; }), key);

    ASSERT_TRUE(eventually([&] { return opens_ended(); }));
    for (const Tab& t : {a, b}) {
        const auto got = messages(t);
        ASSERT_GE(got.size(), 3U);
        // The open tunnel is news first, so that the tab's indicator need
        // not wait for its next health poll.
        EXPECT_EQ(got[0].at("type"), "tunnel");
        EXPECT_EQ(got[0].at("state"), "ready");
        EXPECT_EQ(messages(t, "tunnel").size(), 1U);
        EXPECT_EQ(got[1].at("type"), "auth_ok");
        EXPECT_EQ(got[1].at("client_id"), json::value(t.client->client_id));
        EXPECT_EQ(got[1].at("billing"), (json::object{{"ok", true}, {"plan", "team"}}));
        const auto& user = got[1].at("user").as_object();
        EXPECT_EQ(user.at("sub"), "u-1");
        EXPECT_EQ(user.at("email"), "u-1@example.test");
        EXPECT_EQ(user.at("preferred_username"), "u-1-login");
        EXPECT_EQ(user.at("display_name"), "Ada Lovelace");
        EXPECT_EQ(user.at("plan"), "pro");
        EXPECT_EQ(user.at("max_parallel"), 3);
        // Then its snapshot (the tab's refresh) and exactly one workspace list, last.
        EXPECT_EQ(got.back().at("type"), "workspaces");
        EXPECT_EQ(messages(t, "workspaces").size(), 1U);
        EXPECT_TRUE(on_loop([&] { return t.client->authenticated; }));
    }
    EXPECT_EQ(on_loop([&] { return hub->pool_entries().at(key).refcount; }), 2);
    EXPECT_EQ(on_loop([&] { return hub->active_tunnel_key(); }), key);
    EXPECT_TRUE(on_loop([&] { return hub->shared() != nullptr && hub->pending_auth().empty(); }));
    EXPECT_FALSE(on_loop([&] { return hub->error(); }));
    EXPECT_TRUE(on_loop([&] { return hub->wait_tunnel(45.0); }));
    EXPECT_EQ(router_hits(USER_INFO), 1U);  // the second tab's profile came from the cache

    // A lost connection, and the next one, are news to every tab at once.
    router.control("/tunnel/drop", json::object{});
    const auto states = [&](const Tab& t) {
        std::vector<std::string> out;
        for (const auto& m : messages(t, "tunnel")) out.emplace_back(m.at("state").as_string());
        return out;
    };
    // The back-off before the next attempt runs on the test's clock.
    ASSERT_TRUE(eventually([&] {
        if (clock.sleeping() > 0) clock.advance(1s);
        return states(a).size() == 3 && states(b).size() == 3;
    })) << states(a).size();
    for (const Tab& t : {a, b})
        EXPECT_EQ(states(t), (std::vector<std::string>{"ready", "reconnecting", "ready"}));
    expect_no_secret(logs.text(), {a, b});
}

// A tab that waited for the tunnel is painted once, after its auth_ok (the
// page waits for a history from then on), even when the workspaces' boot,
// which the open starts, ends while that auth_ok is still on its way.
TEST_F(HubSignInIntegration, AParkedTabIsPaintedOnceAfterItsAuthOkWhenTheBootEndsFirst)
{
    fs::create_directories(tmp.path() / "w");
    ctl::sync_workspaces(
        json::array{json::object{{"id", "W"}, {"path", (tmp.path() / "w").string()}, {"enabled", true}}});
    const std::string bearer = sign_in("u-1");
    // The profile that goes into the tab's auth_ok comes well after the
    // boot has ended, however loaded the machine.
    router.control("/delays", json::object{{"path", USER_INFO}, {"delay_ms", 1500}});
    const Tab a = tab("", "tab-a");
    ASSERT_EQ(authenticate(a, bearer), "");
    ASSERT_TRUE(eventually([&] { return opens_ended() && !messages(a, "auth_ok").empty(); }));
    ASSERT_TRUE(on_loop([&] { return hub->started(); }));
    ASSERT_TRUE(eventually([&] { return !messages(a, "history").empty(); }));
    // Whatever else was on its way to the tab has landed.
    ASSERT_TRUE(eventually([&] { return !messages(a, "workspaces").empty(); }));
    const auto got = messages(a);
    std::size_t auth_ok = got.size();
    std::vector<std::size_t> histories;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].at("type") == "auth_ok" && auth_ok == got.size()) auth_ok = i;
        if (got[i].at("type") == "history") histories.push_back(i);
    }
    ASSERT_EQ(histories.size(), 1U) << "the tab was painted more than once";
    EXPECT_GT(histories.front(), auth_ok) << "painted before its auth_ok, which makes the page wait again";
}

// Records what a tab receives; its auth_ok waits (at most 20 s) while `hold`
// is set.
asio::awaitable<void> deliver_auth_ok_when_let(std::shared_ptr<SignInInbox> inbox,
                                               std::shared_ptr<std::atomic<bool>> hold, json::object msg)
{
    if (msg.at("type") == "auth_ok") {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (int i = 0; i < 2000 && hold->load(); ++i) {
            pause.expires_after(10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
    inbox->messages.push_back(std::move(msg));
}

// A boot the page's workspace sync starts (a row the hub did not know)
// paints the opened chat of a signed-in tab once in all: the tab's auth_ok
// landing while that boot is loading, or the tab painted before it began,
// never gets the same chat a second time from the boot. The boot is held in
// its load by the new row's start.
TEST_F(HubSignInIntegration, ABootTheWorkspaceSyncStartsPaintsEachTabsOpenedChatOnce)
{
    struct Case {
        const char* name;
        /// The tab's auth_ok is held until the boot is loading; otherwise the
        /// tab is signed in and painted before the sync.
        bool auth_ok_during_boot;
    };
    for (const Case c : {Case{"painted before the boot", false}, Case{"auth_ok while the boot loads", true}}) {
        SCOPED_TRACE(c.name);
        if (hub) {
            on_loop([h = hub]() -> asio::awaitable<void> {
                co_await h->reset_for_retry();
                co_await h->oidc()->close();
            });
            on_loop([&] { hub.reset(); });
        }
        ctl::reset_registry();
        make_hub(router.url());
        const fs::path base = tmp.path() / (c.auth_ok_during_boot ? "during" : "before");
        const fs::path w = base / "w";
        const fs::path w2 = base / "w2";
        fs::create_directories(w);
        fs::create_directories(w2);
        router.put_task({{"task_id", "t-1"}, {"status", "TASK_STATUS_SUCCEEDED"}});
        ctl::save_session_state("t-1", w);
        const json::object row_w{{"id", "W"}, {"path", w.string()}, {"enabled", true}};
        const json::object row_w2{{"id", "W2"}, {"path", w2.string()}, {"enabled", true}};
        ctl::sync_workspaces(json::array{row_w});
        const std::string bearer = sign_in("u-1");
        on_loop([&] { return hub->ensure_started(); });

        // The tab's deliveries; its auth_ok waits while `hold_auth_ok` is set.
        auto inbox = std::make_shared<SignInInbox>();
        auto hold_auth_ok = std::make_shared<std::atomic<bool>>(c.auth_ok_during_boot);
        auto emit = std::make_shared<const ctl::EmitFn>(
            [inbox, hold_auth_ok](const json::object& m) { return deliver_auth_ok_when_let(inbox, hold_auth_ok, m); });
        const Tab a{on_loop([&] { return hub->register_client(emit, "", "tab-a"); }), inbox};
        ASSERT_EQ(authenticate(a, bearer), "");
        const auto opened = [&] {
            std::size_t n = 0;
            for (const auto& m : messages(a, "history")) n += m.at("task_id") == "t-1" ? 1 : 0;
            return n;
        };
        if (!c.auth_ok_during_boot) {
            ASSERT_TRUE(eventually([&] { return opens_ended() && opened() == 1; }));
        } else {
            // The tunnel is up and the sign-in is delivering the tab's auth_ok.
            ASSERT_TRUE(eventually([&] { return on_loop([&] { return hub->shared() != nullptr; }); }));
            ASSERT_TRUE(on_loop([&] { return a.client->auth_ok_pending; }));
        }

        // The page's sync brings a row the hub has no session for: a boot,
        // held in that row's start.
        auto held = std::make_shared<std::optional<common::AsyncMutex::Guard>>();
        on_loop([&]() -> asio::awaitable<void> {
            held->emplace(co_await session_builds->hold("W2"));
        });
        on_loop([&] { return hub->workspace_sync(json::array{row_w, row_w2}); });
        ASSERT_TRUE(on_loop([&] { return common::is_running(hub->bootstrap_task()); }));
        if (c.auth_ok_during_boot) {
            hold_auth_ok->store(false);
            ASSERT_TRUE(eventually([&] { return !messages(a, "auth_ok").empty() && opens_ended(); }));
        }
        // The sign-in's part is over, whatever it painted; then the boot ends.
        ASSERT_TRUE(eventually([&] { return on_loop([&] { return !a.client->auth_ok_pending; }); }));
        on_loop([&] { held->reset(); });
        ASSERT_TRUE(eventually([&] { return !on_loop([&] { return common::is_running(hub->bootstrap_task()); }); }));
        ASSERT_TRUE(on_loop([&] { return hub->session_for("W2") != nullptr; }));
        // Whatever was on its way to the tab has landed.
        ASSERT_TRUE(eventually([&] {
            const auto lists = messages(a, "workspaces");
            if (lists.empty()) return false;
            for (const auto& status : lists.back().at("statuses").as_array())
                if (status.at("id") == "W2" && status.at("ready") == true) return true;
            return false;
        }));
        EXPECT_EQ(opened(), 1U) << "the opened chat painted more than once";
        const auto got = messages(a);
        std::size_t auth_ok = got.size();
        std::size_t first_history = got.size();
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].at("type") == "auth_ok" && auth_ok == got.size()) auth_ok = i;
            if (got[i].at("type") == "history" && first_history == got.size()) first_history = i;
        }
        EXPECT_GT(first_history, auth_ok) << "painted before its auth_ok";
    }
}

TEST_F(HubSignInIntegration, ARouterThatNeverAnswersFailsEveryParkedTabAfterTheLimit)
{
    common::testing::LogCapture logs(4096, spdlog::level::debug);
    make_hub("http://127.0.0.1:" + std::to_string(common::testing::closed_loopback_port()));
    const std::string bearer = jwt({{"sub", "u-1"}});
    secrets.push_back(bearer);
    const Tab a = tab();
    const Tab b = tab();
    ASSERT_EQ(authenticate(a, bearer), "");
    ASSERT_EQ(authenticate(b, bearer), "");
    const Tab other = tab();
    EXPECT_EQ(authenticate(other, jwt({{"sub", "u-2"}})),
              "auth_mismatch: another backend session is already connecting in this process");
    // One waiter outlasts the open, one gives up before it ends.
    auto waited = std::make_shared<std::optional<bool>>();
    auto gave_up = std::make_shared<std::optional<bool>>();
    on_loop([&] {
        auto wait = [](std::shared_ptr<ctl::WorkspaceHub> h, double limit,
                       std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
            *out = co_await h->wait_tunnel(limit);
        };
        common::spawn(loop.executor(), wait(hub, ctl::WorkspaceHub::TUNNEL_OPEN_TIMEOUT_S + 30, waited), "test wait");
        common::spawn(loop.executor(), wait(hub, 1.0, gave_up), "test short wait");
    });
    ASSERT_TRUE(eventually([&] {
        clock.advance(2s);
        return on_loop([&] { return gave_up->has_value(); });
    }));
    EXPECT_FALSE(on_loop([&] { return **gave_up; }));
    EXPECT_FALSE(opens_ended());  // the open goes on

    ASSERT_TRUE(eventually([&] {
        clock.advance(5s);
        return opens_ended();
    }));
    const json::object expected{{"type", "auth_error"}, {"message", TIMED_OUT}, {"recoverable", true}};
    for (const Tab& t : {a, b}) {
        EXPECT_EQ(messages(t), std::vector<json::object>{expected});
        EXPECT_FALSE(on_loop([&] { return t.client->authenticated; }));
        EXPECT_EQ(on_loop([&] { return t.client->tunnel_key; }), "");  // holds nothing now
    }
    EXPECT_EQ(on_loop([&] { return hub->error(); }), std::optional<std::string>(TIMED_OUT));
    EXPECT_TRUE(on_loop([&] { return hub->pool_entries().empty() && hub->pending_auth().empty(); }));
    ASSERT_TRUE(eventually([&] { return on_loop([&] { return waited->has_value(); }); }));
    EXPECT_FALSE(on_loop([&] { return **waited; }));
    EXPECT_NE(logs.text().find(std::string("background tunnel open failed: ") + TIMED_OUT), std::string::npos);
    expect_no_secret(logs.text(), {a, b});
}

TEST_F(HubSignInIntegration, SignInSwapsKeepARefreshedUserAndMoveEveryTabToANewOne)
{
    common::testing::LogCapture logs(4096, spdlog::level::debug);
    const std::string first = sign_in("u-1");
    on_loop([&] { return hub->ensure_started(); });
    // Both tabs are parked before the open can end, however loaded the
    // machine: a tab that comes after it joins the tunnel without an auth_ok.
    router.control("/delays", json::object{{"path", "/ws/tunnel"}, {"delay_ms", 500}});
    const Tab a = tab();
    const Tab b = tab();
    ASSERT_EQ(authenticate(a, first), "");
    ASSERT_EQ(authenticate(b, first), "");
    ASSERT_TRUE(eventually([&] { return opens_ended() && messages(b, "auth_ok").size() == 1; }));
    router.control("/delays", json::object{{"path", "/ws/tunnel"}, {"delay_ms", 0}});
    const std::string first_key = on_loop([&] { return hub->active_tunnel_key(); });
    const auto epoch = on_loop([&] { return hub->auth_epoch(); });
    const auto live = on_loop([&] { return hub->shared(); });
    const std::size_t seen = messages(a).size();

    // A refreshed token of the same user goes into the live tunnel in place.
    bool refreshed_in_time = false;
    for (int attempt = 0; attempt < 3 && !refreshed_in_time; ++attempt) {
        clock.advance(3600s);
        refreshed_in_time = eventually(
            [&] {
                const std::string now = token();
                return !now.empty() && now != first;
            },
            5s);
    }
    ASSERT_TRUE(refreshed_in_time);
    const std::string refreshed = token();
    secrets.push_back(refreshed);
    EXPECT_TRUE(eventually([&] {
        return on_loop([&] { return live->tunnel->auth_headers().get("Authorization").value_or(""); }) ==
               "Bearer " + refreshed;
    }));
    EXPECT_EQ(on_loop([&] { return hub->auth_epoch(); }), epoch);
    EXPECT_EQ(on_loop([&] { return hub->shared(); }), live);
    EXPECT_EQ(messages(a).size(), seen);  // no tab hears of a refresh

    // Signing in as someone else moves every tab to that user's tunnel.
    const std::string second = sign_in("u-2", "Grace Hopper");
    ASSERT_TRUE(eventually([&] { return messages(a, "auth_ok").size() == 2 && messages(b, "auth_ok").size() == 2; }));
    ASSERT_TRUE(eventually([&] { return opens_ended(); }));
    EXPECT_EQ(on_loop([&] { return hub->auth_epoch(); }), epoch + 1);
    EXPECT_EQ(on_loop([&] { return hub->active_tunnel_key(); }), ctl::WorkspaceHub::tunnel_key(router.url(), second));
    EXPECT_NE(on_loop([&] { return hub->active_tunnel_key(); }), first_key);
    EXPECT_EQ(messages(a, "auth_ok").back().at("user").at("sub"), "u-2");
    EXPECT_EQ(messages(a, "auth_ok").back().at("user").at("display_name"), "Grace Hopper");
    EXPECT_EQ(on_loop([&] { return hub->pool_entries().size(); }), 1U);

    // Signing out: every tab goes local, the tunnel closes; a second sign-out changes nothing.
    on_loop([&]() -> asio::awaitable<void> {
        co_await hub->oidc()->logout();
        co_await hub->auth_after_logout();
    });
    EXPECT_TRUE(on_loop([&] { return hub->shared() == nullptr && hub->pool_entries().empty(); }));
    for (const Tab& t : {a, b}) {
        EXPECT_TRUE(on_loop([&] { return t.client->authenticated; }));
        EXPECT_EQ(on_loop([&] { return t.client->tunnel_key; }), "");
    }
    const auto after = on_loop([&] { return hub->auth_epoch(); });
    on_loop([&] { return hub->auth_after_logout(); });
    EXPECT_EQ(on_loop([&] { return hub->auth_epoch(); }), after);
    expect_no_secret(logs.text(), {a, b});
}

TEST_F(HubSignInIntegration, ASignOutDuringAnOpenDiscardsItsTunnelAndAParkedTabThatLeavesIsNeverCounted)
{
    router.control("/delays", json::object{{"path", "/ws/tunnel"}, {"delay_ms", 1500}});
    const std::string bearer = sign_in("u-1");
    on_loop([&] { return hub->ensure_started(); });
    const std::string key = ctl::WorkspaceHub::tunnel_key(router.url(), bearer);

    // One of three parked tabs leaves before the tunnel is up.
    const Tab a = tab();
    const Tab b = tab();
    const Tab gone = tab();
    for (const Tab* t : {&a, &b, &gone}) ASSERT_EQ(authenticate(*t, bearer), "");
    release(gone);
    EXPECT_EQ(on_loop([&] { return hub->pending_auth().at(key).size(); }), 2U);
    ASSERT_TRUE(eventually([&] { return opens_ended(); }));
    EXPECT_EQ(on_loop([&] { return hub->pool_entries().at(key).refcount; }), 2);
    EXPECT_TRUE(messages(gone).empty());
    release(a);
    release(b);
    EXPECT_EQ(on_loop([&] { return hub->pool_entries().at(key).refcount; }), 0);

    // A new open, and a sign-out while it runs.
    on_loop([&]() -> asio::awaitable<void> { co_await hub->reset_for_retry(); });
    const Tab c = tab();
    ASSERT_EQ(authenticate(c, bearer), "");
    ASSERT_FALSE(opens_ended());
    const auto epoch = on_loop([&] { return hub->auth_epoch(); });
    on_loop([&]() -> asio::awaitable<void> {
        co_await hub->oidc()->logout();
        co_await hub->auth_after_logout();
    });
    EXPECT_EQ(on_loop([&] { return hub->auth_epoch(); }), epoch + 1);
    EXPECT_TRUE(on_loop([&] { return c.client->authenticated; }));  // local now
    ASSERT_TRUE(eventually([&] { return opens_ended(); }));
    EXPECT_TRUE(on_loop([&] { return hub->shared() == nullptr && hub->pool_entries().empty(); }));
    EXPECT_EQ(on_loop([&] { return hub->active_tunnel_key(); }), "");
    EXPECT_TRUE(messages(c, "auth_ok").empty());
    EXPECT_TRUE(messages(c, "auth_error").empty());
}

TEST_F(HubSignInIntegration, TheIdleCloseKeepsATunnelWithRegisteredTasksAndClosesAnUnusedOne)
{
    make_hub(router.url(), "1");
    const std::string bearer = start_with_saved_chat();
    const Tab t = tab("W");
    ASSERT_EQ(authenticate(t, bearer), "");
    ASSERT_TRUE(eventually([&] { return opens_ended() && !messages(t, "auth_ok").empty(); }));
    const auto session = on_loop([&] { return hub->session_for("W"); });
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->is_local_mode());
    ASSERT_FALSE(on_loop([&] { return hub->shared()->tunnel->registered_task_ids().empty(); }));

    common::testing::LogCapture logs(256, spdlog::level::info);
    release(t);
    ASSERT_TRUE(eventually([&] {
        clock.advance(1s);
        return logs.text().find("idle tunnel close skipped — registered tasks remain") != std::string::npos;
    }));
    EXPECT_TRUE(on_loop([&] { return hub->shared() != nullptr && hub->pool_entries().size() == 1; }));

    // Without the workspace, no task holds the tunnel: it closes and the hub is local.
    on_loop([&]() -> asio::awaitable<void> {
        for (const auto& id : hub->shared()->tunnel->registered_task_ids()) hub->shared()->untrack_task(id);
        co_return;
    });
    const Tab back = tab("W");
    ASSERT_EQ(authenticate(back, bearer), "");
    release(back);
    ASSERT_TRUE(eventually([&] {
        clock.advance(1s);
        return on_loop([&] { return hub->shared() == nullptr; });
    }));
    EXPECT_TRUE(on_loop([&] { return hub->pool_entries().empty(); }));
    EXPECT_TRUE(on_loop([&] { return hub->started(); }));
    EXPECT_TRUE(eventually([&] {
        return on_loop([&] {
            auto s = hub->session_for("W");
            return s && s->is_local_mode();
        });
    }));
    EXPECT_NE(logs.text().find("idle tunnel close after 1s without UI clients (no tasks)"), std::string::npos);
}

TEST_F(HubSignInIntegration, AfterTheGraceThePendingPermissionsOfAWorkspaceNobodyViewsAreDenied)
{
    router.control("/demo", json::object{{"enabled", true}, {"step_ms", 1}});
    const std::string bearer = start_with_saved_chat();
    const Tab t = tab("W", "tab-1");
    ASSERT_EQ(authenticate(t, bearer), "");
    ASSERT_TRUE(eventually([&] { return opens_ended() && !messages(t, "auth_ok").empty(); }));
    const auto session = on_loop([&] { return hub->session_for("W"); });
    ASSERT_TRUE(session && !session->is_local_mode());

    // A run waits for the user's consent to a tool call.
    const std::string resolve = "/api/v1/chat/tasks/t-1/permissions/resolve";
    const auto ask = [&](const std::string& id) {
        on_loop([&]() -> asio::awaitable<void> {
            co_await session->set_mode("ask");
            ctl::ChatController::SendCommand command{.text = "list the files", .originating_client_id = "tab-1", .msg_id = id};
            (void)co_await session->send(std::move(command));
        });
        return eventually([&] { return messages(t, "permission").size() > 0; });
    };
    ASSERT_TRUE(ask("m-1"));

    // The tab leaves and another comes back to the workspace in time: nothing is denied.
    release(t);
    const Tab back = tab("W", "tab-1");
    ASSERT_EQ(authenticate(back, bearer), "");
    for (int i = 0; i < 10; ++i) clock.advance(1s);
    eventually([] { return false; }, 300ms);
    EXPECT_EQ(router_hits(resolve), 0U);

    // The last viewer leaves: after the grace the request is denied at the router.
    release(back);
    EXPECT_EQ(router_hits(resolve), 0U);
    ASSERT_TRUE(eventually([&] {
        clock.advance(1s);
        return router_hits(resolve) > 0;
    }));
    const auto sent = router.requests();
    for (const auto& r : sent)
        if (r.path == resolve) EXPECT_EQ(common::loads(r.body).at("decision"), 2);
}

TEST_F(HubSignInIntegration, UserInformationFallsBackOnTheTokenAndIsCachedForItsLifetime)
{
    common::testing::LogCapture logs(4096, spdlog::level::debug);
    sign_in("u-1");
    const json::object skeleton{
        {"sub", "u-1"}, {"email", "u-1@example.test"}, {"preferred_username", "u-1-login"}, {"name", "Ada Lovelace"}};
    struct Case {
        const char* label;
        int status;
        std::string body;
        json::object expected;
    };
    json::object typed = skeleton;
    typed["sub"] = 5;  // the router's value, unconverted
    typed["max_parallel"] = 3;
    const Case cases[] = {
        {"401", 401, "{}", skeleton},
        {"503", 503, "down", skeleton},
        {"array", 200, "[1, 2]", skeleton},
        {"no user", 200, R"({"profile": {}})", skeleton},
        {"user of a wrong type", 200, R"({"user": "ada"})", skeleton},
        {"not json", 200, "<html>", skeleton},
        {"typed members", 200, R"({"user": {"sub": 5, "plan": null, "max_parallel": 3, "extra": 1}})", typed},
    };
    for (const auto& c : cases) {
        router.answer({{"method", "GET"}, {"path", USER_INFO}, {"status", c.status}, {"body", c.body}});
        // A negative lifetime: nothing cached is fresh, every call asks.
        EXPECT_EQ(on_loop([&] { return hub->user_info(-1.0); }), c.expected) << c.label;
    }

    // A failed lookup is cached like a full one, for exactly its lifetime.
    router.answer({{"method", "GET"}, {"path", USER_INFO}, {"status", 401}, {"body", "{}"}});
    EXPECT_EQ(on_loop([&] { return hub->user_info(-1.0); }), skeleton);
    router.clear();
    clock.advance(299s);
    EXPECT_EQ(on_loop([&] { return hub->user_info(); }), skeleton);
    EXPECT_EQ(router_hits(USER_INFO), 0U);
    clock.advance(2s);
    EXPECT_EQ(on_loop([&] { return hub->user_info(); }).at("plan"), "pro");
    EXPECT_EQ(router_hits(USER_INFO), 1U);
    EXPECT_EQ(logs.text().find("user/info status=200"), std::string::npos);
    EXPECT_NE(logs.text().find("user/info status=503"), std::string::npos);
    expect_no_secret(logs.text(), {});
}

TEST_F(HubSignInIntegration, ARouterThatWouldCarryTheTokenInTheClearGetsNoRequest)
{
    make_hub("http://router.example");
    sign_in("u-1");
    router.clear();
    const json::object profile = on_loop([&] { return hub->user_info(); });
    EXPECT_EQ(profile.at("sub"), "u-1");
    EXPECT_FALSE(profile.contains("plan"));
    EXPECT_TRUE(on_loop([&] { return hub->billing_summary(); }).empty());
    EXPECT_EQ(router_hits(USER_INFO), 0U);
}

} // namespace
