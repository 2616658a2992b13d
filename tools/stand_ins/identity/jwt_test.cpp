/*
 * Checks the token functions against an independent Python implementation, then against altered
 * tokens and edge cases of the base64url text. The Python comparison fixes the exact bytes, which
 * a sign-and-verify round trip alone would not.
 */
#include "stand_ins/identity/jwt.hpp"

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/system/process.hpp"

namespace si = plimo::stand_ins;
namespace common = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

// The same token as Python's hmac, hashlib and base64 make from the same
// compact JSON: byte for byte.
TEST(Jwt, Hs256TokenMatchesPython)
{
    json::object claims{{"sub", "user-1"}, {"exp", 1700000000}, {"name", "Ad\xc3\xa9la"}, {"n", json::array{1, 2}}};
    std::string token = si::sign_hs256(claims, "s3cret");
    const char* script = R"PY(
import base64, hashlib, hmac, json
def b64(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
body = b64(json.dumps({"sub": "user-1", "exp": 1700000000, "name": "Ad\u00e9la", "n": [1, 2]}, separators=(",", ":")).encode())
sig = b64(hmac.new(b"s3cret", (head + "." + body).encode(), hashlib.sha256).digest())
print(head + "." + body + "." + sig, end="")
)PY";
    common::RunResult r = common::run({.argv = {"python3", "-c", script}});
    ASSERT_EQ(r.returncode, 0) << r.err;
    EXPECT_EQ(token, r.out);
}

TEST(Jwt, VerifyAcceptsOnlyTheSigningSecretAndIntactTokens)
{
    json::object claims{{"sub", "u"}};
    std::string token = si::sign_hs256(claims, "k");
    auto back = si::verify_hs256(token, "k");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at("sub").as_string(), "u");

    EXPECT_FALSE(si::verify_hs256(token, "other"));
    std::string tampered = token;
    // Changes the payload's second character from "y" to "x", which is still in the alphabet, so
    // the signature check has to catch it.
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_FALSE(si::verify_hs256(tampered, "k"));
    EXPECT_FALSE(si::verify_hs256(token + ".x", "k"));
    EXPECT_FALSE(si::verify_hs256("a.b", "k"));
    EXPECT_FALSE(si::verify_hs256("", "k"));
}

TEST(Jwt, Base64UrlRoundTripsEveryPaddingLength)
{
    // Lengths 0 to 4 cover each possible remainder; the last sample is "//79" in standard base64
    // and so exercises the replacement of "/" by "_".
    for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd"}) {
        std::string enc = si::base64url_encode(s);
        EXPECT_EQ(enc.find_first_of("+/="), std::string::npos) << enc;
        EXPECT_EQ(si::base64url_decode(enc), s);
    }
    // Three characters is a valid length, so the "+" is what is refused here; the next line tests
    // the impossible length of one.
    EXPECT_THROW(si::base64url_decode("a+b"), si::JwtError);
    EXPECT_THROW(si::base64url_decode("a"), si::JwtError);
}

} // namespace
