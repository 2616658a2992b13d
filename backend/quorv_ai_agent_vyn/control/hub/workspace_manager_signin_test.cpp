// The hub's signed-in road: tunnel keys and cache keys, and tab
// authentication and departure against tunnels in the pool (opened at the
// stand-in router). Protocol time runs on a nearly frozen clock that the
// tests move past the limits.
#include "quorv_ai_agent_vyn/control/hub/workspace_manager.hpp"


#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// --- Keys -----------------------------------------------------------------------------------

TEST(HubSignInKeys, TheTunnelKeyNamesTheRouterAndTheUserNeverTheToken)
{
    const std::string url = "http://127.0.0.1:1";
    const auto key = [](std::string_view u, const std::string& token) { return ctl::WorkspaceHub::tunnel_key(u, token); };
    const std::string u1 = key(url, jwt({{"sub", "u-1"}, {"jti", "a"}}));
    // First 16 bytes of SHA-256("http://127.0.0.1:1\0u-1"), lowercase hex.
    EXPECT_EQ(u1, "051867f8bd36ff717c56415a3f6a381c");
    struct Case {
        std::string router;
        std::string token;
        bool same_as_u1;
    };
    const std::string anonymous = key(url, "");
    const Case cases[] = {
        {url, jwt({{"sub", "u-1"}, {"jti", "b"}}), true},  // a refreshed token keeps its tunnel
        {url + "//", jwt({{"sub", "u-1"}}), true},
        {url, jwt({{"sub", "u-2"}}), false},
        {"http://127.0.0.1:2", jwt({{"sub", "u-1"}}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(key(c.router, c.token) == u1, c.same_as_u1) << c.router << " " << c.token;
    // Tokens without a readable identity all share the anonymous key.
    for (const std::string& token : std::vector<std::string>{"abc", "a.b.c", "a.%%%.c", "", jwt({{"email", "x@y"}}),
                                                             jwt({{"sub", ""}}), jwt({{"sub", nullptr}}),
                                                             jwt({{"sub", false}})})
        EXPECT_EQ(key(url, token), anonymous) << token;
    // A numeric subject is the user of that number's text.
    EXPECT_EQ(key(url, jwt({{"sub", 42}})), key(url, jwt({{"sub", "42"}})));
    EXPECT_EQ(u1.size(), 32U);
}

TEST(HubSignInKeys, TheUserInformationKeyFollowsTheSubjectElseAHashOfTheToken)
{
    const std::string token = jwt({{"sub", " u-1 "}});
    EXPECT_EQ(ctl::WorkspaceHub::user_info_cache_key("http://r.test", token), "http://r.test|user:u-1");
    EXPECT_EQ(ctl::WorkspaceHub::user_info_cache_key("http://r.test///", token), "http://r.test|user:u-1");
    EXPECT_EQ(ctl::WorkspaceHub::user_info_cache_key("http://r.test", jwt({{"sub", 42}})), "http://r.test|user:42");
    const std::string a = ctl::WorkspaceHub::user_info_cache_key("http://r.test/", "not-a-jwt");
    EXPECT_EQ(a, "http://r.test|tok:" + common::sha256_hex("not-a-jwt").substr(0, 16));
    EXPECT_NE(a, ctl::WorkspaceHub::user_info_cache_key("http://r.test", "other-token"));
}

// --- Authentication and departure against pool entries --------------------------------------

struct HubSignInTest : HubFixture {
    ctl::testing::RouterStandIn router;

    void SetUp() override
    {
        HubFixture::SetUp();
        make_hub(router.url());
    }

    // A new hub of the router, the one before it (its tunnel too) closed.
    void remake_hub(std::optional<std::string> idle_close)
    {
        on_loop([h = hub]() -> asio::awaitable<void> {
            co_await h->reset_for_retry();
            co_await h->oidc()->close();
        });
        make_hub(router.url(), std::move(idle_close));
    }

    // A tunnel under the key of `token` in the pool of the hub, which its
    // open has started; no tab holds it.
    std::string pooled(const std::string& token)
    {
        const std::string key = pooled_tunnel(token);
        EXPECT_FALSE(key.empty()) << "the tunnel did not open";
        EXPECT_TRUE(eventually([&] { return on_loop([&] { return hub->started(); }); }));
        return key;
    }

    std::int64_t refcount(const std::string& key)
    {
        return on_loop([&] { return hub->pool_entries().at(key).refcount; });
    }
};

TEST_F(HubSignInTest, NobodySignedInGivesNoTokenNoUserAndNoAccountData)
{
    EXPECT_EQ(on_loop([&] { return hub->oidc_access_token(); }), "");
    EXPECT_TRUE(on_loop([&] { return hub->oidc_user(); }).empty());
    EXPECT_TRUE(on_loop([&] { return hub->user_info(); }).empty());
    EXPECT_TRUE(on_loop([&] { return hub->billing_summary(); }).empty());
    EXPECT_FALSE(on_loop([&] { return hub->wait_tunnel(45.0); }));
}

TEST_F(HubSignInTest, WithoutATokenATabGoesLocalAtOnceAndTheSessionsBootOnce)
{
    fs::create_directories(tmp.path() / "a");
    ctl::sync_workspaces(json::array{json::object{{"id", "A"}, {"path", (tmp.path() / "a").string()}, {"enabled", true}}});
    const Tab first = tab();
    EXPECT_EQ(authenticate(first, "  "), "");
    EXPECT_TRUE(on_loop([&] { return first.client->authenticated; }));
    EXPECT_EQ(on_loop([&] { return first.client->tunnel_key; }), "");
    EXPECT_TRUE(on_loop([&] { return hub->started(); }));
    const auto session = on_loop([&] { return hub->session_for("A"); });
    ASSERT_TRUE(session);
    const Tab second = tab();
    EXPECT_EQ(authenticate(second, ""), "");
    EXPECT_EQ(on_loop([&] { return hub->session_for("A"); }), session);  // not booted again
    EXPECT_TRUE(on_loop([&] { return hub->pending_auth().empty() && hub->tunnel_tasks().empty(); }));
}

TEST_F(HubSignInTest, TabsOfOneUserShareAPooledTunnelAndOtherUsersAreRefused)
{
    const std::string token = jwt({{"sub", "u-1"}});
    const std::string key = pooled(token);
    const Tab a = tab();
    const Tab b = tab();
    EXPECT_EQ(authenticate(a, token), "");
    EXPECT_EQ(authenticate(b, jwt({{"sub", "u-1"}, {"jti", "refreshed"}})), "");
    EXPECT_EQ(authenticate(b, token), "");  // already bound: not counted twice
    EXPECT_EQ(refcount(key), 2);
    EXPECT_EQ(on_loop([&] { return hub->active_tunnel_key(); }), key);
    EXPECT_TRUE(on_loop([&] { return a.client->authenticated; }));
    EXPECT_EQ(on_loop([&] { return a.client->tunnel_key; }), key);

    // Another user while this one is connected: refused, and the tab that
    // asked gives back what it held.
    EXPECT_EQ(authenticate(b, jwt({{"sub", "u-2"}})),
              "auth_mismatch: another backend session is already connected in this process");
    EXPECT_FALSE(on_loop([&] { return b.client->authenticated; }));
    EXPECT_EQ(on_loop([&] { return b.client->tunnel_key; }), "");
    EXPECT_EQ(refcount(key), 1);
    // A tab without a token is local beside the tunnel.
    EXPECT_EQ(authenticate(b, ""), "");
    EXPECT_TRUE(on_loop([&] { return b.client->authenticated; }));
    EXPECT_EQ(refcount(key), 1);

    // Releases count only what a tab holds: a local tab, then twice the same tab.
    release(b);
    EXPECT_EQ(refcount(key), 1);
    release(a);
    release(a);
    EXPECT_EQ(refcount(key), 0);
    EXPECT_FALSE(on_loop([&] { return hub->idle_close_task(); }));  // setting unset: never closed
    EXPECT_EQ(on_loop([&] { return hub->pool_entries().size(); }), 1U);
}

TEST_F(HubSignInTest, TheIdleCloseRunsOnlyForAPositiveSettingAndClosesTheActiveEntry)
{
    const std::string token = jwt({{"sub", "u-1"}});
    for (const char* setting : {"abc", "-5", "0"}) {
        remake_hub(setting);
        pooled(token);
        const Tab t = tab();
        ASSERT_EQ(authenticate(t, token), "");
        release(t);
        EXPECT_FALSE(on_loop([&] { return hub->idle_close_task(); })) << setting;
    }

    remake_hub("1");
    pooled(token);
    const Tab t = tab();
    ASSERT_EQ(authenticate(t, token), "");
    release(t);
    ASSERT_TRUE(on_loop([&] { return common::is_running(hub->idle_close_task()); }));
    // A tab that comes back within the time cancels the close.
    const Tab back = tab();
    ASSERT_EQ(authenticate(back, token), "");
    EXPECT_FALSE(on_loop([&] { return hub->idle_close_task(); }));
    release(back);

    common::testing::LogCapture logs(64, spdlog::level::info);
    for (int i = 0; i < 300 && on_loop([&] { return !hub->pool_entries().empty(); }); ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(on_loop([&] { return hub->pool_entries().empty(); }));
    EXPECT_EQ(on_loop([&] { return hub->active_tunnel_key(); }), "");
    EXPECT_TRUE(on_loop([&] { return hub->started(); }));
    EXPECT_NE(logs.text().find("idle tunnel close after 1s without UI clients (no tasks)"), std::string::npos);
}

} // namespace
