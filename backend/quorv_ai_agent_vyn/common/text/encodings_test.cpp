/*
 * These tests pin the name lookup, the strict conversions in both directions and the exact wording
 * of the errors. One table drives encoding and decoding from the same pairs, and the second test
 * covers the refusals, including positions and code points in the messages.
 */
#include "quorv_ai_agent_vyn/common/text/encodings.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vc = quorv_ai_agent_vyn::common;

namespace {

TEST(Encodings, RoundTripsInTheNamedEncodingWhateverTheSpelling)
{
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // The UTF-16 row gives its length, 4, explicitly because its bytes contain zeros, at which a
    // plain literal would end.
    const Case cases[] = {
        {"utf-8", "caf\u00e9", "caf\xc3\xa9"},
        {" UTF8 ", "caf\u00e9", "caf\xc3\xa9"},
        {"latin-1", "caf\u00e9\r\n", "caf\xe9\r\n"},
        {"ISO-8859-1", "\u00ff", "\xff"},
        {"iso8859_1", "\u00e9", "\xe9"},
        {"cp1252", "\u20ac", "\x80"},
        {"ascii", "abc", "abc"},
        {"utf-16-le", "a\u00e9", std::string("a\0\xe9\0", 4)},
        {"shift_jis", "\u3042", "\x82\xa0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(vc::is_known_encoding(c.name));
        EXPECT_EQ(vc::encode_text(c.text, c.name), c.bytes);
        EXPECT_EQ(vc::decode_text(c.bytes, c.name), c.text);
    }
}

TEST(Encodings, RefusesUnknownNamesAndWhatTheEncodingCannotCarry)
{
    EXPECT_FALSE(vc::is_known_encoding("no-such-codec"));
    try {
        (void)vc::encode_text("x", "no-such-codec");
        FAIL();
    } catch (const vc::UnknownEncodingError& e) {
        EXPECT_STREQ(e.what(), "unknown encoding: no-such-codec");
    }
    // An empty name matches no table key, so the lookup throws before the bytes are looked at.
    EXPECT_THROW((void)vc::decode_text("x", ""), vc::UnknownEncodingError);
    try {
        (void)vc::encode_text("ab\u20ac", "latin-1");
        FAIL();
    } catch (const vc::CodecError& e) {
        EXPECT_STREQ(e.what(), "'latin-1' codec can't encode character U+20AC in position 2");
    }
    // 0xE9 opens a three-byte sequence that the input cuts short, so the error points at its first
    // byte, offset 2.
    try {
        (void)vc::decode_text("ok\xe9", "utf-8");
        FAIL();
    } catch (const vc::CodecError& e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xe9 in position 2");
    }
    EXPECT_THROW((void)vc::decode_text("\x81", "cp1252"), vc::CodecError);
    EXPECT_THROW((void)vc::decode_text("\xed\xa0\x80", "utf-8"), vc::CodecError); // an encoded surrogate
}

} // namespace
