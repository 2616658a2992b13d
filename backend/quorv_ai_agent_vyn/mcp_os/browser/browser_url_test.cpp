/*
 * Exercises the address functions with a table of inputs, direct calls to the helpers and random
 * text. Each table row goes through normalisation and validation independently, so a refused
 * address still has an expected absolute form. The random run asserts only that nothing throws,
 * not what is returned.
 */
#include "quorv_ai_agent_vyn/mcp_os/browser/browser_url.hpp"

#include <random>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace mb = quorv_ai_agent_vyn::mcp_os::browser;

namespace {

// One input with both expected results. The normalised text is compared even when a refusal is
// expected, because normalisation itself never refuses.
struct PolicyCase {
    const char* input;
    const char* normalized;
    const char* refusal; // nullptr: accepted
};

const PolicyCase POLICY_CASES[] = {
    {"", "", "url is required"},
    {"   \t\n", "", "url is required"},
    {"\u00a0\u3000", "", "url is required"}, // no-break and ideographic spaces
    {"localhost", "http://localhost", nullptr},
    {"localhost:3000", "http://localhost:3000", nullptr},
    {"LocalHost:8080/x?y#z", "http://LocalHost:8080/x?y#z", nullptr},
    {"localhost.", "http://localhost.", nullptr},
    {"127.5.6.7", "http://127.5.6.7", nullptr},
    {"0.0.0.0:9000", "http://0.0.0.0:9000", nullptr},
    {"[::1]:8080/p", "http://[::1]:8080/p", nullptr},
    {"::1", "https://::1", nullptr},
    {"[::1", "https://[::1", "invalid URL"},
    {"user@localhost:5000", "http://user@localhost:5000", nullptr},
    {"192.168.1.1", "https://192.168.1.1", nullptr},
    {"printer:631/jobs", "https://printer:631/jobs", nullptr},
    {"/abc", "https:///abc", nullptr},
    {"10.0.0.5:8080/a", "https://10.0.0.5:8080/a", nullptr},
    {"//10.0.0.5/x", "https://10.0.0.5/x", nullptr},
    {"http:10.0.0.5", "http://10.0.0.5", nullptr},
    {"HTTPS:/10.0.0.5", "https://10.0.0.5", nullptr},
    {"HTTP://10.0.0.5/", "HTTP://10.0.0.5/", nullptr},
    {"http:", "https://http:", nullptr},
    {"ftp://10.0.0.5/f", "ftp://10.0.0.5/f", "blocked URL scheme: ftp"},
    {"FILE:///tmp/a", "FILE:///tmp/a", "blocked URL scheme: file"},
    {"  FILE:///tmp/a  ", "FILE:///tmp/a", "blocked URL scheme: file"},
    {"chrome:foo", "https://chrome:foo", "blocked URL scheme: chrome"},
    {"view-source:http://10.0.0.5/", "https://view-source:http://10.0.0.5/", "blocked URL scheme: view-source"},
    {"CHROME-ERROR:x", "https://CHROME-ERROR:x", "blocked URL scheme: chrome-error"},
    {"about:blank", "about:blank", nullptr},
    {"ABOUT:config", "ABOUT:config", nullptr},
    {"about:", "about:", nullptr},
    {"data:text/html,hi", "https://data:text/html,hi", nullptr},
    {"data://x", "data://x", nullptr},
    {"hello world", "https://hello world", nullptr},
    {"169.254.169.254", "https://169.254.169.254", "blocked host: 169.254.169.254"},
    {"https://169.254.169.254./x", "https://169.254.169.254./x", "blocked host: 169.254.169.254"},
    {"METADATA.", "https://METADATA.", "blocked host: metadata"},
    {"http://user@metadata:8080/", "http://user@metadata:8080/", "blocked host: metadata"},
    {"metadata.google.internal/computeMetadata/v1/", "https://metadata.google.internal/computeMetadata/v1/",
     "blocked host: metadata.google.internal"},
    {"ws://10.0.0.5/", "ws://10.0.0.5/", "blocked URL scheme: ws"},
    // The host as the browser reads it: every numeric spelling of the
    // metadata address, and its IPv4-mapped IPv6 form.
    {"http://2852039166/", "http://2852039166/", "blocked host: 169.254.169.254"},
    {"http://0xa9fea9fe/", "http://0xa9fea9fe/", "blocked host: 169.254.169.254"},
    {"http://0251.0376.0251.0376/", "http://0251.0376.0251.0376/", "blocked host: 169.254.169.254"},
    {"http://169.254.43518/", "http://169.254.43518/", "blocked host: 169.254.169.254"},
    {"http://0xA9.0xFE.0xA9.0xFE/", "http://0xA9.0xFE.0xA9.0xFE/", "blocked host: 169.254.169.254"},
    {"http://169.16689662/", "http://169.16689662/", "blocked host: 169.254.169.254"},
    {"http://[::ffff:169.254.169.254]/", "http://[::ffff:169.254.169.254]/", "blocked host: 169.254.169.254"},
    {"http://[::ffff:a9fe:a9fe]/", "http://[::ffff:a9fe:a9fe]/", "blocked host: 169.254.169.254"},
    {"http://169.254.169.%32%35%34/", "http://169.254.169.%32%35%34/", "blocked host: 169.254.169.254"},
    {"http://169.254.169.254\\@example.com/", "http://169.254.169.254\\@example.com/", "blocked host: 169.254.169.254"},
    {"http://4294967296/", "http://4294967296/", "invalid URL"},
    {"http://1.2.3.4.5/", "http://1.2.3.4.5/", "invalid URL"},
    {"http://169.254.169.255/", "http://169.254.169.255/", nullptr},
    {"http://a9fea9fe.example/", "http://a9fea9fe.example/", nullptr},
};

} // namespace

// Both functions get the raw input, since validation does its own stripping and normalising. Each
// failure prints the input, which identifies the row.
TEST(BrowserUrlPolicy, EveryRowNormalisesAndValidates)
{
    for (const PolicyCase& c : POLICY_CASES) {
        EXPECT_EQ(mb::normalize_navigation_url(c.input), c.normalized) << c.input;
        const auto refusal = mb::validate_navigation_url(c.input);
        // The value_or text makes a wrongly accepted address show up as a plain mismatch instead
        // of reading an empty optional.
        if (c.refusal)
            EXPECT_EQ(refusal.value_or("(accepted)"), c.refusal) << c.input;
        else
            EXPECT_FALSE(refusal) << c.input << ": " << *refusal;
    }
}

// Calls the helpers directly for edge cases that the policy table reaches only indirectly or not
// at all.
TEST(BrowserUrlPolicy, HelpersFollowTheirTables)
{
    EXPECT_EQ(mb::http_fallback_url("HTTPS://10.0.0.5/a"), "http://10.0.0.5/a");
    EXPECT_EQ(mb::http_fallback_url("https://[::1]:8/"), "http://[::1]:8/");
    // Only https has a plain twin; an address that is already http yields none.
    EXPECT_FALSE(mb::http_fallback_url("http://10.0.0.5/"));
    EXPECT_FALSE(mb::http_fallback_url("about:blank"));
    // User information ends at the last "@", then the brackets and port are removed.
    EXPECT_EQ(mb::hostname_of_schemeless("u@v@[::1]:80"), "::1");
    EXPECT_EQ(mb::hostname_of_schemeless("LOCALHOST:80"), "localhost");
    // An unclosed bracket is kept in the result, so it cannot be mistaken for a loopback host.
    EXPECT_EQ(mb::hostname_of_schemeless("[::1"), "[::1");
    // The "?" ends the host even though a slash comes later.
    EXPECT_EQ(mb::hostname_of_schemeless("10.0.0.5?x/y"), "10.0.0.5");
    EXPECT_EQ(mb::hostname_of_schemeless("/x"), "");
    EXPECT_TRUE(mb::prefer_http_for_host("LOCALHOST.."));
    EXPECT_TRUE(mb::prefer_http_for_host("127.9.9.9"));
    // Names must match whole; ending in "localhost" is not enough.
    EXPECT_FALSE(mb::prefer_http_for_host("devlocalhost"));
    EXPECT_FALSE(mb::prefer_http_for_host("10.0.0.1"));
    // Compares serialised text, so the order of the members counts too.
    EXPECT_EQ(boost::json::serialize(mb::browser_tool_result("no", true)),
              R"({"content":[{"type":"text","text":"no"}],"isError":true})");
}

// Looks for exceptions such as the one substr throws when a position lies past the end of the
// text.
TEST(BrowserUrlPolicy, RandomTextNeverThrows)
{
    // The fixed seed and plain modulo draws repeat the same texts on every run, so a failure can
    // be reproduced.
    std::mt19937 random(76);
    // Holds the characters the parsers branch on. Bytes are drawn singly, so the multi-byte spaces
    // at the end mostly arrive torn, as invalid UTF-8.
    const std::string alphabet = "aZ09:/\\?#@[].%-+ \t\nhtpsfileHTTPx\xc2\xa0\xe3\x80\x80";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Lengths run from 0 to 23, so empty text is covered.
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i)
            text.push_back(alphabet[random() % alphabet.size()]);
        // split_url is also called on its own because validation only hands it normalised text.
        EXPECT_NO_THROW({
            (void)mb::validate_navigation_url(text);
            (void)mb::normalize_navigation_url(text);
            (void)mb::split_url(text);
        }) << text;
    }
}
