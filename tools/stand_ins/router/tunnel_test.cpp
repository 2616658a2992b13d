/*
 * Drives the tunnel from both ends: HTTP posts to paths under /_stand_in script what the router
 * does, and a small WebSocket client plays the peer that meets that behaviour. The fixture holds
 * the running program, and its helpers post settings, poll the recorded state and hand out clients
 * that are past the greeting. Frame checks depend on order, because a client reads one message at
 * a time and nothing skips an unexpected one. Replies and options are therefore posted before the
 * frame or connection they should affect. Where the router sends nothing back that a test could
 * wait for, the test polls the state instead.
 */
#include "stand_ins/router/tunnel.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <variant>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
namespace json = boost::json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace common = quorv_ai_agent_vyn::common;
using stand_in_test::curl;
using stand_in_test::post_json;
using stand_in_test::StandInProgram;

namespace {

// Applies to one operation, not to a whole test: run() sets it afresh each time. A frame that
// never comes thus ends as an error after ten seconds rather than a hang.
constexpr auto IO_LIMIT = std::chrono::seconds(10);

// A minimal WebSocket client on Beast: each operation runs the test's own
// io_context until it completes, under a time limit.
class WsClient {
public:
    // Connects to the tunnel of `origin` ("http://127.0.0.1:PORT"); the
    // upgrade's HTTP status (101 on success).
    int connect(const std::string& origin, const std::vector<std::pair<std::string, std::string>>& headers = {})
    {
        std::string hostport = origin.substr(origin.find("//") + 2);
        std::string host = hostport.substr(0, hostport.rfind(':'));
        std::string port = hostport.substr(hostport.rfind(':') + 1);
        asio::ip::tcp::resolver resolver(io_);
        auto endpoints = resolver.resolve(host, port);
        beast::get_lowest_layer(ws_).expires_after(IO_LIMIT);
        beast::get_lowest_layer(ws_).connect(*endpoints.begin());
        // The decorator runs while the handshake request is being built, so the headers can only
        // be added through it. It holds its own copy of them, and set() replaces a field of the
        // same name rather than adding a second one.
        ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // A refused upgrade sets ec as well, yet the response still holds the server's status, so
        // the status is returned and ec is left unread. That is how a test can expect 503 or 401
        // here without catching an exception.
        websocket::response_type response;
        beast::error_code ec;
        ws_.async_handshake(response, hostport, std::string(si::TUNNEL_PATH), [&](beast::error_code e) { ec = e; });
        run();
        return static_cast<int>(response.result_int());
    }

    void send(const json::value& frame)
    {
        // The write refers to this string without copying it, so it has to live until the
        // operation completes; run() returns only after that.
        std::string text = common::dumps(frame);
        beast::error_code ec;
        ws_.text(true);
        ws_.async_write(asio::buffer(text), [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) throw beast::system_error(ec);
    }

    // The next message as a frame; the error instead when the connection
    // ended (websocket::error::closed after a close frame).
    std::variant<json::object, beast::error_code> read()
    {
        // A fresh buffer for each call keeps one message's bytes out of the next. A message that
        // is JSON but not an object throws at as_object() instead of coming back as an error code.
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.async_read(buffer, [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) return ec;
        return common::loads(beast::buffers_to_string(buffer.data())).as_object();
    }

    json::object read_frame()
    {
        // For tests that expect a frame: a closed, dropped or timed-out connection becomes an
        // exception, which fails the test at once. Tests about the ending itself call read().
        auto got = read();
        if (auto* ec = std::get_if<beast::error_code>(&got)) throw beast::system_error(*ec, "read frame");
        return std::get<json::object>(got);
    }

    void close(std::uint16_t code, const std::string& reason)
    {
        // Completes once the closing handshake is over or has failed. The result isn't reported,
        // so a caller has to check the close through the router's recorded state.
        beast::error_code ec;
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [&](beast::error_code e) { ec = e; });
        run();
    }

    // Meaningful only after read() has returned websocket::error::closed, since the reason is
    // filled in from the peer's close frame.
    websocket::close_reason peer_close() const { return ws_.reason(); }

private:
    // Every asynchronous operation must be started before this call. The previous run() stopped
    // the context when it ran out of work, so without restart() the next one would return at once,
    // with the handler not run and the caller's ec still reading as success.
    void run()
    {
        beast::get_lowest_layer(ws_).expires_after(IO_LIMIT);
        io_.restart();
        io_.run();
    }

    // Declared before ws_, which is built on it and must be destroyed first.
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
};

std::string type_of(const json::object& frame)
{
    return std::string(frame.at("type").as_string());
}

// GoogleTest builds a new fixture for each test, so queued replies, options and recorded frames
// start afresh every time. `router` is initialised from `program` and has to stay below it.
struct TunnelIntegration : ::testing::Test {
    StandInProgram program{std::vector<std::string>{}};
    std::string router = program.router();

    // Uses EXPECT because an ASSERT can't be used in a function that returns a value. After a bad
    // status the call therefore still goes on to parse the body.
    json::value control(const std::string& path, const json::value& body)
    {
        auto r = post_json(router + "/_stand_in" + path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return r.json();
    }

    json::value tunnel_state() { return curl({router + "/_stand_in/tunnel"}).json(); }

    // Polls the tunnel state until `pred` holds (bounded).
    template <class Pred>
    json::value wait_state(Pred pred)
    {
        // Up to 300 pauses of 10 ms, so about three seconds plus the requests. The last state is
        // returned even when `pred` never held, so callers that depend on it must check it again.
        json::value state = tunnel_state();
        for (int i = 0; i < 300 && !pred(state); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            state = tunnel_state();
        }
        return state;
    }

    // A connected client that has read its hello.
    std::unique_ptr<WsClient> connected(json::object* hello = nullptr)
    {
        // Held by pointer because the client contains an io_context, which can't be moved. Taking
        // the hello here means a test's first read_frame() gets the answer to its own frame.
        auto client = std::make_unique<WsClient>();
        EXPECT_EQ(client->connect(router), 101);
        json::object h = client->read_frame();
        EXPECT_EQ(type_of(h), "hello");
        if (hello) *hello = h;
        return client;
    }
};

TEST_F(TunnelIntegration, HelloThenBindAckPongAndControlResponse)
{
    json::object hello;
    auto client = connected(&hello);
    const std::string conn(hello.at("connection_id").as_string());
    EXPECT_TRUE(conn.starts_with("conn-"));
    EXPECT_EQ(hello.at("pod_name").as_string(), "pod-a");
    EXPECT_EQ(hello.at("mcp_os_url").as_string(), router + "/mcp/" + conn);

    // The task id is sent with spaces around it and acknowledged without them: " t1 " comes back
    // as "t1".
    client->send(json::object{{"type", "bind"}, {"task_id", " t1 "}, {"platform", "linux"}, {"shell", "bash"}});
    EXPECT_EQ(client->read_frame(), (json::object{{"type", "bind_ack"}, {"task_id", "t1"}, {"ok", true}}));
    client->send(json::object{{"type", "ping"}});
    EXPECT_EQ(client->read_frame(), (json::object{{"type", "pong"}}));
    client->send(json::object{{"type", "control"}, {"id", "c1"}, {"method", "status"}, {"params", json::object{}}});
    EXPECT_EQ(client->read_frame(),
              (json::object{{"type", "control_response"}, {"id", "c1"}, {"result", json::object{}}}));

    // All three answers have been read by now, so one fetch is enough and no polling is needed.
    // The frames listed are those the client sent, in order; the hello and the answers aren't
    // among them.
    json::value state = tunnel_state();
    EXPECT_EQ(state.at("connections").as_array(), (json::array{json::value(conn)}));
    std::vector<std::string> received;
    for (const auto& f : state.at("frames").as_array()) {
        EXPECT_EQ(f.at("connection_id").as_string(), conn);
        received.push_back(std::string(f.at("frame").at("type").as_string()));
    }
    EXPECT_EQ(received, (std::vector<std::string>{"bind", "ping", "control"}));
}

TEST_F(TunnelIntegration, BindsAndControlsAnswerAsScripted)
{
    // Replies are used up in bind order: "a" is refused, "b" gets silence and "c" is acknowledged
    // after the 50 ms set below, in place of the default 1000 ms.
    control("/tunnel/binds", json::object{{"replies", json::array{"refuse", "silent", "late"}}});
    control("/tunnel/options", json::object{{"late_bind_ms", 50}});
    control("/tunnel/controls", json::object{{"method", "m"}, {"error", json::object{{"message", "nope"}}}});
    auto client = connected();
    for (const char* t : {"a", "b", "c"})
        client->send(json::object{{"type", "bind"}, {"task_id", t}, {"platform", "linux"}, {"shell", "bash"}});
    json::object refused = client->read_frame();
    EXPECT_EQ(refused.at("task_id").as_string(), "a");
    EXPECT_FALSE(refused.at("ok").as_bool());
    EXPECT_TRUE(refused.contains("error"));

    // "b" is never answered; "c" is, later: the next two messages are the
    // pong and c's ack, in whichever order they come.
    client->send(json::object{{"type", "ping"}});
    // A set leaves the order open but still catches a wrong message: an answer to "b" would show
    // up as "bind_ack b ok", and two equal messages would leave one entry instead of two.
    std::set<std::string> next;
    for (int i = 0; i < 2; ++i) {
        json::object f = client->read_frame();
        next.insert(type_of(f) == "bind_ack" ? "bind_ack " + std::string(f.at("task_id").as_string()) +
                                                   (f.at("ok").as_bool() ? " ok" : " refused")
                                             : type_of(f));
    }
    EXPECT_EQ(next, (std::set<std::string>{"pong", "bind_ack c ok"}));

    client->send(json::object{{"type", "control"}, {"id", "x"}, {"method", "m"}, {"params", json::object{}}});
    json::object answer = client->read_frame();
    EXPECT_EQ(answer.at("error"), (json::object{{"message", "nope"}}));
}

TEST_F(TunnelIntegration, DroppedPongsLeavePingsUnanswered)
{
    // connected() still expects a hello, so this also relies on options missing from the body
    // leaving the greeting switched on.
    control("/tunnel/options", json::object{{"drop_pongs", true}});
    auto client = connected();
    client->send(json::object{{"type", "ping"}});
    client->send(json::object{{"type", "control"}, {"id", "after"}, {"method", "m"}, {"params", json::object{}}});
    // Frames are answered in order: had the ping been answered, its pong
    // would come first.
    EXPECT_EQ(type_of(client->read_frame()), "control_response");
}

TEST_F(TunnelIntegration, WatchDeliversEventsAfterItsCursorThenTheEnd)
{
    std::string task(post_json(router + "/api/v1/chat/tasks",
                               json::object{{"model_id", ""}, {"workspace_id", "w"}, {"mcp_os_url", ""}})
                         .json()
                         .at("task_id")
                         .as_string());
    control("/events", json::object{{"task_id", task}, {"event", json::object{{"n", 1}}}});
    control("/events", json::object{{"task_id", task}, {"event", json::object{{"n", 2}}}});
    auto client = connected();
    // Both events were posted before this watch and are numbered 1 and 2. With after_seq 1 the
    // first is skipped, so the first frame back is n 2 with seq 2, and no control_response comes
    // before it.
    client->send(json::object{
        {"type", "control"},
        {"id", "w1"},
        {"method", "watch_ui_events"},
        {"params", json::object{{"task_id", task}, {"after_seq", 1}, {"watch_id", "w1"}}}});
    EXPECT_EQ(client->read_frame(), (json::object{{"type", "control_event"},
                                                  {"watch_id", "w1"},
                                                  {"event", json::object{{"n", 2}, {"seq", 2}}}}));
    control("/events", json::object{{"task_id", task}, {"event", json::object{{"n", 3}}}});
    EXPECT_EQ(client->read_frame().at("event").at("seq").as_int64(), 3);

    // The end reaches a watch that is open: wait until the watch took it.
    json::value ended;
    // "ended" counts the watches that took the message. The loop stops at the first 1, so the end
    // isn't posted again after it was delivered, and its fields arrive beside type and watch_id.
    for (int i = 0; i < 300; ++i) {
        ended = control("/streams/end", json::object{{"task_id", task},
                                                     {"message", json::object{{"done", true}, {"evicted", true}}}});
        if (ended.at("ended").as_int64() == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(client->read_frame(),
              (json::object{{"type", "control_event"}, {"watch_id", "w1"}, {"done", true}, {"evicted", true}}));
}

TEST_F(TunnelIntegration, SentFramesArriveVerbatimAndRpcResponsesAreRecorded)
{
    auto client = connected();
    json::object request{{"type", "rpc_request"},
                         {"task_id", "t1"},
                         {"server_id", "os"},
                         {"jsonrpc", json::object{{"id", 5}, {"method", "initialize"}, {"params", json::object{}}}}};
    EXPECT_EQ(control("/tunnel/send", json::object{{"frame", request}}).at("sent").as_int64(), 1);
    EXPECT_EQ(client->read_frame(), request);

    // No call_tool() is waiting for id 5 here, so this shows that a response is recorded even when
    // it matches no pending call. The router sends nothing back for it, hence the polling.
    json::object answer{{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", 5}, {"result", json::object{}}}}};
    client->send(answer);
    json::value state = wait_state([](const json::value& s) { return !s.at("frames").as_array().empty(); });
    ASSERT_EQ(state.at("frames").as_array().size(), 1u);
    EXPECT_EQ(state.at("frames").as_array()[0].at("frame"), answer);
}

// The codes the client sorts into normal, affinity and back-off closes.
TEST_F(TunnelIntegration, CloseCarriesTheChosenCodeAndReason)
{
    for (int code : {1000, 1001, 1012, 1013, 4000}) {
        auto client = connected();
        control("/tunnel/close", json::object{{"code", code}, {"reason", "bye " + std::to_string(code)}});
        auto got = client->read();
        ASSERT_TRUE(std::holds_alternative<beast::error_code>(got));
        EXPECT_EQ(std::get<beast::error_code>(got), websocket::error::closed);
        EXPECT_EQ(client->peer_close().code, code);
        EXPECT_EQ(std::string(client->peer_close().reason.c_str()), "bye " + std::to_string(code));
        // The close names no connection, so it goes to every open one. Waiting for the list to
        // empty keeps the next round's close from also meeting the connection that has just ended.
        wait_state([](const json::value& s) { return s.at("connections").as_array().empty(); });
    }
}

TEST_F(TunnelIntegration, DropEndsTheConnectionWithoutACloseFrame)
{
    auto client = connected();
    control("/tunnel/drop", json::object{});
    auto got = client->read();
    ASSERT_TRUE(std::holds_alternative<beast::error_code>(got));
    // Only a received close frame yields error::closed. The exact error for a bare TCP ending
    // isn't fixed here, as it may surface as an end of stream or a reset.
    EXPECT_NE(std::get<beast::error_code>(got), websocket::error::closed);
}

TEST_F(TunnelIntegration, UpgradeIsRefusedWithTheScriptedStatusOrWithoutAToken)
{
    // The scripted 503 serves a single request: later attempts on the same path get 401 and then
    // 101.
    control("/answers", json::object{{"path", "/ws/tunnel"}, {"status", 503}, {"body", "restarting"}});
    EXPECT_EQ(WsClient().connect(router), 503);

    control("/router/options", json::object{{"require_token", true}});
    EXPECT_EQ(WsClient().connect(router), 401);
    std::string token(control("/identity/token", json::object{}).at("access_token").as_string());
    WsClient client;
    EXPECT_EQ(client.connect(router, {{"Authorization", "Bearer " + token},
                                      {"Cookie", "vyn-mcp-router-affinity=pod-a"}}),
              101);
    EXPECT_EQ(type_of(client.read_frame()), "hello");

    // The upgrade request is recorded with the headers it carried.
    json::value requests = curl({router + "/_stand_in/requests?service=router"}).json();
    // The successful upgrade is the newest entry, so back() finds it after the two refused
    // attempts. Each header is recorded as a name and value pair, joined below so that other
    // headers can be ignored.
    const json::value& upgrade = requests.at("requests").as_array().back();
    EXPECT_EQ(upgrade.at("path").as_string(), "/ws/tunnel");
    std::set<std::string> sent;
    for (const auto& h : upgrade.at("headers").as_array())
        sent.insert(std::string(h.as_array()[0].as_string()) + ": " + std::string(h.as_array()[1].as_string()));
    EXPECT_TRUE(sent.contains("Authorization: Bearer " + token));
    EXPECT_TRUE(sent.contains("Cookie: vyn-mcp-router-affinity=pod-a"));
}

TEST_F(TunnelIntegration, ClientCloseIsRecordedWithItsCodeAndReason)
{
    auto client = connected();
    client->close(1001, "pong timeout");
    // The client can finish closing before the router has recorded it, so the state is polled. The
    // size is asserted first because the checks after it index element 0.
    json::value state = wait_state([](const json::value& s) { return !s.at("closes").as_array().empty(); });
    ASSERT_EQ(state.at("closes").as_array().size(), 1u);
    EXPECT_EQ(state.at("closes").as_array()[0].at("code").as_int64(), 1001);
    EXPECT_EQ(state.at("closes").as_array()[0].at("reason").as_string(), "pong timeout");
}

TEST(BindReplyNames, RoundTrip)
{
    // The list is written by hand, so a new BindReply value has to be added here to be covered. An
    // unknown name must parse to an empty optional, not to a default reply.
    for (auto r : {si::BindReply::Ok, si::BindReply::Refuse, si::BindReply::Late, si::BindReply::Silent})
        EXPECT_EQ(si::parse_bind_reply(si::bind_reply_name(r)), r);
    EXPECT_FALSE(si::parse_bind_reply("maybe"));
}

} // namespace
