#include "quorv_ai_agent_vyn/mcp_os/web/address_guard.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/scoped_env.hpp"
#include "quorv_ai_agent_vyn/mcp_os/web/url_form.hpp"

namespace wd = quorv_ai_agent_vyn::mcp_os::web_detail;
using quorv_ai_agent_vyn::common::testing::ScopedEnv;

namespace {

const std::string BLOCKED(wd::BLOCKED_LOCAL);

// Names the tests resolve themselves; every other name goes to the system
// resolver (numeric forms and the hosts file only, nothing leaves).
struct ScriptedNames : testing::Test {
    std::map<std::string, std::vector<std::string>> names = {
        {"pub.test", {"10.77.0.1"}},
        {"meta.test", {"169.254.169.254"}},
        {"mixed-a.test", {"198.18.0.1", "::1"}},
        {"mixed-b.test", {"::1", "198.18.0.1"}},
        {"intranet.test", {"10.77.0.1"}},
    };
    ScopedEnv flag{"VYN_ALLOW_LOCAL_FETCH", std::nullopt};

    void SetUp() override
    {
        wd::set_guard_resolver_for_tests([this](const std::string& host) {
            const auto it = names.find(host);
            if (it != names.end())
                return wd::ResolveAnswer{it->second, {}};
            return wd::ResolveAnswer{};
        });
    }
    void TearDown() override { wd::set_guard_resolver_for_tests(nullptr); }
};

TEST_F(ScriptedNames, ReasonsForTheUrlsShape)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"  ", "url is required"},
        {"", "url is required"},
        {"ftp://pub.test/x", "only http/https URLs are allowed"},
        {"file:///etc/passwd", "only http/https URLs are allowed"},
        {"example.com/x", "only http/https URLs are allowed"},
        {"http:///x", "invalid URL: missing host"},
        {"http://:80", "invalid URL: missing host"},
        {"http://[", "invalid URL: missing host"},
        {"http://user@:80/", "invalid URL: missing host"},
        {"HTTPS://pub.test/", std::nullopt},
    };
    for (const auto& [url, reason] : cases)
        EXPECT_EQ(wd::validate_url(url), reason) << url;
}

TEST(AddressGuard, RefusesEveryFormOfALocalAddress)
{
    const ScopedEnv flag("VYN_ALLOW_LOCAL_FETCH", std::nullopt);
    const std::vector<std::string> hosts = {
        "localhost", "localhost.", "127.0.0.2", "127.1", "2130706433", "[::1]", "0.0.0.0", "[::ffff:127.0.0.1]",
        "169.254.169.254", "2852039166", "0xa9fea9fe", "0251.0376.0251.0376", "[::ffff:a9fe:a9fe]", "[fe80::1%lo]",
        "[fd00:ec2::254]", "100.100.100.200", "[::]"};
    for (const std::string& host : hosts) {
        const wd::HopPlan plan = wd::guard_hop("http://" + host + ":8080/x?y");
        EXPECT_EQ(plan.refusal, BLOCKED) << host;
        EXPECT_TRUE(plan.connect_to.empty()) << host;
    }
    for (const std::string& host : {"10.77.0.1", "192.168.1.10", "172.20.0.3", "[fd12::1]", "100.64.0.1"}) {
        const wd::HopPlan plan = wd::guard_hop(std::string("http://") + host + "/");
        EXPECT_FALSE(plan.refusal) << host;
        ASSERT_EQ(plan.connect_to.size(), 1u) << host;
    }
}

TEST_F(ScriptedNames, NamesAreJudgedByEveryAddressAndBoundToThem)
{
    EXPECT_EQ(wd::validate_url("http://meta.test/latest"), BLOCKED);
    EXPECT_EQ(wd::validate_url("http://mixed-a.test/"), BLOCKED);
    EXPECT_EQ(wd::validate_url("http://mixed-b.test/"), BLOCKED);

    const std::size_t before = wd::guard_resolutions();
    const wd::HopPlan plan = wd::guard_hop("https://pub.test/page");
    EXPECT_EQ(wd::guard_resolutions(), before + 1);
    EXPECT_FALSE(plan.refusal);
    ASSERT_EQ(plan.connect_to.size(), 1u);
    EXPECT_EQ(plan.connect_to[0].to_string(), "10.77.0.1");

    // A name that does not resolve passes, with the resolver's text.
    const wd::HopPlan unknown = wd::guard_hop("http://nowhere.test/");
    EXPECT_FALSE(unknown.refusal);
    EXPECT_TRUE(unknown.connect_to.empty());
    ASSERT_TRUE(unknown.resolve_error);
    EXPECT_TRUE(unknown.resolve_error->starts_with("cannot resolve host nowhere.test")) << *unknown.resolve_error;
}

// The browser's reach keeps this machine's own addresses and nothing else
// that is local; a name is bound to what it resolved to, as for the tools,
// and the opt-out flag is no part of it.
TEST_F(ScriptedNames, TheLoopbackReachLetsOnlyThisMachinesAddressesPass)
{
    const struct {
        const char* address;
        bool refused;
    } cases[] = {
        {"127.0.0.1", false}, {"127.8.9.1", false},       {"::1", false},
        {"0.0.0.0", false},   {"::", false},              {"::ffff:127.0.0.1", false},
        {"10.0.0.5", false},  {"169.254.169.254", true},  {"169.254.1.1", true},
        {"fe80::1", true},    {"fd00:ec2::254", true},    {"100.100.100.200", true},
        {"::ffff:169.254.169.254", true},
    };
    for (const auto& c : cases) {
        const auto address = boost::asio::ip::make_address(c.address);
        EXPECT_EQ(wd::is_refused_address(address, wd::LocalReach::Loopback), c.refused) << c.address;
        EXPECT_TRUE(wd::is_refused_address(address, wd::LocalReach::None) || c.address == std::string("10.0.0.5"))
            << c.address;
    }
    const wd::HopPlan loopback = wd::guard_host("mixed-a.test", wd::LocalReach::Loopback);
    EXPECT_FALSE(loopback.refusal);
    EXPECT_EQ(loopback.connect_to.size(), 2u);
    EXPECT_EQ(wd::guard_host("meta.test", wd::LocalReach::Loopback).refusal, BLOCKED);
    EXPECT_EQ(wd::guard_host("mixed-a.test", wd::LocalReach::None).refusal, BLOCKED);
    ScopedEnv open{"VYN_ALLOW_LOCAL_FETCH", "1"};
    EXPECT_EQ(wd::guard_host("meta.test", wd::LocalReach::Loopback).refusal, BLOCKED);
}

TEST(AddressGuard, AZoneThatDoesNotResolvePassesWithTheResolversText)
{
    const ScopedEnv flag("VYN_ALLOW_LOCAL_FETCH", std::nullopt);
    const wd::HopPlan plan = wd::guard_hop("http://[fe80::1%25lo]/");
    EXPECT_FALSE(plan.refusal);
    EXPECT_TRUE(plan.connect_to.empty());
    EXPECT_TRUE(plan.resolve_error);
}

TEST(AddressGuard, TheFlagOpensLocalAddressesOnlyForItsTrueValues)
{
    for (const char* value : {" TRUE ", "yes", "1"}) {
        const ScopedEnv flag("VYN_ALLOW_LOCAL_FETCH", value);
        EXPECT_TRUE(wd::is_explicit_allow_local_fetch()) << value;
        EXPECT_EQ(wd::validate_url("http://127.0.0.1/"), std::nullopt) << value;
        EXPECT_EQ(wd::validate_url("http://169.254.169.254/"), std::nullopt) << value;
        EXPECT_EQ(wd::validate_url("http://:80"), std::nullopt) << value;
        EXPECT_EQ(wd::validate_url("ftp://127.0.0.1/"), "only http/https URLs are allowed") << value;
        EXPECT_EQ(wd::validate_url("http:///x"), "invalid URL: missing host") << value;
        EXPECT_TRUE(wd::guard_hop("http://127.0.0.1/").connect_to.empty());
    }
    for (const char* value : {"on", "2", ""}) {
        const ScopedEnv flag("VYN_ALLOW_LOCAL_FETCH", value);
        EXPECT_FALSE(wd::is_explicit_allow_local_fetch()) << value;
        EXPECT_EQ(wd::validate_url("http://127.0.0.1/"), BLOCKED) << value;
        EXPECT_EQ(wd::validate_url("http://:80"), "invalid URL: missing host") << value;
    }
}

TEST(AddressGuard, TheTestAllowanceOpensOnlyTheAddressesItNames)
{
    const ScopedEnv flag("VYN_ALLOW_LOCAL_FETCH", std::nullopt);
    wd::set_guard_test_allowance({boost::asio::ip::make_address("127.0.0.1")});
    EXPECT_EQ(wd::validate_url("http://127.0.0.1/"), std::nullopt);
    EXPECT_EQ(wd::validate_url("http://127.0.0.2/"), BLOCKED);
    wd::set_guard_test_allowance({});
    EXPECT_EQ(wd::validate_url("http://127.0.0.1/"), BLOCKED);
}

TEST(UrlForm, RequestFormEncodesWhatTheClientWouldRefuse)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/wiki/\u041c\u043e\u0441\u043a\u0432\u0430", "http://h/wiki/%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0"},
        {"http://h/a b?q=x y|z#f g", "http://h/a%20b?q=x%20y%7Cz#f%20g"},
        {"http://h/%zz%41", "http://h/%25zz%41"},
        {"http://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/", "http://xn--e1afmkfd.xn--p1ai/"},
        {"HTTP://User@H:80/p?a=[1]", "http://User@H:80/p?a=%5B1%5D"},
        {std::string("http://h/\xff\x01"), "http://h/%FF%01"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(wd::request_form(in), out) << in;
}

} // namespace
