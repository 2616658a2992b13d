#include "quorv_ai_agent_vyn/common/text/ids.hpp"

#include <set>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"

namespace vc = quorv_ai_agent_vyn::common;

TEST(Uuid4, HasVersionAndVariantAndIsUnique)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = vc::uuid4();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[13], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(RandomChars, DrawsOnlyFromTheAlphabet)
{
    std::string s = vc::random_chars(500, "ab_");
    EXPECT_EQ(s.size(), 500u);
    EXPECT_EQ(s.find_first_not_of("ab_"), std::string::npos);
    // All three show up in 500 draws unless the draw is broken.
    EXPECT_NE(s.find('a'), std::string::npos);
    EXPECT_NE(s.find('_'), std::string::npos);
}

TEST(Sha256Hex, KnownVectors)
{
    EXPECT_EQ(vc::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(vc::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Base64, RoundTripsEveryTailLength)
{
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vc::base64_encode(c.plain), c.encoded);
        EXPECT_EQ(vc::base64_decode(c.encoded), c.plain);
    }
    EXPECT_EQ(vc::base64_decode("Zm9vYg"), "foob"); // padding may be left out
    EXPECT_EQ(vc::base64_decode("Zm9v\nYg=="), "foob");
}

TEST(Base64, TwoPiecesEncodeAsOne)
{
    for (const std::string whole : {"", "a", "ab", "abc", "foobarbaz!", "\xff\x00\x10\x80xyz"}) {
        const std::string expected = vc::base64_encode(whole);
        ASSERT_EQ(vc::base64_encoded_size(whole.size()), expected.size());
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            std::string out(expected.size(), '?');
            vc::base64_encode_to(std::string_view(whole).substr(0, cut), std::string_view(whole).substr(cut), out.data());
            EXPECT_EQ(out, expected) << whole << " cut at " << cut;
        }
    }
}

TEST(Base64, RejectsMalformedInput)
{
    for (const char* bad : {"Zm9v!", "Z", "Zg=a", "Zg===x", "Zm9vY"})
        EXPECT_THROW(vc::base64_decode(bad), vc::Base64Error) << bad;
}

TEST(Base64, SkipForeignRulesAgreeWithOracleDecoder)
{
    // Each line of the oracle is the hex of the decoded bytes or "E:" and
    // the oracle's message.
    const std::vector<std::string> cases = {
        "", "YQ==", "YQ", "YQ=", "Y", "YWJj", "YW Jj\n", "Y!W@J#j", "YQ==YWJj", "YQ=a=", "=YQ==",
        "Y=Q==", "YWJjZA", "YWJjZA=", "YWJjZA==", "YWJjZ", "****", "YWJj====", "Zm9v\tYmFy",
        std::string("YQ\0==", 5), "YQ==\xc3\xa9", "YW=Jj", "AP/+", "AP-_",
    };
    const char* script = R"(
import base64, binascii, sys
out = open(sys.argv[2], 'w')
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8', 'surrogateescape')
    try:
        out.write(base64.b64decode(text).hex() + '\n')
    except (binascii.Error, ValueError) as e:
        out.write('E:' + str(e) + '\n')
)";
    const auto expected = quorv_ai_agent_vyn::common::testing::run_python_lines(script, cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string got;
        try {
            got = quorv_ai_agent_vyn::common::testing::to_hex(
                vc::base64_decode(cases[i], vc::Base64Rules::SkipForeign));
        } catch (const vc::Base64Error& e) {
            got = std::string("E:") + e.what();
        }
        EXPECT_EQ(got, expected[i]) << "case " << i << ": " << cases[i];
    }
}

TEST(SafeId, AcceptsIdsAndRefusesPathTricks)
{
    for (const char* ok : {"a", "draft:5f0c", "run_1.2-x", "0123456789abcdef"})
        EXPECT_TRUE(vc::is_safe_id(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "..\\x", "a b", "x\n", "é"})
        EXPECT_FALSE(vc::is_safe_id(bad)) << bad;
    EXPECT_FALSE(vc::is_safe_id(std::string(201, 'a')));
    EXPECT_THROW(vc::check_safe_id("../etc", "task id"), vc::UnsafeIdError);
    try {
        vc::check_safe_id("a/b", "task id");
    } catch (const vc::UnsafeIdError& e) {
        EXPECT_STREQ(e.what(), "invalid task id: 'a/b'");
    }
}
