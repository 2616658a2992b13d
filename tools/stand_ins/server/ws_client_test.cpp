// The backend's WebSocket client against the stand-in router's tunnel: what
// the tunnel loop will see when the router says hello, answers pings, closes
// with a code, drops the connection or refuses the upgrade.
#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"
#include "stand_ins/router/tunnel.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace common = quorv_ai_agent_vyn::common;
namespace si = plimo::stand_ins;
using stand_in_test::post_json;
using stand_in_test::StandInProgram;

// GoogleTest builds a new fixture for each test, so queued answers and closed tunnels do not carry
// over. The members initialise in order: url needs router, which needs program.
struct WsClientAgainstStandInIntegration : ::testing::Test {
    StandInProgram program{std::vector<std::string>{}};
    std::string router = program.router();
    std::string url = "ws://" + router.substr(router.find("//") + 2) + std::string(si::TUNNEL_PATH);

    // On a failure ASSERT_EQ leaves only this function and the calling test goes on. It needs a
    // function returning void, so the coroutines below use EXPECT and ADD_FAILURE instead.
    void control(const std::string& path, const json::object& body)
    {
        auto r = post_json(router + "/_stand_in" + path, body);
        ASSERT_EQ(r.status, 200) << path << ": " << r.body;
    }

    // Runs `body` on a fresh io_context until it finishes (every client
    // operation has its own time limit, so this ends by itself).
    template <class F>
    void run(F body)
    {
        asio::io_context io;
        auto done = asio::co_spawn(io, body(io.get_executor()), asio::use_future);
        io.run();
        // Rethrows what the coroutine threw, which would otherwise stay unseen in the future.
        done.get();
    }
};

TEST_F(WsClientAgainstStandInIntegration, HelloPongAndChosenCloseCodes)
{
    for (int code : {1000, 1001, 1012, 4000}) {
        SCOPED_TRACE(code);
        run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            common::WsConnection ws = co_await common::ws_connect(ex, url);
            common::WsMessage hello = co_await ws.read();
            EXPECT_EQ(common::loads(hello.data).as_object().at("type").as_string(), "hello");
            // Local to this run, so the count starts from 0 for each close code.
            int pongs = 0;
            ws.set_pong_handler([&](std::string_view) { ++pongs; });
            co_await ws.ping("p");
            control("/tunnel/close", json::object{{"code", code}, {"reason", "bye"}});
            try {
                // Other messages may come before the close; the limit of 100 keeps a steady flow
                // of them from holding the test forever.
                for (int i = 0; i < 100; ++i) (void)co_await ws.read();
                ADD_FAILURE() << "no close arrived";
            } catch (const common::WsClosedError& e) {
                EXPECT_EQ(e.code(), code);
                EXPECT_EQ(e.reason(), "bye");
            }
            EXPECT_EQ(pongs, 1);
        });
    }
}

TEST_F(WsClientAgainstStandInIntegration, DroppedConnectionIs1006AndRefusalsCarryTheirStatus)
{
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        common::WsConnection ws = co_await common::ws_connect(ex, url);
        (void)co_await ws.read();
        control("/tunnel/drop", json::object{});
        try {
            for (int i = 0; i < 100; ++i) (void)co_await ws.read();
            ADD_FAILURE() << "the drop was not seen";
        } catch (const common::WsClosedError& e) {
            // RFC 6455 reserves 1006 for a connection that ended without a close frame; it is
            // never sent in one.
            EXPECT_EQ(e.code(), 1006);
        }
    });
    // Queued before the connect, since the upgrade request itself has to meet the 503.
    control("/answers", json::object{{"path", "/ws/tunnel"}, {"status", 503}, {"body", "restarting"}});
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        try {
            (void)co_await common::ws_connect(ex, url);
            ADD_FAILURE() << "upgrade was not refused";
        } catch (const common::WsUpgradeError& e) {
            EXPECT_EQ(e.status(), 503);
            EXPECT_EQ(e.body(), "restarting");
        }
    });
}

} // namespace
