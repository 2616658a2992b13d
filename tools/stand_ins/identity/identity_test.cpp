#include "stand_ins/identity/identity.hpp"

#include <gtest/gtest.h>

#include "stand_ins/identity/jwt.hpp"
#include "stand_ins/stand_ins.hpp"
#include "stand_ins/testing/stand_in_test_support.hpp"

namespace si = plimo::stand_ins;
namespace json = boost::json;
using stand_in_test::curl;
using stand_in_test::CurlResult;

namespace {

// GoogleTest builds a new fixture for each test, so queued outcomes, the chosen user and the
// timing set in one test do not reach the next.
struct IdentityIntegration : ::testing::Test {
    si::StandIns stand_ins;
    std::string issuer;

    void SetUp() override
    {
        // The issuer is read after start() because it contains the server's origin, which is known
        // once the port is bound.
        stand_ins.start();
        issuer = stand_ins.identity_issuer();
    }

    CurlResult form(const std::string& path, std::vector<std::string> fields)
    {
        std::vector<std::string> args = {"-X", "POST"};
        // curl encodes what follows the first "=" and joins the fields with "&", so callers pass
        // plain text: the spaces in a scope and the colons in a grant type need no escaping here.
        for (auto& f : fields) args.insert(args.end(), {"--data-urlencode", f});
        args.push_back(issuer + path);
        return curl(args);
    }

    std::string device_code()
    {
        CurlResult r = form(std::string(si::DEVICE_PATH), {"client_id=account", "scope=openid offline_access email profile"});
        // EXPECT rather than ASSERT, since the fatal form returns without a value and so compiles
        // only in void functions.
        EXPECT_EQ(r.status, 200) << r.body;
        return std::string(r.json().at("device_code").as_string());
    }

    CurlResult poll(const std::string& code)
    {
        // One call is one token request and so takes one queued outcome, if there is one.
        return form(std::string(si::TOKEN_PATH),
                    {"grant_type=urn:ietf:params:oauth:grant-type:device_code", "device_code=" + code, "client_id=account"});
    }
};

TEST_F(IdentityIntegration, DeviceAuthorizationAnswersEveryMemberOfTheFlow)
{
    // Both values differ from the defaults of 5 and 600, so the checks below show that the setting
    // reached the answer.
    stand_ins.set_device_timing(1, 30);
    CurlResult r = form(std::string(si::DEVICE_PATH), {"client_id=account", "scope=openid"});
    ASSERT_EQ(r.status, 200);
    json::value a = r.json();
    for (const char* m : {"device_code", "user_code", "verification_uri", "verification_uri_complete"})
        EXPECT_FALSE(a.at(m).as_string().empty()) << m;
    EXPECT_EQ(a.at("interval").as_int64(), 1);
    EXPECT_EQ(a.at("expires_in").as_int64(), 30);
    EXPECT_TRUE(std::string(a.at("verification_uri").as_string()).starts_with(issuer));
    // The form fields arrive as sent, in order.
    auto fields = stand_ins.requests(si::Service::Identity).back().body;
    EXPECT_EQ(fields, "client_id=account&scope=openid");
}

// The token endpoint answers the scripted outcomes in order, then issues
// tokens; the device code is spent by the sign-in.
TEST_F(IdentityIntegration, DeviceFlowAnswersInTheScriptedOrder)
{
    const std::string code = device_code();
    // Queued after the code was obtained; the device endpoint takes none of these, so the three
    // outcomes meet the first three polls and the fourth finds the queue empty.
    stand_ins.queue_token_outcomes({si::TokenOutcome::AuthorizationPending, si::TokenOutcome::SlowDown,
                                    si::TokenOutcome::AuthorizationPending});
    for (const char* expected : {"authorization_pending", "slow_down", "authorization_pending"}) {
        CurlResult r = poll(code);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json().at("error").as_string(), expected);
    }
    CurlResult ok = poll(code);
    ASSERT_EQ(ok.status, 200) << ok.body;
    json::value tokens = ok.json();
    EXPECT_EQ(tokens.at("token_type").as_string(), "Bearer");
    EXPECT_GT(tokens.at("expires_in").as_int64(), 0);
    EXPECT_FALSE(tokens.at("refresh_token").as_string().empty());

    auto claims = si::verify_hs256(tokens.at("access_token").as_string(), si::IdentityOptions{}.signing_secret);
    ASSERT_TRUE(claims);
    for (const char* c : {"sub", "exp", "preferred_username", "email", "name"}) EXPECT_TRUE(claims->contains(c)) << c;
    EXPECT_EQ(claims->at("sub").as_string(), "user-1");
    EXPECT_EQ(claims->at("iss").as_string(), issuer);

    // The queue is empty here, so this refusal comes from the code having been spent by the
    // successful poll.
    EXPECT_EQ(poll(code).json().at("error").as_string(), "invalid_grant");
}

TEST_F(IdentityIntegration, DeniedAndExpiredEndTheFlow)
{
    for (auto [outcome, name] : {std::pair{si::TokenOutcome::AccessDenied, "access_denied"},
                                 std::pair{si::TokenOutcome::ExpiredToken, "expired_token"}}) {
        // A new code for each outcome, because a denied or expired answer ends the life of the
        // code it was given for.
        const std::string code = device_code();
        stand_ins.queue_token_outcomes({outcome});
        EXPECT_EQ(poll(code).json().at("error").as_string(), name);
        // Nothing is queued for this second poll: invalid_grant shows that the code itself is
        // gone, where a live one would have been given tokens.
        EXPECT_EQ(poll(code).json().at("error").as_string(), "invalid_grant") << name;
    }
}

TEST_F(IdentityIntegration, RefreshGrantIssuesNewTokensOnlyForIssuedRefreshTokens)
{
    // Set before the first sign-in, so that the tokens carry this user and userinfo can be checked
    // against "user-9" below.
    stand_ins.set_user({.sub = "user-9", .preferred_username = "grace", .email = "g@example.test", .name = "Grace"});
    json::value first = poll(device_code()).json();
    std::string refresh(first.at("refresh_token").as_string());
    CurlResult renewed = form(std::string(si::TOKEN_PATH),
                              {"grant_type=refresh_token", "refresh_token=" + refresh, "client_id=account"});
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    // Both tokens are for the same user and may be issued within the same second, so they must
    // differ in more than the user's claims and whole-second times.
    EXPECT_NE(renewed.json().at("access_token").as_string(), first.at("access_token").as_string());

    CurlResult unknown =
        form(std::string(si::TOKEN_PATH), {"grant_type=refresh_token", "refresh_token=never-issued", "client_id=account"});
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.json().at("error").as_string(), "invalid_grant");

    // A scripted outcome also applies to the refresh grant, which lets a test end a session whose
    // refresh token was really issued.
    stand_ins.queue_token_outcomes({si::TokenOutcome::InvalidGrant});
    CurlResult refused =
        form(std::string(si::TOKEN_PATH), {"grant_type=refresh_token", "refresh_token=" + refresh, "client_id=account"});
    EXPECT_EQ(refused.json().at("error").as_string(), "invalid_grant");

    // userinfo reads the bearer's claims.
    std::string bearer = "Authorization: Bearer " + std::string(renewed.json().at("access_token").as_string());
    CurlResult info = curl({"-H", bearer, issuer + std::string(si::USERINFO_PATH)});
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(info.json().at("sub").as_string(), "user-9");
    EXPECT_EQ(info.json().at("preferred_username").as_string(), "grace");
    // Without an Authorization header there are no claims to read, hence 401.
    EXPECT_EQ(curl({issuer + std::string(si::USERINFO_PATH)}).status, 401);
}

TEST(TokenOutcomeNames, RoundTrip)
{
    // The parsed optional is compared with the plain value, so a name that fails to parse counts
    // as a mismatch. A new outcome has to be added to this list by hand.
    for (auto o : {si::TokenOutcome::Success, si::TokenOutcome::AuthorizationPending, si::TokenOutcome::SlowDown,
                   si::TokenOutcome::AccessDenied, si::TokenOutcome::ExpiredToken, si::TokenOutcome::InvalidGrant})
        EXPECT_EQ(si::parse_token_outcome(si::token_outcome_name(o)), o);
    EXPECT_FALSE(si::parse_token_outcome("pending"));
}

} // namespace
