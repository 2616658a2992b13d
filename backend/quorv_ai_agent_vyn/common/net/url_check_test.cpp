/*
 * Runs two tables through is_loopback_host and url_may_carry_secret and compares each answer with
 * the expected one. The refused entries matter as much as the accepted ones, since they pin where
 * a secret must not go.
 */
#include "quorv_ai_agent_vyn/common/net/url_check.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace vc = quorv_ai_agent_vyn::common;

namespace {

TEST(UrlCheck, LoopbackHosts)
{
    struct Case {
        std::string_view host;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true},   {"127.255.1.2", true}, {"::1", true},        {"localhost", true},
        {"128.0.0.1", false},  {"10.0.0.1", false},   {"::2", false},       {"0.0.0.0", false},
        {"127.1", false},      // short forms are names, not addresses
        {"localhost.example", false}, {"", false},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed host names the entry that
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(vc::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(UrlCheck, UrlsThatMayCarryASecret)
{
    struct Case {
        std::string_view url;
        bool allowed;
    };
    // Upper-case entries check that scheme and host ignore case. "ftp" to a loopback address shows
    // that the host alone is not enough.
    const Case cases[] = {
        {"https://idp.example/realms/r", true},
        {"wss://router.example/ws/tunnel", true},
        {"HTTPS://IDP.EXAMPLE", true},
        {"http://127.0.0.1:8080/realms/r", true},
        {"http://localhost:9/x", true},
        {"http://LOCALHOST/x", true},
        {"ws://[::1]:5/ws", true},
        {"http://idp.example/realms/r", false},   // the network, in the clear
        {"ws://10.0.0.2/ws", false},
        {"http://127.0.0.1.example/x", false},    // a name that merely starts like an address
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1:8080", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vc::url_may_carry_secret(c.url), c.allowed) << c.url;
}

} // namespace
