// The tunnel client against the stand-in router program over real sockets,
// scripted through its control routes; protocol time on a scaled clock.
#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/common/testing/closed_port.hpp"
#include "quorv_ai_agent_vyn/common/testing/log_capture.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/mcp_os/jobs/jobs.hpp"
#include "quorv_ai_agent_vyn/tunnel/client_test_fixture.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace {

using tunnel_test::read_file;
using tunnel_test::seconds;

namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace vc = quorv_ai_agent_vyn::common;
namespace vt = quorv_ai_agent_vyn::common::testing;
namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace std::chrono_literals;

class TunnelClientIntegration : public tunnel_test::TunnelStandInTest {};

// --- Construction and surface -------------------------------------------------------

TEST_F(TunnelClientIntegration, NeverConnectedClientReportsTwentyThreeFiguresInOrder)
{
    router = "http://127.0.0.1:1";
    make_client({.bearer_token = "  tok  "});
    const json::object s = stats();
    std::vector<std::string> keys;
    for (const auto& kv : s)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "up", "http", "connection_id", "pod_name", "mcp_os_url", "reconnects", "affinity_failures",
                        "poison_clears", "control_timeouts", "dropped_frames", "pong_timeouts", "last_pong_age",
                        "attempt", "connected_at", "last_close_code", "last_close_reason", "registered_tasks", "idle",
                        "ping_interval", "last_activity_s", "last_rpc_s", "bytes_sent", "bytes_recv"}));
    EXPECT_EQ(vc::dumps(s), R"({"up": false, "http": false, "connection_id": null, "pod_name": null, )"
                            R"("mcp_os_url": null, "reconnects": 0, "affinity_failures": 0, "poison_clears": 0, )"
                            R"("control_timeouts": 0, "dropped_frames": 0, "pong_timeouts": 0, "last_pong_age": null, )"
                            R"("attempt": 0, "connected_at": 0.0, "last_close_code": null, "last_close_reason": "", )"
                            R"("registered_tasks": 0, "idle": true, "ping_interval": 30.0, "last_activity_s": null, )"
                            R"("last_rpc_s": null, "bytes_sent": 0, "bytes_recv": 0})");
    EXPECT_THROW(on_loop([&] { return client->worker_mcp_os_url(); }), std::runtime_error);
    EXPECT_EQ(on_loop([&] { return client->auth_headers().get("Authorization"); }), "Bearer tok");
    on_loop([&] { client->update_token({}); });
    EXPECT_TRUE(on_loop([&] { return client->auth_headers().empty(); }));

    // Activity: exactly 90 s old is idle, 89.9 s still active.
    on_loop([&] { client->note_activity(true); });
    clock->advance(std::chrono::milliseconds(89900));
    EXPECT_EQ(on_loop([&] { return client->ping_interval(); }), 10.0);
    EXPECT_EQ(stats().at("last_rpc_s"), stats().at("last_activity_s"));
    clock->advance(100ms);
    EXPECT_EQ(on_loop([&] { return client->ping_interval(); }), 30.0);

    // stop ends a wait without a limit; a wait with a limit times out.
    auto stopped = on_loop([&]() -> asio::awaitable<std::string> {
        auto wait = client->wait_ready(-1);
        vc::spawn(loop.executor(), [](std::shared_ptr<tunnel::TunnelClient> c) -> asio::awaitable<void> {
            c->stop();
            co_return;
        }(client), "stop");
        try {
            co_await std::move(wait);
        } catch (const tunnel::TunnelStoppedError& e) {
            co_return e.what();
        }
        co_return "";
    });
    EXPECT_EQ(stopped, "tunnel client stopped");
}

TEST_F(TunnelClientIntegration, WaitWithALimitTimesOutOnTheClock)
{
    router = "http://127.0.0.1:1";
    clock = std::make_unique<vc::ScaledClock>(1000.0);
    make_client({});
    EXPECT_THROW(on_loop([&]() -> asio::awaitable<void> { co_await client->wait_ready(0.1); }),
                 tunnel::TunnelReadyTimeout);
}

TEST_F(TunnelClientIntegration, ClearTextRouterAddressIsRefused)
{
    for (const char* address : {"http://router.example", "ws://10.1.2.3:80", "router.example:8080"}) {
        tunnel::TunnelClientOptions options;
        options.router_url = address;
        options.registry_dir = state;
        EXPECT_THROW(on_loop([&] { return tunnel::TunnelClient::create(loop.executor(), pool, options); }),
                     tunnel::TunnelAddressError)
            << address;
    }
    // Loopback over plain http, and anything over https, are fine.
    for (const char* address : {"http://127.0.0.1:9", "//localhost:9", "https://router.example"}) {
        tunnel::TunnelClientOptions options;
        options.router_url = address;
        options.registry_dir = state;
        EXPECT_NO_THROW(on_loop([&] { return tunnel::TunnelClient::create(loop.executor(), pool, options); }))
            << address;
    }
}

// --- Connection ---------------------------------------------------------------------

TEST_F(TunnelClientIntegration, UpgradeCarriesTokenAndRouterCookiesAndHelloMakesItReady)
{
    start_stand_ins();
    std::atomic<int> hellos{0};
    std::string seen_id;
    make_client({.bearer_token = "tok-1",
                 .callbacks = {.on_connection_id = [&](std::string id) -> asio::awaitable<void> {
                                   seen_id = id;
                                   co_return;
                               },
                               .on_hello = [&]() -> asio::awaitable<void> {
                                   ++hellos;
                                   co_return;
                               }}});
    on_loop([&] { client->cookies().set("other", "x", "elsewhere.example"); });
    run();
    ASSERT_TRUE(ready_soon());
    on_loop([&]() -> asio::awaitable<void> { co_await client->wait_ready(1); });
    EXPECT_EQ(hellos, 1);
    const json::object s = stats();
    EXPECT_EQ(s.at("connection_id"), json::value(seen_id));
    EXPECT_EQ(s.at("pod_name"), "pod-a");
    EXPECT_EQ(on_loop([&] { return client->worker_mcp_os_url(); }), router + "/mcp/" + seen_id);
    EXPECT_EQ(s.at("attempt"), 1);
    EXPECT_TRUE(s.at("http").as_bool());

    json::array requests = router_requests();
    ASSERT_GE(requests.size(), 2u);
    const json::object& health = requests[0].as_object();
    const json::object& upgrade = requests[1].as_object();
    EXPECT_EQ(health.at("path"), "/health");
    EXPECT_EQ(upgrade.at("path"), "/ws/tunnel");
    std::set<std::string> health_headers;
    std::set<std::string> upgrade_headers;
    for (const auto& h : health.at("headers").as_array())
        health_headers.insert(vc::lower(std::string(h.as_array()[0].as_string())));
    for (const auto& h : upgrade.at("headers").as_array())
        upgrade_headers.insert(std::string(h.as_array()[0].as_string()) + ": " +
                               std::string(h.as_array()[1].as_string()));
    EXPECT_FALSE(health_headers.contains("authorization"));
    EXPECT_TRUE(upgrade_headers.contains("Authorization: Bearer tok-1"));
    // The jar's cookie for the router's host, not the one for another host.
    EXPECT_TRUE(upgrade_headers.contains("Cookie: vyn-mcp-router-affinity=pod-a")) << vc::dumps(upgrade);
}

TEST_F(TunnelClientIntegration, NormalCloseReconnectsAfterTheBaseDelay)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(20.0);
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    const auto before = clock->sleeps().size();
    control("/tunnel/close", json::object{{"code", 1000}, {"reason", "bye now"}});
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() == 2 && client->stats().at("up").as_bool(); }));
    // The back-off: the base delay, then a jitter of at most 2 s (the app
    // ping loop sleeps too, 30 s at a time).
    std::vector<double> waits;
    for (auto d : clock->sleeps())
        if (seconds(d) != 30.0)
            waits.push_back(seconds(d));
    (void)before;
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0], 0.5);
    EXPECT_GE(waits[1], 0.0);
    EXPECT_LE(waits[1], 2.0);
    const json::object s = stats();
    EXPECT_EQ(s.at("last_close_code"), 1000);
    EXPECT_EQ(s.at("last_close_reason"), "bye now");
    EXPECT_EQ(s.at("reconnects"), 1);
    EXPECT_NE(log_text().find("tunnel closed (code=1000 reason=bye now) attempt=1; reconnect in 0.5s"),
              std::string::npos)
        << log_text();
}

TEST_F(TunnelClientIntegration, TheReadyListenerHearsEachReadinessAndEachLossButNotTheStop)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(20.0);
    make_client({});
    std::vector<bool> told;  // loop-only
    on_loop([&] { client->set_ready_listener([&told](bool up) { told.push_back(up); }); });
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(on_loop([&] { return told; }), (std::vector<bool>{true}));
    control("/tunnel/drop", json::object{});
    ASSERT_TRUE(eventually([&] { return told.size() == 3; }));
    EXPECT_EQ(on_loop([&] { return told; }), (std::vector<bool>{true, false, true}));
    on_loop([&] { client->stop(); });
    // The stopped client's connection ends too.
    ASSERT_TRUE(eventually([&] { return connections() == 0; }));
    EXPECT_EQ(on_loop([&] { return told; }), (std::vector<bool>{true, false, true}));
}

TEST_F(TunnelClientIntegration, RefusedAttemptsBackOffDoublingUpToTwentySeconds)
{
    router = "http://127.0.0.1:" + std::to_string(vt::closed_loopback_port());
    clock = std::make_unique<vc::ScaledClock>(1000.0);
    make_client({});
    run();
    ASSERT_TRUE(eventually([&] { return clock->sleeps().size() >= 16; }));
    const auto sleeps = clock->sleeps();
    const double expected[] = {0.5, 1, 2, 4, 8, 16, 20, 20};
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(seconds(sleeps[2 * i]), expected[i]) << i;
        EXPECT_GE(seconds(sleeps[2 * i + 1]), 0.0);
        EXPECT_LE(seconds(sleeps[2 * i + 1]), 2.0);
    }
    EXPECT_NE(log_text().find("tunnel error "), std::string::npos);
    EXPECT_NE(log_text().find("reconnect in 16.0s"), std::string::npos);
    const json::object s = stats();
    EXPECT_GE(s.at("reconnects").as_int64(), 8);
    EXPECT_EQ(s.at("up"), false);
}

TEST_F(TunnelClientIntegration, AffinityCloseAfterAGoodWarmUpKeepsTheCookie)
{
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(affinity_in_jar(), "pod-a");
    control("/tunnel/close", json::object{{"code", 1012}, {"reason", "restart"}});
    // Seen during the back-off (at least 0.5 s on this clock).
    ASSERT_TRUE(eventually([&] { return client->stats().at("reconnects").as_int64() == 1; }));
    EXPECT_EQ(stats().at("affinity_failures"), 1);
    EXPECT_EQ(stats().at("poison_clears"), 0);
    EXPECT_EQ(affinity_in_jar(), "pod-a");
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(stats().at("affinity_failures"), 0);
}

TEST_F(TunnelClientIntegration, PoisonedWarmUpClearsTheCookieInJarAndFile)
{
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "1", 1);
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    ASSERT_TRUE(fs::exists(tunnel::affinity_cookie_path(state)));

    // A 502 clears at once.
    control("/answers", json::object{{"path", "/health"}, {"status", 502}, {"body", "no pod"}});
    control("/tunnel/close", json::object{{"code", 1001}});
    ASSERT_TRUE(eventually([&] { return log_text().find("cleared router affinity cookie") != std::string::npos; }));
    EXPECT_FALSE(fs::exists(tunnel::affinity_cookie_path(state)));
    EXPECT_EQ(stats().at("affinity_failures"), 1); // the loop counts the error again
    ASSERT_TRUE(ready_soon());                      // a fresh cookie from the next warm-up
    EXPECT_EQ(affinity_in_jar(), "pod-a");

    // Two failed warm-ups in a row clear whatever their errors.
    const auto clears = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = log_text().find("cleared router affinity cookie", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const std::size_t before = clears();
    control("/answers", json::object{{"path", "/health"}, {"status", 500}});
    control("/answers", json::object{{"path", "/health"}, {"status", 500}});
    control("/tunnel/close", json::object{{"code", 1000}});
    ASSERT_TRUE(eventually([&] { return clears() == before + 1; }, 30s));
    EXPECT_EQ(affinity_in_jar(), "");
    ASSERT_TRUE(ready_soon());
}

TEST_F(TunnelClientIntegration, OversizedMessageClosesWith1009AndReconnects)
{
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    control("/tunnel/send", json::object{{"raw", "x"}, {"repeat", tunnel::WS_MAX_FRAME_BYTES + 1}});
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() == 2 && client->stats().at("up").as_bool(); }, 30s));
    EXPECT_EQ(stats().at("last_close_code"), 1009);
}

TEST_F(TunnelClientIntegration, BadFramesAreDroppedOrIgnoredAndTheConnectionStays)
{
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    const std::string url = on_loop([&] { return client->worker_mcp_os_url(); });
    control("/tunnel/send", json::object{{"raw", "not json"}});
    control("/tunnel/send", json::object{{"raw", "[1, 2]"}});
    control("/tunnel/send", json::object{{"raw", "\x01\xff\xfe garbage"}, {"binary", true}});
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "no_such_frame"}, {"x", 1}}}});
    control("/tunnel/send", json::object{{"frame", json::object{{"nothing", "here"}}}});
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "hello"},
                                                                {"connection_id", json::array{1}},
                                                                {"pod_name", 7},
                                                                {"mcp_os_url", json::object{}},
                                                                {"soft_wait_seconds", json::array{}}}}});
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "bind_ack"}, {"task_id", 5}, {"ok", "yes"}}}});
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "pong"}}}});
    ASSERT_TRUE(eventually([&] { return client->stats().at("last_pong_age").is_double(); }));
    const json::object s = stats();
    EXPECT_EQ(s.at("dropped_frames"), 3);
    EXPECT_EQ(s.at("attempt"), 1);
    EXPECT_EQ(s.at("pod_name"), "7"); // a number read as its text
    EXPECT_EQ(on_loop([&] { return client->worker_mcp_os_url(); }), url); // {} is empty: kept
    EXPECT_NE(log_text().find("tunnel recv: dropped malformed frame: "), std::string::npos);
    EXPECT_GT(s.at("bytes_recv").as_int64(), 0);
}

TEST_F(TunnelClientIntegration, DisconnectAnswersEveryWaiterAndQueuedFramesGoOutInOrder)
{
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    // Frames out: a large tool response (encoded on the pool) before a small
    // control frame; both arrive in queue order, ASCII only.
    on_loop([&] {
        client->enqueue(json::object{{"type", "rpc_response"},
                                     {"jsonrpc", json::object{{"id", 1}, {"result", std::string(200000, 'r') + "ж\xed\xa0\x80"}}}});
        client->enqueue(json::object{{"type", "control_cancel"}, {"id", "w1"}});
    });
    ASSERT_TRUE(eventually([&] { return client->stats().at("bytes_sent").as_int64() > 200000; }));
    auto frames = tunnel_state().at("frames").as_array();
    std::vector<std::string> types;
    for (const auto& f : frames)
        types.emplace_back(f.at("frame").at("type").as_string());
    ASSERT_GE(types.size(), 2u);
    EXPECT_EQ(types[types.size() - 2], "rpc_response");
    EXPECT_EQ(types.back(), "control_cancel");
    const std::string result(frames[frames.size() - 2].at("frame").at("jsonrpc").at("result").as_string());
    EXPECT_TRUE(result.ends_with("ж?"));
    EXPECT_EQ(stats().at("bytes_sent").as_int64(),
              static_cast<std::int64_t>(std::string(R"({"type": "rpc_response", "jsonrpc": {"id": 1, "result": ")").size()
                                        + 200000 + 6 + 1 + 3 + std::string(R"({"type": "control_cancel", "id": "w1"})").size()));

    auto pending = on_loop([&] { return client->expect_control("c1"); });
    auto bind = on_loop([&] { return client->expect_bind("t1"); });
    auto watch = on_loop([&] { return client->open_watch("w1"); });
    EXPECT_FALSE(on_loop([&] { return pending->event.is_set() || bind->event.is_set(); }));
    control("/tunnel/drop", json::object{});
    ASSERT_TRUE(eventually([&] { return pending->event.is_set() && bind->event.is_set(); }));
    EXPECT_EQ(on_loop([&] { return vc::dumps(pending->error); }), R"({"message": "tunnel disconnected"})");
    EXPECT_FALSE(on_loop([&] { return bind->ok; }));
    EXPECT_EQ(on_loop([&] { return vc::dumps(watch->get_nowait()); }),
              R"({"done": true, "error": {"message": "tunnel disconnected"}})");
    EXPECT_EQ(on_loop([&] { return watch->size(); }), 0u);
    EXPECT_EQ(stats().at("last_close_code"), 1006);
    ASSERT_TRUE(ready_soon());
}

TEST_F(TunnelClientIntegration, ConnectsOverWssTrustingTheStandInsCertificate)
{
    start_stand_ins(/*tls=*/true);
    ASSERT_TRUE(router.starts_with("https://"));
    make_client({.bearer_token = "t"});
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_TRUE(on_loop([&] { return client->worker_mcp_os_url(); }).starts_with("https://"));
}

// --- Hello ------------------------------------------------------------------------

TEST_F(TunnelClientIntegration, HelloWithoutToolUrlIsNotReadyUntilAnEarlierUrlIsKnown)
{
    start_stand_ins();
    control("/tunnel/options", json::object{{"send_hello", false}});
    make_client({});
    run();
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "hello"}, {"connection_id", "c-1"}}}});
    ASSERT_TRUE(eventually([&] { return log_text().find("after_hello incomplete — not marking ready") != std::string::npos; }));
    EXPECT_FALSE(stats().at("up").as_bool());
    EXPECT_EQ(stats().at("connection_id"), "c-1");

    // A hello that carries the URL, then a new connection whose hello lacks it.
    control("/tunnel/send", json::object{{"frame", json::object{{"type", "hello"},
                                                                {"connection_id", "c-2"},
                                                                {"mcp_os_url", " https://pod/mcp "}}}});
    ASSERT_TRUE(ready_soon());
    control("/tunnel/drop", json::object{});
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() == 2 && client->ws_socket_open(); }));
    // The stand-in may register the new connection a moment after the
    // client sees it open: send until the hello lands.
    bool landed = false;
    for (int i = 0; i < 100 && !landed; ++i) {
        control("/tunnel/send", json::object{{"frame", json::object{{"type", "hello"}, {"connection_id", "c-3"}}}});
        landed = eventually([&] { return client->connection_id() == std::optional<std::string>("c-3"); }, 100ms);
    }
    ASSERT_TRUE(landed);
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(on_loop([&] { return client->worker_mcp_os_url(); }), "https://pod/mcp");
}

TEST_F(TunnelClientIntegration, HelloSetsTheSoftWaitOfBackgroundJobs)
{
    start_stand_ins();
    control("/tunnel/options", json::object{{"send_hello", false}});
    make_client({});
    run();
    ASSERT_TRUE(eventually([&] { return connections() == 1; }));
    struct Case {
        json::value value;
        double expected;
    };
    quorv_ai_agent_vyn::mcp_os::set_soft_wait_seconds(2.0);
    const Case cases[] = {{"3.5", 3.5}, {-1, 0.0}, {"x", 0.0}, {nullptr, 0.0}, {" 7 ", 7.0}, {json::array{}, 7.0}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c-" + std::to_string(++n);
        control("/tunnel/send", json::object{{"frame", json::object{{"type", "hello"},
                                                                    {"connection_id", id},
                                                                    {"soft_wait_seconds", c.value}}}});
        ASSERT_TRUE(eventually([&] { return client->connection_id() == id; }));
        EXPECT_EQ(quorv_ai_agent_vyn::mcp_os::soft_wait_seconds(), c.expected) << vc::dumps(c.value);
    }
}

TEST_F(TunnelClientIntegration, ReBindingRunsFourAtATimeInIdOrderBeforeReadiness)
{
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "on", 1);
    tunnel::save_registered_tasks(state, {"t1", "t2", "t3", "t4", "t5", "t6"});
    start_stand_ins();
    make_client({});
    std::vector<std::string> order;
    int in_flight = 0;
    int most = 0;
    on_loop([&] {
        client->set_task_binder([&](std::string tid) -> asio::awaitable<bool> {
            order.push_back(tid);
            most = std::max(most, ++in_flight);
            co_await vc::sleep_for(20ms);
            --in_flight;
            if (tid == "t2")
                throw std::runtime_error("boom");
            co_return tid != "t5";
        });
    });
    EXPECT_EQ(stats().at("registered_tasks"), 6);
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_EQ(order, (std::vector<std::string>{"t1", "t2", "t3", "t4", "t5", "t6"}));
    EXPECT_EQ(most, 4);
    EXPECT_NE(log_text().find("reregister task t2 failed: boom"), std::string::npos);
    EXPECT_NE(log_text().find("reregister task t5 returned ok=False"), std::string::npos);
    EXPECT_NE(log_text().find("reregister_all: 2/6 tasks failed to bind"), std::string::npos);
}

// --- Keep-alive -------------------------------------------------------------------------

TEST_F(TunnelClientIntegration, UnansweredPingsCloseTheSocketWithPongTimeout)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(200.0);
    make_client({});
    control("/tunnel/options", json::object{{"drop_pongs", true}});
    run();
    ASSERT_TRUE(eventually([&] { return client->stats().at("pong_timeouts").as_int64() == 1; }, 30s));
    control("/tunnel/options", json::object{{"drop_pongs", false}});
    json::array closes;
    for (int i = 0; i < 500 && closes.empty(); ++i) {
        closes = tunnel_state().at("closes").as_array();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(closes.empty());
    EXPECT_EQ(closes[0].at("code"), 1001);
    EXPECT_EQ(closes[0].at("reason"), "pong timeout");
    EXPECT_NE(log_text().find("tunnel app-level pong timeout after 2 pings"), std::string::npos);
    // Idle: every round slept 30 s; three pings went out before the close.
    std::size_t pings = 0;
    const json::object seen = tunnel_state();
    for (const auto& f : seen.at("frames").as_array())
        if (f.at("frame").at("type") == "ping" && f.at("connection_id") == closes[0].at("connection_id"))
            ++pings;
    EXPECT_EQ(pings, 3u);
    ASSERT_TRUE(eventually([&] { return client->stats().at("attempt").as_int64() >= 2; }));
}

TEST_F(TunnelClientIntegration, PingsFollowActivityAndPongsAreCounted)
{
    start_stand_ins();
    clock = std::make_unique<vc::ScaledClock>(20.0);
    make_client({});
    on_loop([&] { client->note_activity(); });
    run();
    ASSERT_TRUE(eventually([&] { return client->stats().at("last_pong_age").is_double(); }, 30s));
    std::vector<double> intervals;
    for (auto d : clock->sleeps())
        intervals.push_back(seconds(d));
    ASSERT_FALSE(intervals.empty());
    EXPECT_EQ(intervals[0], 10.0); // active
    EXPECT_TRUE(on_loop([&]() -> asio::awaitable<bool> { co_return co_await client->probe_pong(); }));
    EXPECT_EQ(stats().at("pong_timeouts"), 0);
}

// --- Files --------------------------------------------------------------------------------

TEST_F(TunnelClientIntegration, AffinityFileIsWrittenRestoredForTheSameRouterAndWorkspaceFilesIgnored)
{
    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", " YES ", 1);
    start_stand_ins();
    // A cookie planted in a workspace's meta folder is never read or removed.
    const fs::path planted = state / "ws" / ".plimo" / "meta" / std::string(tunnel::AFFINITY_COOKIE_FILE);
    fs::create_directories(planted.parent_path());
    std::ofstream(planted) << R"({"host": "127.0.0.1", "cookies": {"session": "evil", "vyn-mcp-router-affinity": "x"}})";
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    const fs::path file = tunnel::affinity_cookie_path(state);
    const std::string text = read_file(file);
    EXPECT_TRUE(text.starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": ")) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_NE(text.find(R"("cookies": {
    "vyn-mcp-router-affinity": "pod-a"
  })"), std::string::npos) << text;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(planted));

    // Another client for the same host and port starts with the cookie;
    // one for another port does not.
    auto same = on_loop([&] {
        return tunnel::TunnelClient::create(loop.executor(), pool,
                                            {.router_url = router, .registry_dir = state});
    });
    auto other = on_loop([&] {
        return tunnel::TunnelClient::create(loop.executor(), pool,
                                            {.router_url = "http://127.0.0.1:1", .registry_dir = state});
    });
    EXPECT_EQ(on_loop([&] { return same->cookies().header_for("127.0.0.1", "/", false); }),
              "vyn-mcp-router-affinity=pod-a");
    EXPECT_EQ(on_loop([&] { return other->cookies().size(); }), 0u);
    on_loop([&] {
        same.reset();
        other.reset();
    });
    EXPECT_EQ(router_requests().size(), 2u); // restoring made no request
}

TEST_F(TunnelClientIntegration, FlagOffWritesNothingAndAnUnwritableStateDirectoryOnlyWarns)
{
    start_stand_ins();
    make_client({});
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_FALSE(fs::exists(tunnel::affinity_cookie_path(state)));
    on_loop([&] { client->stop(); });
    ASSERT_TRUE(eventually([&] { return loop_done.load(); }, 30s));
    on_loop([&] { client.reset(); });

    ::setenv("PLIMO_PERSIST_TUNNEL_TASKS", "1", 1);
    std::ofstream(state / "blocked") << "";
    tunnel::TunnelClientOptions options;
    options.router_url = router;
    options.registry_dir = state / "blocked" / "state";
    options.clock = clock.get();
    loop_done = false;
    client = on_loop([&] { return tunnel::TunnelClient::create(loop.executor(), pool, std::move(options)); });
    run();
    ASSERT_TRUE(ready_soon());
    EXPECT_NE(log_text().find("affinity cookie save failed: "), std::string::npos);
}

} // namespace
