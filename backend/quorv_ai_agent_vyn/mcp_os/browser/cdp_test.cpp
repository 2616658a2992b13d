#include "quorv_ai_agent_vyn/mcp_os/browser/cdp.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/cancellation.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace asio = boost::asio;
namespace json = boost::json;
namespace vc = quorv_ai_agent_vyn::common;
namespace cdp = quorv_ai_agent_vyn::mcp_os::cdp;

namespace {

// A stand-in browser on descriptors 3 and 4, scripted by its first argument:
//   echo      answers each command with {"id", "result": {"method"}} and, for
//             "Emit", first an event on the command's session
//   error     answers with an error reply
//   garbage   answers with text that is no JSON
//   huge      writes a message longer than the limit without its end
//   unknown   answers with a reply of an id nobody sent, then echoes
//   close     reads one command and exits, saying why on stderr
//   silent    reads and never answers
//   late      answers the first command after a second, then echoes
constexpr const char* FAKE_BROWSER = R"PY(
import json, os, sys, time
mode = sys.argv[1]
inp = os.fdopen(3, 'rb', buffering=0)
out = os.fdopen(4, 'wb', buffering=0)
buf = b''
def send(obj):
    out.write(json.dumps(obj).encode() + b'\0')
def commands():
    global buf
    while True:
        while b'\0' in buf:
            m, buf = buf.split(b'\0', 1)
            yield json.loads(m)
        d = inp.read(65536)
        if not d:
            return
        buf += d
first = True
for c in commands():
    if mode == 'close':
        sys.stderr.write('starting\nfatal: no display here\n'); sys.stderr.flush(); sys.exit(3)
    if mode == 'silent':
        continue
    if mode == 'garbage':
        out.write(b'{not json\0'); continue
    if mode == 'huge':
        out.write(b'{"id": 1, "result": "' + b'x' * 300000); continue
    if mode == 'error':
        send({'id': c['id'], 'error': {'code': -32000, 'message': 'No such thing'}}); continue
    if mode == 'unknown' and first:
        send({'id': 987654, 'result': {}})
    if mode == 'late' and first:
        first = False
        time.sleep(1.0)
    first = False
    if c['method'] == 'Emit':
        send({'method': 'Test.event', 'params': {'data': 'x' * 10}, 'sessionId': c.get('sessionId', '')})
    reply = {'id': c['id'], 'result': {'method': c['method']}}
    if 'sessionId' in c:
        reply['sessionId'] = c['sessionId']
    send(reply)
)PY";

struct CdpTest : vc::testing::LoopTest {
    std::shared_ptr<cdp::Connection> start(const std::string& mode, std::size_t limit = 1 << 20)
    {
        return on_loop([&]() -> asio::awaitable<std::shared_ptr<cdp::Connection>> {
            cdp::LaunchOptions options{.argv = {"python3", "-c", FAKE_BROWSER, mode},
                                       .max_message_bytes = limit,
                                       .command_timeout = std::chrono::seconds(20)};
            co_return cdp::Connection::launch(co_await asio::this_coro::executor, options);
        });
    }

    // The text of what a command ends with: the reply's method, or the error.
    std::string outcome(const std::shared_ptr<cdp::Connection>& connection, std::string method,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(20000))
    {
        return on_loop([&]() -> asio::awaitable<std::string> {
            std::string text;
            auto failure = co_await vc::caught([](std::shared_ptr<cdp::Connection> c, std::string m,
                                                  std::chrono::milliseconds t, std::string& out) -> asio::awaitable<void> {
                json::value result = co_await c->send(m, {}, {}, t);
                out = std::string(result.at("method").as_string());
            }(connection, method, timeout, text));
            co_return failure ? "error: " + vc::error_text(failure) : text;
        });
    }

    void finish(const std::shared_ptr<cdp::Connection>& connection)
    {
        on_loop([&]() -> asio::awaitable<void> { co_await connection->shutdown(std::chrono::seconds(2)); });
        EXPECT_TRUE(connection->exited());
    }
};

} // namespace

TEST_F(CdpTest, RepliesFindTheirCommandsAndEventsTheirSession)
{
    auto connection = start("echo");
    std::string seen;
    on_loop([&]() -> asio::awaitable<void> {
        auto session = connection->session("S1");
        session->on("Test.event", [&](json::object& params) { seen = std::string(params.at("data").as_string()); });
        // Several commands in flight at once each get their own reply.
        auto a = vc::caught([](std::shared_ptr<cdp::Session> s) -> asio::awaitable<void> {
            json::value r = co_await s->send("Emit");
            EXPECT_EQ(r.at("method"), "Emit");
        }(session));
        json::value b = co_await connection->send("Other.call");
        EXPECT_EQ(b.at("method"), "Other.call");
        EXPECT_FALSE(co_await std::move(a));
    });
    EXPECT_EQ(seen, "xxxxxxxxxx");
    EXPECT_EQ(connection->sent_by_method().at("Emit"), 1u);
    EXPECT_EQ(connection->sent_by_method().at("Other.call"), 1u);
    EXPECT_EQ(connection->pending(), 0u);
    finish(connection);
}

TEST_F(CdpTest, BadInputEndsInErrorsNeverAHang)
{
    struct Case {
        const char* mode;
        const char* error;
    };
    const Case cases[] = {
        {"error", "error: Some.call: No such thing"},
        {"garbage", "error: Some.call: malformed DevTools message"},
        {"huge", "error: Some.call: DevTools message over 65536 bytes"},
        // The program's last stderr line joins the text.
        {"close", "fatal: no display here"},
    };
    for (const Case& c : cases) {
        auto connection = start(c.mode, 65536);
        const std::string text = outcome(connection, "Some.call");
        EXPECT_NE(text.find(c.error), std::string::npos) << c.mode << ": " << text;
        // Once the pipe has ended, every later command fails at once.
        if (std::string_view(c.mode) != "error")
            EXPECT_TRUE(outcome(connection, "Later.call").starts_with("error: Later.call: ")) << c.mode;
        finish(connection);
    }
}

TEST_F(CdpTest, UnknownAndLateRepliesAreDropped)
{
    auto connection = start("unknown");
    EXPECT_EQ(outcome(connection, "First.call"), "First.call");
    EXPECT_EQ(outcome(connection, "Second.call"), "Second.call");
    finish(connection);

    auto late = start("late");
    const std::string timed_out = outcome(late, "Slow.call", std::chrono::milliseconds(200));
    EXPECT_NE(timed_out.find("timed out"), std::string::npos) << timed_out;
    // The late reply (id 1) comes while the next command waits and is
    // dropped; the next command gets its own.
    EXPECT_EQ(outcome(late, "Next.call"), "Next.call");
    EXPECT_EQ(late->pending(), 0u);
    finish(late);
}

TEST_F(CdpTest, ShutdownEndsAProgramThatIgnoresTheClose)
{
    auto connection = start("silent");
    const int pid = connection->pid();
    finish(connection);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(outcome(connection, "After.call").starts_with("error: "));
}

TEST(CdpMessages, FramesSplitAnywhereAndTheLimitCountsTheUnfinishedOne)
{
    cdp::MessageFramer framer(8);
    std::vector<std::string> seen;
    auto collect = [&](std::string_view text) {
        seen.emplace_back(text);
        return true;
    };
    EXPECT_TRUE(framer.feed("ab", collect));
    EXPECT_TRUE(framer.feed(std::string_view("c\0\0de", 5), collect));
    EXPECT_EQ(seen, (std::vector<std::string>{"abc", ""}));
    EXPECT_EQ(framer.buffered(), 2u);
    // A handler that stops the reading keeps the rest unread.
    EXPECT_TRUE(framer.feed(std::string_view("f\0g\0", 4), [&](std::string_view text) {
        seen.emplace_back(text);
        return false;
    }));
    EXPECT_EQ(seen.back(), "def");
    EXPECT_FALSE(framer.feed("123456789", collect));
}

TEST(CdpMessages, RepliesEventsAndTheRest)
{
    struct Case {
        const char* text;
        cdp::Message::Kind kind;
        const char* error;
    };
    const Case cases[] = {
        {R"({"id":3,"result":{"a":1}})", cdp::Message::Kind::Reply, ""},
        {R"({"id":3,"error":{"code":-32000,"message":"No target"}})", cdp::Message::Kind::Reply, "No target"},
        // An error without a text is still an error.
        {R"({"id":3,"error":{"message":""}})", cdp::Message::Kind::Reply, "error"},
        {R"({"id":3,"error":7})", cdp::Message::Kind::Reply, "7"},
        {R"({"method":"Page.loadEventFired","sessionId":"S","params":{"timestamp":1}})", cdp::Message::Kind::Event, ""},
        {R"({"method":7})", cdp::Message::Kind::Other, ""},
        {R"({})", cdp::Message::Kind::Other, ""},
        {R"([1])", cdp::Message::Kind::Malformed, ""},
        {R"({"id":)", cdp::Message::Kind::Malformed, ""},
    };
    for (const Case& c : cases) {
        const cdp::Message m = cdp::read_message(c.text);
        EXPECT_EQ(m.kind, c.kind) << c.text;
        EXPECT_EQ(m.error, c.error) << c.text;
    }
    const cdp::Message event = cdp::read_message(R"({"method":"A.b","sessionId":"S","params":{"data":"xyz"}})");
    EXPECT_EQ(event.method, "A.b");
    EXPECT_EQ(event.session_id, "S");
    EXPECT_EQ(event.params.at("data"), "xyz");
    EXPECT_EQ(cdp::read_message(R"({"id":"x","result":{}})").id, std::nullopt);
    EXPECT_EQ(cdp::read_message(R"({"id":9,"result":{}})").id, 9);
}
