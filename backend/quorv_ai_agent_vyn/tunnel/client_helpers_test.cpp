#include "quorv_ai_agent_vyn/tunnel/client.hpp"

#include <algorithm>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/net/ws_client.hpp"

namespace {

namespace tunnel = quorv_ai_agent_vyn::tunnel;
namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;

TEST(TunnelAddresses, HttpOriginAndTunnelAddressFollowTheRouterAddress)
{
    struct Case {
        const char* router;
        const char* http;
        const char* ws;
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443", "https://127.0.0.1:8443", "wss://127.0.0.1:8443/ws/tunnel"},
        {"http://127.0.0.1:9000/base//?x=1#top", "http://127.0.0.1:9000", "ws://127.0.0.1:9000/base/ws/tunnel"},
        {"wss://127.0.0.1/", "https://127.0.0.1", "wss://127.0.0.1/ws/tunnel"},
        {"HTTPS://127.0.0.1", "https://127.0.0.1", "wss://127.0.0.1/ws/tunnel"},
        {"//127.0.0.1:9000/x", "http://127.0.0.1:9000", "ws://127.0.0.1:9000/x/ws/tunnel"},
        {"http://127.0.0.1/p;q?x", "http://127.0.0.1", "ws://127.0.0.1/p/ws/tunnel"},
        {"ws://user@[::1]:7/a/", "http://user@[::1]:7", "ws://user@[::1]:7/a/ws/tunnel"}, // netloc kept as written
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tunnel::http_base(c.router), c.http) << c.router;
        EXPECT_EQ(tunnel::ws_url(c.router), c.ws) << c.router;
    }
}

TEST(TunnelAddresses, RouterHostIsLowerCasedAndThePortOnlyWhenWritten)
{
    EXPECT_EQ(tunnel::router_host("https://Router.Example:8443/x").host, "router.example");
    EXPECT_EQ(tunnel::router_host("https://Router.Example:8443/x").port, 8443);
    EXPECT_EQ(tunnel::router_host("https://10.0.0.1").port, std::nullopt);
    EXPECT_EQ(tunnel::router_host("http://[::1]:9/").host, "::1");
    EXPECT_EQ(tunnel::router_host("http://[::1]:9/").port, 9);
    EXPECT_EQ(tunnel::router_host("relative/path").host, "");
}

std::string segment(const std::string& payload)
{
    std::string text = vc::base64_encode(payload);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

TEST(TunnelToken, SubjectOfTheTokenOrEmpty)
{
    struct Case {
        std::string token;
        std::string sub;
    };
    const Case cases[] = {
        {"h." + segment(R"({"sub": " u1 "})") + ".s", "u1"},
        {"  h." + segment(R"({"sub": "u2"})") + ".s  ", "u2"}, // blanks around the token
        {"h." + segment(R"({"sub": 42})") + ".s", "42"},
        {"h." + segment(R"({"sub": null})") + ".s", ""},
        {"h." + segment(R"({"name": "x"})") + ".s", ""},
        {"h." + segment(R"(["sub"])") + ".s", ""},
        {"h." + segment("not json") + ".s", ""},
        {"h.***.s", ""},
        {"nodot", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel::jwt_sub(c.token), c.sub) << c.token;
}

TEST(TunnelCookies, UpgradeHeaderKeepsFirstPlaceAndLastValueOfEachName)
{
    vc::CookieJar jar;
    jar.set("A", "1");
    jar.set("B", "2");
    jar.set("A", "3", "127.0.0.1");
    jar.set("C", "elsewhere", "other.example");
    // Cookies of another host stay out, whatever the jar holds.
    EXPECT_EQ(jar.header_for("127.0.0.1", "/ws/tunnel", false), "A=3; B=2");
    EXPECT_EQ(vc::CookieJar().header_for("127.0.0.1", "/", false), "");
}

TEST(TunnelClose, ClassificationReadsTheCodeBeforeTheText)
{
    struct Case {
        std::optional<int> code;
        std::string text;
        tunnel::CloseDisposition expected;
    };
    using D = tunnel::CloseDisposition;
    const Case cases[] = {
        {1013, "", D::Affinity},
        {1012, "whatever", D::Affinity},
        {1006, "connection dropped", D::Backoff},
        {1001, "upstream 503", D::Normal},           // code wins over a marker
        {1000, "", D::Normal},
        {std::nullopt, "Server error '502 Bad Gateway' for url 'x'", D::Affinity},
        {std::nullopt, "Multiple cookies exist with name=vyn-mcp-router-affinity", D::Affinity},
        {std::nullopt, "SERVICE UNAVAILABLE", D::Affinity}, // any letter case
        {std::nullopt, "port 15030 refused", D::Affinity},   // 1503 inside a number holds 503
        {std::nullopt, "connect refused", D::Backoff},
        {std::nullopt, "", D::Backoff},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tunnel::classify_close(c.code, c.text), c.expected) << c.text;

    EXPECT_EQ(tunnel::classify_close(std::make_exception_ptr(vc::WsClosedError(1013, ""))), D::Affinity);
    EXPECT_EQ(tunnel::classify_close(std::make_exception_ptr(vc::CookieConflictError("x"))), D::Affinity);
    EXPECT_EQ(tunnel::classify_close(std::make_exception_ptr(42)), D::Backoff);
    EXPECT_EQ(tunnel::disposition_name(D::Affinity), "affinity");
}

TEST(TunnelClose, ReasonIsCutToItsFirst200Characters)
{
    std::string reason;
    for (int i = 0; i < 150; ++i)
        reason += "ж"; // two bytes each
    reason += std::string(150, 'x');
    const std::string cut = tunnel::close_reason_text(reason);
    EXPECT_EQ(cut, std::string(reason.data(), 300 + 50));
    EXPECT_EQ(tunnel::close_reason_text("short"), "short");
}

TEST(TunnelFrames, GoldenEncodings)
{
    struct Case {
        json::value frame;
        std::string text;
    };
    json::object invalid{{"type", "rpc_response"}, {"jsonrpc", json::object{{"id", 7}, {"result", "a\xff" "b\xed\xa0\x80"}}}};
    const Case cases[] = {
        {json::object{{"type", "ping"}}, R"({"type": "ping"})"},
        {json::object{{"type", "bind"}, {"task_id", "t1"}, {"platform", "linux"}, {"shell", "bash"}},
         R"({"type": "bind", "task_id": "t1", "platform": "linux", "shell": "bash"})"},
        {json::object{{"type", "control"}, {"id", "r"}, {"method", "m"}, {"params", json::object{}}},
         R"({"type": "control", "id": "r", "method": "m", "params": {}})"},
        // Cyrillic and an emoji (a pair of escapes).
        {json::object{{"type", "rpc_response"}, {"text", "Привет 😀"}},
         R"({"type": "rpc_response", "text": "\u041f\u0440\u0438\u0432\u0435\u0442 \ud83d\ude00"})"},
        // Invalid bytes and a lone surrogate as "?", in values and keys.
        {invalid, R"({"type": "rpc_response", "jsonrpc": {"id": 7, "result": "a?b?"}})"},
        {json::object{{"k\xed\xb0\x80", json::array{1, true, nullptr, 1.5}}}, R"({"k?": [1, true, null, 1.5]})"},
    };
    for (const auto& c : cases) {
        const std::string text = tunnel::encode_frame(c.frame);
        EXPECT_EQ(text, c.text);
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    }
}

} // namespace
