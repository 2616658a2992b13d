/*
 * Checks the desktop origin match, the preflight and decorated answers, and the origin guard on
 * requests built in memory, with no server running. with_headers makes each request, which goes
 * straight to the function under test. The guard is driven by a table of Origin and Host pairs,
 * and each row is put to both origin_allowed and origin_check, which have to agree.
 */
#include "quorv_ai_agent_vyn/web/http/cors.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/web/http/desktop_origins.hpp"

namespace quorv_ai_agent_vyn::web {
namespace {

// Sets both forms of the method from the same text, as the parsed value alone would not reach
// preflight, which compares method_text.
Request with_headers(Headers headers, std::string method = "GET")
{
    Request r;
    r.method_text = method;
    r.method = parse_method(method);
    r.headers = std::move(headers);
    return r;
}

TEST(Cors, DesktopOrigins)
{
    for (std::string_view o : DESKTOP_ORIGINS) EXPECT_TRUE(is_desktop_origin(o)) << o;
    EXPECT_TRUE(is_desktop_origin("PLIMO://LocalHost//"));
    EXPECT_TRUE(is_desktop_origin("https://plimo.localhost/"));
    // Near misses: the match is on the whole text, so a leading blank or a port is enough to fail.
    EXPECT_FALSE(is_desktop_origin(" plimo://localhost"));
    EXPECT_FALSE(is_desktop_origin("plimo://localhost:1"));
    EXPECT_FALSE(is_desktop_origin("null"));
    EXPECT_FALSE(is_desktop_origin(""));
}

TEST(Cors, PreflightAnswersWithExactlySixFields)
{
    // The lower-case method must still count as OPTIONS, and the origin's capital and slash must
    // come back unchanged in Allow-Origin.
    auto pre = DesktopCorsMiddleware::preflight(with_headers({{"Origin", "Plimo://localhost/"}}, "options"));
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204);
    EXPECT_TRUE(pre->body.empty());
    Headers expected = {
        {"Access-Control-Allow-Origin", "Plimo://localhost/"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Vary", "Origin"},
        {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, X-Plimo-Token"},
        {"Access-Control-Max-Age", "600"},
    };
    // Compares the whole list, so an extra field or another order fails too.
    EXPECT_EQ(pre->headers, expected);
    // Each of these lacks one condition: a desktop origin, an origin at all, and the OPTIONS
    // method.
    EXPECT_FALSE(DesktopCorsMiddleware::preflight(with_headers({{"Origin", "http://evil"}}, "OPTIONS")));
    EXPECT_FALSE(DesktopCorsMiddleware::preflight(with_headers({}, "OPTIONS")));
    EXPECT_FALSE(DesktopCorsMiddleware::preflight(with_headers({{"Origin", "plimo://localhost"}}, "GET")));
}

TEST(Cors, DecorateAppendsAndOnlyTheFirstOriginCounts)
{
    Headers h = {{"Vary", "Accept-Encoding"}};
    DesktopCorsMiddleware::decorate(with_headers({{"origin", "http://plimo.localhost"}}), h);
    // One field was there and three are appended, so the new Vary is at index 3 and the old one
    // still at 0.
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0], (Header{"Vary", "Accept-Encoding"}));
    EXPECT_EQ(h[3], (Header{"Vary", "Origin"}));

    // The desktop origin comes second here, so nothing may be added.
    Headers untouched;
    DesktopCorsMiddleware::decorate(
        with_headers({{"Origin", "http://evil.example"}, {"Origin", "plimo://localhost"}}), untouched);
    EXPECT_TRUE(untouched.empty());
}

TEST(Cors, OriginCheckTable)
{
    struct Case {
        // nullopt means that the field is not sent, which differs from a field sent empty.
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool allowed;
    };
    const Case cases[] = {
        // allowed
        {std::nullopt, "127.0.0.1:8000", true},
        {"   ", "127.0.0.1:8000", true},
        {"plimo://localhost", "evil.example", true},
        {"https://plimo.localhost/", std::nullopt, true},
        {"http://127.0.0.1:8000", "127.0.0.1:8000", true},
        {"https://127.0.0.1:8000", "127.0.0.1:8000", true},
        {"HTTP://LOCALHOST:8000", "localhost:8000", true},
        {" http://127.0.0.1:8000 ", " 127.0.0.1:8000 ", true},
        {"http://127.0.0.1:8000/path?q", "127.0.0.1:8000", true},
        {"http://[::1]:8000", "[::1]:8000", true},
        // refused
        {"null", "127.0.0.1:8000", false},
        {"file://", "127.0.0.1:8000", false},
        {"ftp://127.0.0.1:8000", "127.0.0.1:8000", false},
        {"http://localhost", "localhost:80", false},
        {"http://localhost:8000", "127.0.0.1:8000", false},
        {"http://evil.example", std::nullopt, false},
        {"http://evil.example", "", false},
        {"http://", "", false},
        {"http:127.0.0.1:8000", "127.0.0.1:8000", false},
        {"http://[::1:8000", "[::1:8000", false},
        {"http://[zz]:8000", "[zz]:8000", false},
        {"localhost:8000", "localhost:8000", false},
    };
    for (const auto& c : cases) {
        Headers h;
        if (c.origin) h.emplace_back("Origin", *c.origin);
        if (c.host) h.emplace_back("Host", *c.host);
        Request r = with_headers(h, "POST");
        SCOPED_TRACE(c.origin.value_or("<none>") + " / " + c.host.value_or("<none>"));
        EXPECT_EQ(origin_allowed(r), c.allowed);
        // A refusal must be present exactly when the guard says no.
        auto refusal = origin_check(r);
        EXPECT_EQ(refusal.has_value(), !c.allowed);
        if (refusal) {
            EXPECT_EQ(refusal->status, 403);
            EXPECT_EQ(refusal->body, R"({"error":"origin check failed"})");
        }
    }
}

TEST(Cors, OriginCheckReadsOnlyTheFirstOrigin)
{
    // The first origin, "evil.example", differs from Host "x", and the desktop origin after it
    // must not rescue the request.
    Request r = with_headers({{"Origin", "http://evil.example"}, {"Origin", "plimo://localhost"}, {"Host", "x"}});
    EXPECT_FALSE(origin_allowed(r));
}

} // namespace
} // namespace quorv_ai_agent_vyn::web
