/*
 * Runs the WebSocket client against a Beast server in the same process, over real connections. A
 * test gives the server a coroutine that plays the peer, then drives the client in another
 * coroutine on the loop and checks the plain values it hands back. Where the way a connection
 * fails or ends is the point, two fixture helpers turn the exception into a struct. Server
 * coroutines take errors as values and mostly just stop, so a failure shows up in what the client,
 * or a shared flag, has seen.
 */
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"
#include "quorv_ai_agent_vyn/common/testing/net_test_server.hpp"

namespace quorv_ai_agent_vyn::common {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using testing::TestCerts;
using testing::TestConn;
using testing::TestServer;
using ServerWs = websocket::stream<net::NetStream>;
// With this token an awaited operation returns its error code as the first tuple element instead
// of throwing, so a peer that goes away does not raise an exception in a server coroutine.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Accepts the upgrade, then runs `body` on the server's end.
TestServer::Handler ws_server(std::function<asio::awaitable<void>(ServerWs&, const http::request<http::string_body>&)> body)
{
    // The captured body lives in the lambda object, not in the coroutine frame, so the handler
    // must outlive the coroutines it starts.
    return [body](TestConn& c) -> asio::awaitable<void> {
        auto req = co_await c.read_request();
        if (!req)
            co_return;
        // The websocket stream takes over the connection's transport, so the request has to be
        // read before this and everything later goes through ws.
        ServerWs ws(std::move(c.stream));
        // Zero switches off Beast's own limit on incoming messages at the server's end, which
        // leaves only the client's limit in play.
        ws.read_message_max(0);
        // The upgrade request was already consumed from the stream, so it is passed in; the
        // overload without it would wait for a second request.
        auto [ec] = co_await ws.async_accept(*req, tuple);
        if (ec)
            co_return;
        co_await body(ws, *req);
    };
}

// Echoes every message until the client closes.
asio::awaitable<void> echo(ServerWs& ws)
{
    for (int i = 0; i < 1000; ++i) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, tuple);
        if (ec)
            co_return;
        // The outgoing kind is a setting of the stream, not of one message, so it is copied from
        // the message just read. Without this a binary message would come back as text.
        ws.text(ws.got_text());
        auto [wec, m] = co_await ws.async_write(buf.data(), tuple);
        if (wec)
            co_return;
    }
}

// Code 0 is no close code, so a default value cannot match an expected ending.
struct Ended {
    int code = 0;
    std::string reason;
    std::string text;
};

struct Refusal {
    // This default differs from the kinds the tests expect, so a connection that unexpectedly
    // succeeds fails their checks too.
    HttpErrorKind kind = HttpErrorKind::Closed;
    // Set only when the failure was a time-out; empty for the other errors.
    std::optional<HttpPhase> phase;
    int status = 0;
    std::string body;
    std::string text;
};

class WsClientIntegration : public testing::LoopTest {
protected:
    // How connecting fails, caught on the loop: only plain values cross to
    // the test thread.
    Refusal refusal(std::string url, WsConnectOptions options = {})
    {
        return on_loop([&]() -> asio::awaitable<Refusal> {
            try {
                // WsUpgradeError derives from HttpError, so the general handler has to stay last
                // or the status and body would be lost.
                co_await ws_connect(loop.executor(), url, options);
            } catch (const WsUpgradeError& e) {
                co_return Refusal{e.kind(), std::nullopt, e.status(), e.body(), e.what()};
            } catch (const HttpTimeoutError& e) {
                co_return Refusal{e.kind(), e.phase(), 0, "", e.what()};
            } catch (const HttpError& e) {
                co_return Refusal{e.kind(), std::nullopt, 0, "", e.what()};
            }
            ADD_FAILURE() << "connected";
            co_return Refusal{};
        });
    }

    // Connects, runs `fn` with the connection, returns how reading then ended.
    template <class F>
    Ended until_closed(std::string url, WsConnectOptions options, F fn)
    {
        return on_loop([&]() -> asio::awaitable<Ended> {
            auto conn = co_await ws_connect(loop.executor(), url, options);
            // This runs outside the try block, so a WsClosedError thrown by a read inside fn
            // escapes as an exception instead of becoming an Ended.
            co_await fn(conn);
            // Messages that arrive before the end are discarded. The bound stops a peer that keeps
            // sending from holding the test forever.
            for (int i = 0; i < 100; ++i) {
                try {
                    co_await conn.read();
                } catch (const WsClosedError& e) {
                    co_return Ended{e.code(), e.reason(), e.what()};
                }
            }
            co_return Ended{};
        });
    }
};

TEST_F(WsClientIntegration, TextBinaryAndUpgradeHeadersRoundTrip)
{
    TestServer server(loop, ws_server([](ServerWs& ws, const auto& req) -> asio::awaitable<void> {
        std::string seen = std::string(req[http::field::authorization]) + "|" + std::string(req[http::field::cookie]);
        co_await ws.async_write(asio::buffer(seen), tuple);
        co_await echo(ws);
    }));
    auto got = on_loop([&]() -> asio::awaitable<std::vector<WsMessage>> {
        WsConnectOptions options{.headers = {{"Authorization", "Bearer tok"}, {"Cookie", "a=1; b=2"}}};
        auto conn = co_await ws_connect(loop.executor(), server.ws_url("/ws/tunnel"), options);
        std::vector<WsMessage> out;
        auto seen = co_await conn.read();
        out.push_back(std::move(seen));
        co_await conn.write_text("{\"type\": \"ping\"}");
        auto text = co_await conn.read();
        out.push_back(std::move(text));
        // The explicit length is needed because the first byte is NUL; taken as a C string the
        // payload would be empty.
        const std::string bytes("\x00\xff\x01", 3);
        co_await conn.write_binary(bytes);
        auto binary = co_await conn.read();
        out.push_back(std::move(binary));
        co_await conn.close(1000, "done");
        EXPECT_FALSE(conn.is_open());
        // Only payload bytes of messages count: 16 for the JSON text plus 3 binary ones. The close
        // reason "done" is not included.
        EXPECT_EQ(conn.bytes_sent(), 19u);
        co_return out;
    });
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "Bearer tok|a=1; b=2");
    EXPECT_EQ(got[1].kind, WsMessageKind::Text);
    EXPECT_EQ(got[1].data, "{\"type\": \"ping\"}");
    EXPECT_EQ(got[2].kind, WsMessageKind::Binary);
    EXPECT_EQ(got[2].data, std::string("\x00\xff\x01", 3));
}

TEST_F(WsClientIntegration, WorksOverVerifiedTls)
{
    TestServer server(loop, ws_server([](ServerWs& ws, const auto&) -> asio::awaitable<void> { co_await echo(ws); }),
                      TestCerts::get().server_context("server"));
    auto text = on_loop([&]() -> asio::awaitable<std::string> {
        // The test server's certificate is checked against this extra CA file, so verification
        // stays on during the test.
        WsConnectOptions options{.tls = {.extra_ca_file = TestCerts::get().ca_file()}};
        auto conn = co_await ws_connect(loop.executor(), server.ws_url(), options);
        co_await conn.write_text("secure");
        auto m = co_await conn.read();
        co_await conn.close();
        co_return m.data;
    });
    EXPECT_EQ(text, "secure");
}

TEST_F(WsClientIntegration, PingsArePongedBothWays)
{
    // Answers each message with the pong payloads it has seen so far.
    TestServer server(loop, ws_server([](ServerWs& ws, const auto&) -> asio::awaitable<void> {
        std::string seen;
        // Beast calls this while a read is in progress, so seen grows only during the async_read
        // calls below. It is captured by reference and must live as long as reads go on.
        ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong)
                seen += std::string(payload);
        });
        websocket::ping_data srv("srv");
        co_await ws.async_ping(srv, tuple);
        for (int i = 0; i < 2; ++i) {
            beast::flat_buffer buf;
            co_await ws.async_read(buf, tuple);
            std::string answer = beast::buffers_to_string(buf.data()) + " pongs=" + seen;
            co_await ws.async_write(asio::buffer(answer), tuple);
        }
        co_await echo(ws);
    }));
    auto result = on_loop([&]() -> asio::awaitable<std::vector<std::string>> {
        auto conn = co_await ws_connect(loop.executor(), server.ws_url());
        std::vector<std::string> events;
        conn.set_pong_handler([&](std::string_view p) { events.push_back("pong " + std::string(p)); });
        // Sent before the client reads, so before it has seen the ping.
        co_await conn.write_text("first");
        auto first = co_await conn.read();
        events.push_back(first.data);
        co_await conn.ping("p1");
        co_await conn.write_text("second");
        // This one read also handles the server's pong to "p1", which was sent before the answer
        // to "second"; hence the handler's event comes first. By then the server has received the
        // pong to "srv", which the client sent during its first read.
        auto second = co_await conn.read();
        events.push_back(second.data);
        co_await conn.close();
        co_return events;
    });
    EXPECT_EQ(result, (std::vector<std::string>{"first pongs=", "pong p1", "second pongs=srv"}));
}

TEST_F(WsClientIntegration, UnansweredKeepalivePingsEndWith1011)
{
    // Never reads, so never answers a ping.
    TestServer server(loop, ws_server([](ServerWs&, const auto&) -> asio::awaitable<void> { co_await TestConn::hang(); }));
    // A ping is due every 50 ms, and one unanswered for more than 150 ms ends the connection. The
    // TCP connection stays up and the server sends no close frame, so 1011 is the client's own
    // verdict.
    auto ended = until_closed(server.ws_url(), {.ping_interval = 50ms, .ping_timeout = 150ms},
                              [](WsConnection&) -> asio::awaitable<void> { co_return; });
    EXPECT_EQ(ended.code, 1011) << ended.text;
    EXPECT_NE(ended.text.find("keepalive ping unanswered"), std::string::npos) << ended.text;
}

TEST_F(WsClientIntegration, ReportsThePeersCloseCodeAndReason)
{
    struct Case {
        int code;
        std::string reason;
        std::string meaning;
    };
    const Case cases[] = {
        {1000, "bye", "normal closure"},
        {1001, "going", "going away"},
        {1012, "restart", "service restart"},
        {4000, "custom", "private use"},
    };
    // A fresh server per case, since each connection ends with its close. For 1012 the expected
    // text is "websocket closed: code 1012 (service restart), reason 'restart'".
    for (const auto& c : cases) {
        TestServer server(loop, ws_server([&](ServerWs& ws, const auto&) -> asio::awaitable<void> {
            websocket::close_reason why;
            why.code = static_cast<std::uint16_t>(c.code);
            why.reason = c.reason;
            co_await ws.async_close(why, tuple);
        }));
        auto ended = until_closed(server.ws_url(), {}, [](WsConnection&) -> asio::awaitable<void> { co_return; });
        EXPECT_EQ(ended.code, c.code);
        EXPECT_EQ(ended.reason, c.reason);
        EXPECT_EQ(ended.text, "websocket closed: code " + std::to_string(c.code) + " (" + c.meaning + "), reason '" +
                                  c.reason + "'");
    }
}

TEST_F(WsClientIntegration, DroppedTcpIs1006)
{
    TestServer server(loop, ws_server([](ServerWs& ws, const auto&) -> asio::awaitable<void> {
        co_await ws.async_write(asio::buffer(std::string("last words")), tuple);
        // Closes the transport beneath the websocket layer, so no close frame is sent. The message
        // written before must still be delivered first.
        ws.next_layer().close();
    }));
    auto ended = until_closed(server.ws_url(), {}, [](WsConnection& conn) -> asio::awaitable<void> {
        auto m = co_await conn.read();
        EXPECT_EQ(m.data, "last words");
    });
    EXPECT_EQ(ended.code, 1006) << ended.text;
    EXPECT_NE(ended.text.find("abnormal closure"), std::string::npos);
}

TEST_F(WsClientIntegration, MessageOverTheLimitCloses1009)
{
    // 67,108,864 bytes, equal to the default max_message_bytes, which this test relies on; change
    // both together. A message of exactly this size passes and one byte more is refused.
    constexpr std::size_t limit = 64u << 20;
    // Atomic because the loop writes it while the test thread polls it, and declared before the
    // server so that it outlives it.
    std::atomic<int> server_saw_code{0};
    TestServer server(loop, ws_server([&](ServerWs& ws, const auto&) -> asio::awaitable<void> {
        ws.binary(true);
        std::string payload(limit, 'm');
        co_await ws.async_write(asio::buffer(payload), tuple);
        payload.push_back('+');
        // The result is ignored because the client may end the connection before the whole message
        // is written.
        co_await ws.async_write(asio::buffer(payload), tuple);
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, tuple);
        // This error means a close frame was received, and only then does reason() hold the peer's
        // code. A bare disconnect leaves the flag at 0.
        if (ec == websocket::error::closed)
            server_saw_code = ws.reason().code;
    }));
    auto ended = until_closed(server.ws_url(), {}, [&](WsConnection& conn) -> asio::awaitable<void> {
        auto m = co_await conn.read();
        EXPECT_EQ(m.data.size(), limit);
        EXPECT_EQ(m.kind, WsMessageKind::Binary);
    });
    EXPECT_EQ(ended.code, 1009) << ended.text;
    EXPECT_NE(ended.text.find("message too big"), std::string::npos) << ended.text;
    // The server's read ends when the close frame arrives; the server object
    // goes only after that.
    for (int i = 0; i < 500 && server_saw_code == 0; ++i)
        std::this_thread::sleep_for(10ms);
    // The polling above gives up after about five seconds, so a close frame that never arrives
    // shows here as 0.
    EXPECT_EQ(server_saw_code, 1009);
}

TEST_F(WsClientIntegration, RefusedUpgradesCarryStatusAndBody)
{
    for (int status : {401, 503}) {
        TestServer server(loop, [status](TestConn& c) -> asio::awaitable<void> {
            // The request is read and then answered as ordinary HTTP, with no upgrade.
            co_await c.read_request();
            std::string body = status == 401 ? "{\"error\": \"bad token\"}" : "no pod";
            co_await c.respond(status, std::move(body));
        });
        auto r = refusal(server.ws_url("/ws/tunnel"));
        EXPECT_EQ(r.kind, HttpErrorKind::UpgradeRefused);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, status == 401 ? "{\"error\": \"bad token\"}" : "no pod");
        EXPECT_NE(r.text.find(status == 401 ? "HTTP 401 Unauthorized" : "HTTP 503 Service Unavailable"),
                  std::string::npos)
            << r.text;
    }
}

TEST_F(WsClientIntegration, ConnectFailuresAreTheHttpClientsErrors)
{
    // Takes the TCP connection but never answers the upgrade, which shows that open_timeout covers
    // the handshake and that its expiry is reported as phase Connect.
    TestServer silent(loop, [](TestConn&) -> asio::awaitable<void> { co_await TestConn::hang(); });
    auto slow = refusal(silent.ws_url(), {.open_timeout = 200ms});
    EXPECT_EQ(slow.kind, HttpErrorKind::Timeout);
    EXPECT_EQ(slow.phase, HttpPhase::Connect);
    // The scheme is rejected as a bad URL, so the result is InvalidUrl and not a connection error.
    EXPECT_EQ(refusal("http://127.0.0.1:1/").kind, HttpErrorKind::InvalidUrl);
}

} // namespace
} // namespace quorv_ai_agent_vyn::common
