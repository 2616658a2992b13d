/*
 * Tests the jar through its public methods: fields go in through store() or set(), and the checks
 * read back the listing, the header text or the size. The first test follows one jar through
 * ordering, lookup conflicts and removal, so its steps depend on each other. The second runs a
 * table of attributes, with a fresh jar for each row, and the last covers replacement and
 * deletion.
 */
#include "quorv_ai_agent_vyn/common/net/cookie_jar.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/net/http_errors.hpp"

namespace quorv_ai_agent_vyn::common {
namespace {

// Prints the jar in its own order with domain and path, so one comparison checks order, scope and
// values together.
std::string listing(const CookieJar& jar)
{
    std::string out;
    for (const auto& c : jar.all())
        out += "[" + c.domain + " " + c.path + " " + c.name + "=" + c.value + "]";
    return out;
}

TEST(CookieJar, KeepsDomainPathNameOrderAndOneValuePerNameInHeaders)
{
    CookieJar jar;
    // There is no Path attribute, so the cookie gets the request path up to its last slash,
    // "/api/v1".
    jar.store("b=1", "router.test", "/api/v1/x");
    jar.store("a=2; Path=/", "router.test", "/");
    jar.set("b", "restored");
    jar.store("b=3; Path=/", "router.test", "/");
    EXPECT_EQ(listing(jar), "[ / b=restored][router.test / a=2][router.test / b=3][router.test /api/v1 b=1]");
    // First place of a name, last value in jar order.
    EXPECT_EQ(jar.header_all(), "b=1; a=2");
    // "/api/v1" does not cover "/health", so the last matching b is 3. On the next line it does,
    // and 1 takes over without changing the place of b.
    EXPECT_EQ(jar.header_for("router.test", "/health", false), "b=3; a=2");
    EXPECT_EQ(jar.header_for("router.test", "/api/v1/tasks", false), "b=1; a=2");
    EXPECT_EQ(jar.header_for("elsewhere.test", "/", false), "b=restored");
    // Three cookies named b are held here, so a lookup by name alone is ambiguous. Domain and path
    // together narrow it to one.
    EXPECT_THROW(jar.get("b"), CookieConflictError);
    EXPECT_EQ(jar.get("b", std::string_view(""), std::string_view("/")), "restored");
    EXPECT_EQ(jar.get("a"), "2");
    EXPECT_EQ(jar.get("none"), std::nullopt);
    EXPECT_EQ(jar.remove_named("b"), 3u);
    EXPECT_EQ(listing(jar), "[router.test / a=2]");
    EXPECT_TRUE(jar.remove("router.test", "/", "a"));
    EXPECT_EQ(jar.size(), 0u);
}

TEST(CookieJar, AttributesDecideWhereACookieGoes)
{
    struct Case {
        std::string set_cookie;
        std::string host;
        std::string request_host;
        std::string request_path;
        bool secure_channel;
        std::string expected_header;
    };
    const Case cases[] = {
        {"n=v", "a.example.com", "b.example.com", "/", false, ""},                         // host-only
        {"n=v; Domain=example.com", "a.example.com", "b.example.com", "/", false, "n=v"},  // domain cookie
        {"n=v; Domain=.example.com", "a.example.com", "example.com", "/", false, "n=v"},
        {"n=v; Domain=other.com", "a.example.com", "other.com", "/", false, ""},           // rejected
        {"n=v; Path=/api", "h", "h", "/api/x", false, "n=v"},
        {"n=v; Path=/api", "h", "h", "/apix", false, ""},
        {"n=v; Path=/api", "h", "h", "/api", false, "n=v"},
        {"n=v; Secure", "h", "h", "/", false, ""},
        {"n=v; Secure", "h", "h", "/", true, "n=v"},
        {"n=v; Max-Age=0", "h", "h", "/", false, ""},
        {"n=v; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "h", "h", "/", false, ""},
        {"n=v; Expires=Wed, 21-Oct-2099 07:28:00 GMT", "h", "h", "/", false, "n=v"},
        {"n=v; Max-Age=100; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "h", "h", "/", false, "n=v"},
        // Times beyond what the clock holds stay on their side of now.
        {"n=v; Expires=Fri, 02 Jan 0210 00:00:00 GMT", "h", "h", "/", false, ""},
        {"n=v; Expires=Fri, 02 Jan 99999 00:00:00 GMT", "h", "h", "/", false, "n=v"},
        {"n=v; Max-Age=9223372036854775807", "h", "h", "/", false, "n=v"},
        {"n=v; Max-Age=-9223372036854775808", "h", "h", "/", false, ""},
        {"n=v; Max-Age=-9999999999", "h", "h", "/", false, ""},
        {"n=v; Max-Age=9999999999", "h", "h", "/", false, "n=v"},
        {" n = v w ; HttpOnly; SameSite=Lax", "h", "h", "/", false, "n=v w"},
        {"novalue", "h", "h", "/", false, ""},
        {"=v", "h", "h", "/", false, ""},
    };
    for (const auto& c : cases) {
        CookieJar jar;
        // The request path is "/", so rows without a Path attribute get a cookie that covers the
        // whole host, and the result depends on the attribute under test.
        jar.store(c.set_cookie, c.host, "/");
        EXPECT_EQ(jar.header_for(c.request_host, c.request_path, c.secure_channel), c.expected_header)
            << c.set_cookie << " from " << c.host << " to " << c.request_host << c.request_path;
    }
}

TEST(CookieJar, LaterAnswersReplaceAndDelete)
{
    CookieJar jar;
    jar.store("k=1", "h", "/");
    jar.store("k=2", "h", "/");
    EXPECT_EQ(jar.header_all(), "k=2");
    // The new value does not matter: a negative Max-Age puts the expiry in the past, and the
    // cookie with the same domain, path and name is removed.
    jar.store("k=gone; Max-Age=-1", "h", "/");
    EXPECT_EQ(jar.size(), 0u);
}

} // namespace
} // namespace quorv_ai_agent_vyn::common
