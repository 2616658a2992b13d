#include "quorv_ai_agent_vyn/auth/provider.hpp"

#include <cstdlib>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/async/clock.hpp"
#include "quorv_ai_agent_vyn/common/async/event_loop.hpp"
#include "quorv_ai_agent_vyn/common/text/ids.hpp"
#include "quorv_ai_agent_vyn/common/testing/loop_test.hpp"

namespace va = quorv_ai_agent_vyn::auth;
namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// base64url without padding, as a JWT segment.
std::string segment(std::string_view bytes)
{
    std::string text = vc::base64_encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

TEST(DecodeJwtPayload, EdgeCases)
{
    const std::string claims = R"({"sub":"u-1","exp":1700000000,"roles":["a","b"],"ratio":0.5})";
    const std::string payload = segment(claims);
    struct Case {
        std::string name;
        std::string token;
        std::string expected; // JSON text of the result
    };
    const Case cases[] = {
        {"three pieces", "h." + payload + ".sig", claims},
        {"an empty or forged signature changes nothing", "x." + payload + ".", claims},
        {"two pieces", "h." + payload, claims},
        {"further pieces are ignored", "h." + payload + ".s.extra", claims},
        {"no dot", payload, "{}"},
        {"empty text", "", "{}"},
        {"length 1 more than a multiple of 4", "h." + segment(R"({"a":1})") + "x.s", "{}"},
        {"two padding characters added", "h." + segment(R"({"a":1})") + ".s", R"({"a":1})"},   // 10 chars
        {"one padding character added", "h." + segment(R"({"ab":1})") + ".s", R"({"ab":1})"},  // 11 chars
        {"padding already present", "h." + vc::base64_encode(R"({"a":1})") + ".s", R"({"a":1})"},
        {"url-safe characters decode", "h." + segment(R"({"q":"??>>"})") + ".s", R"({"q":"??>>"})"},
        {"array payload", "h." + segment("[1,2]") + ".s", "{}"},
        {"string payload", "h." + segment("\"sub\"") + ".s", "{}"},
        {"number payload", "h." + segment("42") + ".s", "{}"},
        {"true payload", "h." + segment("true") + ".s", "{}"},
        {"false payload", "h." + segment("false") + ".s", "{}"},
        {"null payload", "h." + segment("null") + ".s", "{}"},
        {"invalid UTF-8", "h." + segment("{\"a\":\"\xc3\x28\"}") + ".s", "{}"},
        {"not JSON", "h." + segment("{nope") + ".s", "{}"},
        {"not base64url", "h.@@@@.s", "{}"},
        {"non-ASCII segment", "h.\xc3\xa9\xc3\xa9.s", "{}"},
    };
    for (const auto& c : cases) {
        json::object got = va::decode_jwt_payload(c.token);
        EXPECT_EQ(json::value(got), json::parse(c.expected)) << c.name;
    }
    // Claims keep their JSON types.
    json::object got = va::decode_jwt_payload("h." + payload + ".s");
    EXPECT_TRUE(got["exp"].is_int64());
    EXPECT_TRUE(got["roles"].is_array());
    EXPECT_TRUE(got["ratio"].is_double());
}

// The clock outlives the loop: a timer the loop had no turn left to end is
// destroyed with the loop, and leaves its clock's list then.
struct ProviderTestClock {
    vc::ScaledClock clock{1.0};
};

struct OidcProviderTest : ProviderTestClock, vc::testing::LoopTest {
    vc::WorkerPool pool{1};

    std::shared_ptr<va::OidcProvider> make(va::OidcProviderOptions options)
    {
        options.clock = &clock;
        return on_loop([&] { return va::OidcProvider::create(loop.executor(), pool, std::move(options)); });
    }
    void drop(std::shared_ptr<va::OidcProvider>& p)
    {
        on_loop([&] { p.reset(); });
    }
};

TEST_F(OidcProviderTest, SettingsFallBackAndAreCleaned)
{
    auto p = make({.issuer = "https://idp.test/realms/r//", .client_id = "  cli  ", .scope = " openid "});
    EXPECT_EQ(p->issuer(), "https://idp.test/realms/r");
    EXPECT_EQ(p->client_id(), "cli");
    EXPECT_EQ(p->scope(), "openid");
    drop(p);

    ::unsetenv(std::string(va::KEYCLOAK_ISSUER_ENV).c_str());
    p = make({});
    EXPECT_EQ(p->issuer(), va::KEYCLOAK_ISSUER);
    EXPECT_EQ(p->client_id(), "account");
    EXPECT_EQ(p->scope(), "openid offline_access email profile");
    drop(p);

    ::setenv(std::string(va::KEYCLOAK_ISSUER_ENV).c_str(), " http://127.0.0.1:9/realms/dev/ ", 1);
    p = make({});
    EXPECT_EQ(p->issuer(), "http://127.0.0.1:9/realms/dev");
    drop(p);
    ::setenv(std::string(va::KEYCLOAK_ISSUER_ENV).c_str(), "   ", 1);
    EXPECT_EQ(va::keycloak_issuer(), va::KEYCLOAK_ISSUER) << "a blank override counts as none";
    ::unsetenv(std::string(va::KEYCLOAK_ISSUER_ENV).c_str());
}

TEST_F(OidcProviderTest, ANewProviderIsAnonymous)
{
    auto p = make({.issuer = "https://idp.test/realms/r"});
    va::AuthStatus s = p->status();
    EXPECT_FALSE(s.authenticated);
    EXPECT_TRUE(s.user.empty());
    EXPECT_EQ(s.expires_at, 0.0);
    EXPECT_TRUE(s.login.empty());
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(p->bearer_token(), "");
    EXPECT_FALSE(p->has_refresh_token());
    EXPECT_FALSE(p->has_login_in_progress());
    drop(p);
}

TEST_F(OidcProviderTest, AnIssuerInTheClearIsRefusedBeforeAnyRequest)
{
    // A name that never resolves: the refusal must come before any lookup.
    auto p = make({.issuer = "http://idp.example/realms/r"});
    EXPECT_THROW(on_loop([&] { return p->start_login(); }), va::InsecureIssuerError);
    EXPECT_FALSE(p->has_login_in_progress());
    va::AuthStatus s = on_loop([&] { return p->status_once(); });
    EXPECT_FALSE(s.authenticated) << "no refresh token: nothing to send";
    on_loop([&] { return p->close(); });
    drop(p);
}

} // namespace
