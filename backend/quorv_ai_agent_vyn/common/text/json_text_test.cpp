/*
 * The tests check the JSON writer and reader in two ways. Differential tests make inputs, many of
 * them drawn from Gen, hand them with a Python script to run_python_lines, and compare the lines
 * that come back, by index, with what the C++ side gives for the same input. The remaining tests
 * compare against literals written here, which also reach options that Python's json module lacks.
 * Both sides of a differential test must write the same fields in the same order, so option_sets
 * and PY_DUMP_ALL have to change together, as do the two dump_all functions.
 */
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace vc = quorv_ai_agent_vyn::common;
namespace bj = boost::json;

using quorv_ai_agent_vyn::common::testing::run_python_lines;

namespace {

using quorv_ai_agent_vyn::common::testing::from_hex;
using quorv_ai_agent_vyn::common::testing::to_hex;

// The option sets every differential case is written with, in the order the
// Python side below writes them.
std::vector<vc::DumpOptions> option_sets()
{
    // The nesting of the loops fixes the order: escaping outermost, then indent, then sorting.
    // That gives 2 x 2 x 2 = 8 sets, and the two added below make 10. Indent -1 stands for
    // Python's None.
    std::vector<vc::DumpOptions> sets;
    for (bool ascii : {true, false})
        for (int indent : {-1, 2})
            for (bool sort : {false, true})
                sets.push_back({.ensure_ascii = ascii, .indent = indent, .sort_keys = sort});
    sets.push_back({.item_separator = ",", .key_separator = ":"});
    sets.push_back({.ensure_ascii = false, .indent = 0});
    return sets;
}

// Hex keeps the new lines of the indented forms out of the output, so one case stays one line. The
// surrogatepass handler is needed because ensure_ascii=False leaves a lone surrogate in the
// string, which Python's strict UTF-8 encoder refuses.
constexpr const char* PY_DUMP_ALL = R"PY(
def dump_all(v):
    parts = []
    for ea in (True, False):
        for indent in (None, 2):
            for sk in (False, True):
                parts.append(json.dumps(v, ensure_ascii=ea, indent=indent, sort_keys=sk))
    parts.append(json.dumps(v, separators=(',', ':')))
    parts.append(json.dumps(v, ensure_ascii=False, indent=0))
    return ' '.join(p.encode('utf-8', 'surrogatepass').hex() for p in parts)
)PY";

// Our side of dump_all.
std::string dump_all(const bj::value& v)
{
    std::string line;
    for (const auto& o : option_sets()) {
        // The blank goes before every item but the first, as ' '.join places it. Testing for an
        // empty line is enough because a JSON text has at least one character, so the first item
        // leaves the line non-empty.
        if (!line.empty())
            line += ' ';
        line += to_hex(vc::dumps(v, o));
    }
    return line;
}

// ---------------------------------------------------------------------------
// Generated values

struct Gen {
    // The seed is fixed and the standard defines this engine's output, so a failing case number
    // names the same case on the next run. Adding or removing a draw anywhere shifts all the cases
    // drawn after it from the same Gen.
    std::mt19937_64 rng{20260102};

    // Gives a number from 0 to n - 1. n must not be 0, since the remainder by zero is undefined.
    std::uint64_t below(std::uint64_t n) { return rng() % n; }

    // A piece of text from one of the awkward families.
    std::string piece()
    {
        // The NUL character is built with a count because a plain literal holding it would be
        // taken as ending there and give an empty string.
        static const std::vector<std::string> fixed = {
            "hello", " ", "\"", "\\", "/", "\n", "\r\n", "\t", std::string(1, '\0'), "\x01", "\x1f",
            "\x7f", "\xc2\x80", "\xc2\x9f", "\xc2\xa0", "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9",
            "\xef\xbb\xbf", "\xef\xbf\xbd", "\xef\xbf\xbf", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
            "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
            "\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7",
            // lone surrogates in their generalised form; a high one is never
            // followed directly by a low one, which text cannot tell from a pair
            "\xed\xa0\x80x", "\xed\xaf\xbfx", "\xed\xb0\x80", "\xed\xbf\xbf",
            "0123456789abcdefghijklmnop", "\xd1\x82\xd0\xb5\xd0\xba\xd1\x81\xd1\x82 ",
        };
        return fixed[below(fixed.size())];
    }

    // Joins 0 to max_pieces pieces, so the empty string turns up both as a value and as an object
    // key.
    std::string text(std::size_t max_pieces)
    {
        std::string s;
        const auto n = below(max_pieces + 1);
        for (std::uint64_t i = 0; i < n; ++i)
            s += piece();
        return s;
    }

    // About a third of the draws come from the table, which holds the places where the notation or
    // the rounding changes, along with the non-finite values. The rest are random bit patterns,
    // which spread over all exponents instead of crowding into one range.
    double number()
    {
        static const double fixed[] = {
            0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1e16, 1e15, 9999999999999998.0, 1e17, 1e-7, 1e-5,
            1e-4, 0.0001234, 123456789012345.0, 1234567890123456.0, 1.7e12, 1e100, 1e-100,
            1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
            3.141592653589793, 1.0 / 3.0, 100.0, 1e22, 1e23, 9007199254740993.0,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(),
        };
        if (below(3) == 0)
            return fixed[below(std::size(fixed))];
        // Any finite bit pattern: subnormals, huge and tiny magnitudes.
        for (;;) {
            // One exponent value in 2048 marks infinities and NaN, so a second draw is rarely
            // needed. Copying the bytes is the defined way to view an integer's bits as a double.
            std::uint64_t bits = rng();
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d))
                return d;
        }
    }

    // Builds a random value with at most `depth` containers inside one another. At depth 0 the
    // draw runs from 0 to 5 and reaches just the scalar cases, which ends the recursion; above
    // that 6 and 7 give an object and 8 an array.
    bj::value value(int depth)
    {
        switch (below(depth > 0 ? 9 : 6)) {
        case 0:
            return nullptr;
        case 1:
            return below(2) == 0;
        case 2: {
            static const std::int64_t edges[] = {0, 1, -1, std::numeric_limits<std::int64_t>::max(),
                                                 std::numeric_limits<std::int64_t>::min(),
                                                 9007199254740993, -9007199254740993};
            if (below(2) == 0)
                return edges[below(std::size(edges))];
            // The shift by 0 to 62 places varies the magnitude and keeps the sign. Without it
            // nearly all integers would have 18 or 19 digits; a shift of 62 leaves a number from
            // -2 to 1.
            return static_cast<std::int64_t>(rng()) >> below(63);
        }
        case 3:
            // Stays within 1000 of 2^64, well above the int64 range, so the value has to be
            // written and read back as uint64.
            return std::numeric_limits<std::uint64_t>::max() - below(1000);
        case 4:
            return number();
        case 5:
            return bj::string(text(6));
        case 6:
        case 7: {
            bj::object o;
            const auto n = below(6);
            // The right side of an assignment is evaluated first, so the member's value is drawn
            // before its key. A key drawn twice overwrites the earlier member, and the object then
            // has fewer than n members.
            for (std::uint64_t i = 0; i < n; ++i)
                o[text(2)] = value(depth - 1);
            return o;
        }
        default: {
            bj::array a;
            const auto n = below(6);
            for (std::uint64_t i = 0; i < n; ++i)
                a.push_back(value(depth - 1));
            return a;
        }
        }
    }
};

// Texts that exercise the reader: valid documents in many shapes, then the
// same documents with single edits, which reach most error paths.
std::vector<std::string> reader_corpus()
{
    std::vector<std::string> docs = {
        "", " ", "null", " \t\r\n[1, 2.5, -0, -0.0, 1E5, 1e-7, 1.5e+300]\n ", "{\"a\": {\"b\": []}, \"c\": {}}",
        "\"\\ud83d\\ude00\"", "\"\\ud83d\"", "\"\\ude00\\ud83d\"", "\"\\ud83d\\u0041\"", "\"\\ud83d\\ud83d\\ude00\"",
        "\"\xed\xa0\xbd\xed\xb8\x80\"", "\"\xed\xa0\x80\"", "\"\\u00e9\\u2028\\u0000\\/\\b\\f\\n\\r\\t\\\"\\\\\"",
        "[NaN, Infinity, -Infinity]", "1e400", "-1e400", "1e-400", "-1e-400", "123456789012345678",
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "18446744073709551615",
        "0.1", "0.30000000000000004", "2.2250738585072011e-308", "4.9406564584124654e-324",
        "{\"k\": 1, \"k\": 2, \"j\": 3, \"k\": 4}", "[\"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\", \"\xf0\x9f\x98\x80\", \"\xe2\x80\xa8\"]",
        "{\"\xc3\xa9\": 1, \"e\": 2, \"\xf0\x9f\x98\x80\": 3, \"\xef\xbf\xbf\": 4, \"\xed\xa0\x80\": 5}",
        "\xef\xbb\xbf[]", "\"\xff\"", "\"\xe2\x82\"", "[\"\xed\xa0\"]", "\"\xf0\x80\x80\x80\"", "[1]\xc0",
        "\"a\x7f\"", "[1,\n2,\n  x]", "{\n\"a\"\n:\n1\n,\n}", "\"\xd1\x8f\n\"", "\"\\u12\"", "\"\\uD83D\\uDE0",
        "[-]", "[-a]", "[01]", "[1.]", "[1.e5]", "[1e]", "[1e+]", "[.5]", "[+1]", "nul", "nulL", "tru",
        "[true false]", "{\"a\" 1}", "{\"a\": 1 \"b\": 2}", "{'a': 1}", "{\"a\"}", "[1,]", "[,]", "{,}",
        "\"abc", "\"\\", "\"\\x\"", "\"\\u\"", "[\"\\ud800\\uZZZZ\"]", "[1] x", "[1]]", "{}}", "[[[]]", "-Inf",
        "NaNa", "[Infinityx]",
    };
    Gen g;
    // The two remainders run through all six pairs of escaping and indent (-1, 0, 1) every six
    // documents: i = 0 is ASCII on one line, i = 5 is raw UTF-8 with an indent of 1.
    for (int i = 0; i < 40; ++i)
        docs.push_back(vc::dumps(g.value(3), {.ensure_ascii = (i % 2) == 0, .indent = (i % 3) - 1}));
    // Single edits of the valid documents.
    static const char edits[] = {'{', '}', '[', ']', ',', ':', '"', '\\', ' ', '\n', '-', '0', '.', 'e',
                                 'n', 'u', 'I', 'N', '\x01', '\xd0', '\xed', '\xff'};
    // The unedited documents stay in the result. The edits are appended to this copy because
    // growing `docs` inside the loop over it would invalidate the loop's iterators.
    std::vector<std::string> out = docs;
    for (const auto& d : docs) {
        if (d.empty())
            continue;
        for (int k = 0; k < 12; ++k) {
            std::string m = d;
            // The position may be one past the end. For "null" it runs from 0 to 4: at 4 an
            // insertion appends, while erasing and overwriting are skipped and the text goes in
            // unchanged.
            const auto at = g.below(m.size() + 1);
            switch (g.below(3)) {
            case 0:
                if (at < m.size())
                    m.erase(at, 1);
                break;
            case 1:
                // sizeof gives the number of choices because the array holds single bytes and,
                // being filled from a brace list, has no terminating NUL.
                m.insert(at, 1, edits[g.below(sizeof edits)]);
                break;
            default:
                if (at < m.size())
                    m[at] = edits[g.below(sizeof edits)];
                break;
            }
            out.push_back(m);
        }
    }
    return out;
}

// Turns a parse into one comparable line: "V " with the value in all ten spellings, or "E " with
// the message in hex. The message carries line, column and position, so both the wording and the
// place of an error have to agree with Python. Any other exception passes through and fails the
// test.
std::string reader_outcome(const std::string& text)
{
    try {
        return "V " + dump_all(vc::loads(text));
    } catch (const vc::JsonDecodeError& e) {
        return "E " + to_hex(e.what());
    }
}

} // namespace

TEST(JsonTextDumps, MatchesPythonOnGeneratedValues)
{
    Gen g;
    std::vector<bj::value> values;
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        // The value is kept beside its text. Python gets the text, and its ten spellings are later
        // compared with those made straight from the kept value, so the C++ reader plays no part
        // here. The text must use the default ASCII form, since the script decodes it as ASCII.
        values.push_back(g.value(4));
        texts.push_back(vc::dumps(values.back()));
    }
    const auto lines = run_python_lines(std::string("import json, sys\n") + PY_DUMP_ALL + R"PY(
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        v = json.loads(bytes.fromhex(line.strip()).decode('ascii'))
        out.write(dump_all(v) + '\n')
)PY",
                                  texts);
    // The count is checked first because the loop below indexes `lines` by case number.
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(dump_all(values[i]), lines[i]) << "case " << i << ": " << texts[i];
}

TEST(JsonTextLoads, MatchesPythonOnValidAndBrokenTexts)
{
    const auto cases = reader_corpus();
    // Python's ValueError covers both its JSON errors and its UTF-8 decoding errors, so both kinds
    // become "E" lines. Decoding with surrogatepass accepts lone surrogates in their three-byte
    // form, as `loads` does.
    const auto lines = run_python_lines(std::string("import json, sys\n") + PY_DUMP_ALL + R"PY(
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        raw = bytes.fromhex(line.strip())
        try:
            v = json.loads(raw.decode('utf-8', 'surrogatepass'))
        except ValueError as e:
            out.write('E ' + str(e).encode('utf-8', 'surrogatepass').hex() + '\n')
            continue
        out.write('V ' + dump_all(v) + '\n')
)PY",
                                  cases);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string ours = reader_outcome(cases[i]);
        // Error messages are turned back from hex so that a failure can be read; values stay in
        // hex, as they may hold new lines and raw bytes.
        ASSERT_EQ(ours, lines[i]) << "case " << i << " " << to_hex(cases[i]) << "\nours:   "
                                  << (ours[0] == 'E' ? from_hex(ours.substr(2)) : ours)
                                  << "\npython: "
                                  << (lines[i][0] == 'E' ? from_hex(lines[i].substr(2)) : lines[i]);
    }
}

TEST(JsonTextFloats, ReprAndParsingMatchPython)
{
    Gen g;
    std::vector<double> values;
    std::vector<std::string> cases;
    for (int i = 0; i < 3000; ++i) {
        values.push_back(g.number());
        std::uint64_t bits;
        std::memcpy(&bits, &values.back(), sizeof bits);
        // The double travels as the decimal value of its 64 bits, so no decimal conversion takes
        // part before Python's repr. The first letter tells the script which kind of case it has:
        // "b" for bits, "t" for text.
        cases.push_back("b" + std::to_string(bits));
    }
    // Decimal texts with up to 25 significant digits and any exponent: the
    // reader must round them exactly as float() does.
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) {
        std::string t = g.below(2) ? "-" : "";
        const auto digits = 1 + g.below(25);
        for (std::uint64_t k = 0; k < digits; ++k) {
            // The first digit is 1 to 9, because JSON allows no further digit after a leading
            // zero. With a single digit no point is added, which gives texts such as "7e12".
            t.push_back(static_cast<char>('0' + (k == 0 ? 1 + g.below(9) : g.below(10))));
            if (k == 0 && digits > 1)
                t.push_back('.');
        }
        // The exponent runs from -340 to 339, past both ends of the double range, so some texts
        // become infinity and some zero. The cast comes before the subtraction because an unsigned
        // result would wrap instead of going negative.
        t += "e" + std::to_string(static_cast<int>(g.below(680)) - 340);
        texts.push_back(t);
        cases.push_back("t" + t);
    }
    const auto lines = run_python_lines(R"PY(
import struct, sys
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        c = bytes.fromhex(line.strip()).decode()
        if c[0] == 'b':
            v = struct.unpack('<d', struct.pack('<Q', int(c[1:])))[0]
        else:
            v = float(c[1:])
        out.write(repr(v) + '\n')
)PY",
                                  cases);
    ASSERT_EQ(lines.size(), values.size() + texts.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(vc::py_float_repr(values[i]), lines[i]);
    // The text cases follow all the bit cases in `lines`, hence the offset. as_double throws for
    // any other kind of number; the exponent in each text is what makes it a double even without a
    // point.
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(vc::py_float_repr(vc::loads(texts[i]).as_double()), lines[values.size() + i])
            << texts[i];
}

TEST(JsonTextDumps, InvalidUtf8IsWrittenAsReplacementCharacters)
{
    Gen g;
    // Mostly the first and last bytes of the ranges that UTF-8 treats differently, so short random
    // strings often hold truncated, overlong and out-of-range sequences next to valid ones.
    static const unsigned char alphabet[] = {'a', 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2,
                                             0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    std::vector<std::string> cases;
    while (cases.size() < 500) {
        std::string s;
        const auto n = 1 + g.below(8);
        for (std::uint64_t i = 0; i < n; ++i)
            s.push_back(static_cast<char>(alphabet[g.below(sizeof alphabet)]));
        // A complete surrogate form is carried, not replaced (see the header).
        bool surrogate = false;
        // Looks for ED, then A0 to BF, then 80 to BF. ED A0 80 matches and drops the string, while
        // ED 9F 80 is the ordinary character U+D7C0 and stays. The bound is written i + 2 < size
        // because size - 2 would wrap for a one-byte string.
        for (std::size_t i = 0; i + 2 < s.size(); ++i)
            surrogate |= s[i] == '\xed' && (s[i + 1] & 0xe0) == 0xa0 && (s[i + 2] & 0xc0) == 0x80;
        if (!surrogate)
            cases.push_back(s);
    }
    // The first field can go out as it is, being pure ASCII with control characters escaped; the
    // second holds raw UTF-8 and goes as hex.
    const auto lines = run_python_lines(R"PY(
import json, sys
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        s = bytes.fromhex(line.strip()).decode('utf-8', 'replace')
        out.write(json.dumps(s) + ' ' + json.dumps(s, ensure_ascii=False).encode().hex() + '\n')
)PY",
                                  cases);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bj::value v = bj::string(cases[i]);
        EXPECT_EQ(vc::dumps(v) + ' ' + to_hex(vc::dumps(v, {.ensure_ascii = false})), lines[i])
            << to_hex(cases[i]);
    }
}

TEST(JsonTextDumps, KnownLayouts)
{
    // The document is read by boost's own parser, so a fault in `loads` cannot hide one in the
    // writer. 2.0 is kept as a double and has to come out with its ".0".
    const bj::value doc = bj::parse(R"({"b": [1, 2.0, {"x": null}], "a": {}, "c": [], "d": "\u00e9\ud83d\ude00"})");
    EXPECT_EQ(vc::dumps(doc), R"({"b": [1, 2.0, {"x": null}], "a": {}, "c": [], "d": "\u00e9\ud83d\ude00"})");
    // Empty containers stay "{}" and "[]" even with an indent, with no line break inside.
    EXPECT_EQ(vc::dumps_document(doc), "{\n  \"b\": [\n    1,\n    2.0,\n    {\n      \"x\": null\n    }\n  ],\n"
                                       "  \"a\": {},\n  \"c\": [],\n  \"d\": \"\\u00e9\\ud83d\\ude00\"\n}");
    EXPECT_EQ(vc::dumps(doc, {.sort_keys = true, .item_separator = ",", .key_separator = ":"}),
              R"({"a":{},"b":[1,2.0,{"x":null}],"c":[],"d":"\u00e9\ud83d\ude00"})");
    // With ensure_ascii off, U+2028 and U+007F pass through as they are, while the quote and the
    // control character 0x1B are still escaped.
    EXPECT_EQ(vc::dumps(bj::string("\xe2\x80\xa8\x7f\"\x1b"), {.ensure_ascii = false}),
              "\"\xe2\x80\xa8\x7f\\\"\\u001b\"");
    std::string out = "prefix:";
    vc::dump_to(out, bj::array{1, "x"});
    EXPECT_EQ(out, "prefix:[1, \"x\"]");
}

TEST(JsonTextDumps, PyFloatRepr)
{
    // The pairs sit on both sides of the change of notation: 1234567890123456.0 is still fixed and
    // 1e16 is not; 0.0001 is still fixed and -2.5e-5 is not.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"}, {0.1, "0.1"}, {1e16, "1e+16"}, {1e-7, "1e-07"}, {1.7e12, "1700000000000.0"},
        {-0.0, "-0.0"}, {123456789012345.0, "123456789012345.0"}, {1e100, "1e+100"},
        {0.0001, "0.0001"}, {1234567890123456.0, "1234567890123456.0"}, {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5e-5, "-2.5e-05"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(vc::py_float_repr(v), text);
}

TEST(JsonTextDumps, NonFiniteNumbersFollowAllowNan)
{
    const bj::value v = bj::array{std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity()};
    // JSON text spells these differently from py_float_repr, which gives "nan", "inf" and "-inf".
    EXPECT_EQ(vc::dumps(v), "[NaN, Infinity, -Infinity]");
    std::string out = "kept";
    // The refused number sits inside an array, after the opening bracket. A writer that left its
    // partial output behind would turn "kept" into "kept[".
    EXPECT_THROW(vc::dump_to(out, v, {.allow_nan = false}), vc::JsonEncodeError);
    EXPECT_EQ(out, "kept");
}

TEST(JsonTextLoads, MalformedInputsNameTheFaultAndItsPlace)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"  \n ", "Expecting value: line 2 column 2 (char 4)"},
        {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
        {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
        {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
        {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
        {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
        {"[\"\xd1\x8f\n\"]", "Invalid control character at: line 1 column 4 (char 3)"},
        {"\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\"\\uZZZZ\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
        {"\"\\ud800\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
        {"[1]\n x", "Extra data: line 2 column 2 (char 5)"},
        {"01", "Extra data: line 1 column 2 (char 1)"},
        {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
        {"\xef\xbb\xbf{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"[1, \"\xff\"]", "'utf-8' codec can't decode byte 0xff in position 5: invalid start byte"},
        {"[\xe2\x82]", "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
        {"\"\xe2\x82", "'utf-8' codec can't decode bytes in position 1-2: unexpected end of data"},
    };
    for (const auto& c : cases) {
        try {
            vc::loads(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const vc::JsonDecodeError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    try {
        // The brackets, digit, comma, new line and two spaces fill characters 0 to 5, so the
        // letter is at 6. The new line is at 3, which makes the column 6 - 3 = 3.
        vc::loads("[1,\n  \xd0\xaf]");
    } catch (const vc::JsonDecodeError& e) {
        EXPECT_EQ(e.msg(), "Expecting value");
        EXPECT_EQ(e.pos(), 6u);
        EXPECT_EQ(e.lineno(), 2u);
        EXPECT_EQ(e.colno(), 3u);
    }
}

TEST(JsonTextLoads, RepeatedKeyKeepsFirstPositionAndLastValue)
{
    const bj::value v = vc::loads(R"({"k": 1, "j": 2, "k": 3, "i": 4, "j": 5})");
    EXPECT_EQ(vc::dumps(v), R"({"k": 3, "j": 5, "i": 4})");
    // Objects large enough for boost::json's hashed layout behave the same.
    std::string big = "{";
    for (int i = 0; i < 40; ++i)
        big += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // The loop leaves a trailing ", ", so the repeated key both completes the text and supplies
    // the duplicate. It must replace the value at index 3 without adding a 41st member.
    big += "\"k3\": \"last\"}";
    const bj::object o = vc::loads(big).as_object();
    ASSERT_EQ(o.size(), 40u);
    EXPECT_EQ(std::next(o.begin(), 3)->key(), "k3");
    EXPECT_EQ(o.at("k3"), "last");
}

TEST(JsonTextLoads, NumbersKeepTheirKind)
{
    // "-0" is an integer and loses its sign; "-0.0" is a double and keeps it.
    EXPECT_TRUE(vc::loads("-0").is_int64());
    EXPECT_EQ(vc::dumps(vc::loads("-0")), "0");
    EXPECT_EQ(vc::dumps(vc::loads("-0.0")), "-0.0");
    // as_int64, as_uint64 and as_double throw when the value is of another kind, so these lines
    // check the kind as well as the number. The texts are the last ones that fit their type; one
    // step further gives a double.
    EXPECT_EQ(vc::loads("9223372036854775807").as_int64(), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(vc::loads("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(vc::loads("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
    // Past 64 bits an integer becomes the nearest double.
    EXPECT_EQ(vc::loads("18446744073709551616").as_double(), 18446744073709551616.0);
    // -2^63 - 1 has no exact double; the nearest one is -2^63.
    EXPECT_EQ(vc::loads("-9223372036854775809").as_double(), -9223372036854775808.0);
    EXPECT_TRUE(std::isinf(vc::loads("1e400").as_double()));
    // The number is too small for a double and becomes zero, but the minus sign must survive.
    EXPECT_TRUE(std::signbit(vc::loads("-1e-400").as_double()));
}

TEST(JsonTextLoads, LoneSurrogatesRoundTrip)
{
    const bj::value v = vc::loads(R"(["\ud800", "\udfff", "\ud83d\ude00", "\ud83d\u0041"])");
    const auto& a = v.as_array();
    EXPECT_EQ(a[0].as_string(), "\xed\xa0\x80");
    EXPECT_EQ(a[1].as_string(), "\xed\xbf\xbf");
    // The pair is combined as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, whose UTF-8 form is F0 9F
    // 98 80.
    EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // \xbd escape.
    EXPECT_EQ(a[3].as_string(), "\xed\xa0\xbd" "A");
    EXPECT_EQ(vc::dumps(v), R"(["\ud800", "\udfff", "\ud83d\ude00", "\ud83dA"])");
    EXPECT_EQ(vc::dumps(v.as_array()[0], {.ensure_ascii = false}), "\"\xed\xa0\x80\"");
}

TEST(JsonTextLoads, BigIntegersAndLoneSurrogatesSurviveARewrite)
{
    const std::string text = R"({"a": 123456789012345678901234567890, "b": -99999999999999999999, )"
                             R"("c": 18446744073709551615, "d": 1.5, "s": "x\ud800y\ud83dA\u00e9"})";
    const bj::value kept = vc::loads(text, {.keep_big_integers = true});
    // value_or turns a missing result into a failed comparison instead of an exception.
    EXPECT_EQ(vc::big_integer_digits(kept.at("a")).value_or(""), "123456789012345678901234567890");
    EXPECT_EQ(vc::big_integer_digits(kept.at("b")).value_or(""), "-99999999999999999999");
    // 2^64 - 1 still fits uint64, so the option leaves it a number.
    EXPECT_TRUE(kept.at("c").is_uint64());
    // The mark alone is not enough: at least one digit must follow it, after an optional minus
    // sign, and nothing else. "\xff" and "1x" are separate literals because 1 is a hex digit.
    EXPECT_FALSE(vc::big_integer_digits(bj::string("\xff")).has_value());
    EXPECT_FALSE(vc::big_integer_digits(bj::string("\xff-")).has_value());
    EXPECT_FALSE(vc::big_integer_digits(bj::string("\xff" "1x")).has_value());
    // Without the option nothing changes: the nearest double.
    EXPECT_TRUE(vc::loads(text).at("a").is_double());
    // escape_lone_surrogates keeps the output valid UTF-8 while the é is still written as raw
    // bytes.
    const std::string out = vc::dumps(kept, {.ensure_ascii = false, .escape_lone_surrogates = true,
                                              .big_integers = true});
    EXPECT_EQ(out, "{\"a\": 123456789012345678901234567890, \"b\": -99999999999999999999, "
                   "\"c\": 18446744073709551615, \"d\": 1.5, \"s\": \"x\\ud800y\\ud83dA\xc3\xa9\"}");
    EXPECT_TRUE(quorv_ai_agent_vyn::common::is_valid_utf8(out));
    // Reading the output and writing it again with the same options must change nothing, so
    // repeated rewrites of a file lose no digits.
    EXPECT_EQ(vc::dumps(vc::loads(out, {.keep_big_integers = true}),
                        {.ensure_ascii = false, .escape_lone_surrogates = true, .big_integers = true}),
              out);
}

TEST(JsonTextDumps, QuestionMarksReplaceSurrogatesAndInvalidBytes)
{
    // The two expected texts differ just where valid non-ASCII characters remain, since a question
    // mark is the same in both forms.
    struct Case {
        std::string text;
        std::string ascii;
        std::string utf8;
    };
    const Case cases[] = {
        {"\xed\xa0\x80", R"("?")", R"("?")"},                          // lone high surrogate
        {"\xed\xa0\xbd\xed\xb8\x80", R"("??")", R"("??")"},         // halves are never joined
        {"a\xff\xfe" "b", R"("a??b")", R"("a??b")"},                       // one "?" per invalid unit
        {"\xe2\x82", R"("?")", R"("?")"},                               // truncated sequence
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""}, // valid: unchanged
        {"\xd0\xaf", R"("\u042f")", "\"\xd0\xaf\""},
    };
    for (const auto& c : cases) {
        const bj::value v = bj::string(c.text);
        EXPECT_EQ(vc::dumps(v, {.invalid_text_as_question_mark = true}), c.ascii) << c.ascii;
        EXPECT_EQ(vc::dumps(v, {.ensure_ascii = false, .invalid_text_as_question_mark = true}), c.utf8) << c.utf8;
    }
    // Keys too.
    bj::object o;
    o["\xed\xbf\xbf"] = 1;
    EXPECT_EQ(vc::dumps(o, {.invalid_text_as_question_mark = true}), R"({"?": 1})");
}

TEST(JsonTextLoads, NestingIsBounded)
{
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const bj::value ok = vc::loads(nested(vc::JSON_MAX_DEPTH));
    // Each of the 1000 arrays adds one pair of brackets and holds at most one item, so there are
    // no separators and the text has exactly 2000 characters.
    EXPECT_EQ(vc::dumps(ok).size(), 2 * vc::JSON_MAX_DEPTH);
    EXPECT_THROW(vc::loads(nested(vc::JSON_MAX_DEPTH + 1)), vc::JsonDecodeError);
    // Far deeper input fails the same way instead of exhausting the stack.
    EXPECT_THROW(vc::loads(std::string(1'000'000, '[')), vc::JsonDecodeError);

    bj::value deep = bj::array{};
    // The starting array counts as one level and the loop wraps it 1000 times, so the value is
    // 1001 deep, one over the bound. Moving hands the nested value on instead of copying it in
    // every round.
    for (std::size_t i = 0; i < vc::JSON_MAX_DEPTH; ++i)
        deep = bj::array{std::move(deep)};
    EXPECT_THROW(vc::dumps(deep), vc::JsonEncodeError);
}
