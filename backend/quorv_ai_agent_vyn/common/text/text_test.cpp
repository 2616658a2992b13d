/*
 * Checks the text helpers in two ways: against Python's own answers for seeded random text, and
 * against tables of hand-written edge cases. In a differential test a CorpusGen builds the texts,
 * which go hex-encoded, one case per line, to a single python3 run; expect_same_as_python then has
 * a lambda build the same result string from the helpers and compares the two. Both sides must
 * therefore write their fields in the same order and format. The walk over the whole code point
 * range has its own script and comparison loop. Cases holding a character that Python calls
 * unassigned but utf8proc knows are skipped, and a cap on their number keeps a test from passing
 * with little compared.
 */
#include "quorv_ai_agent_vyn/common/text/text.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"


namespace vc = quorv_ai_agent_vyn::common;
namespace json = boost::json;

namespace {

// --- Helpers -----------------------------------------------------------------

std::string utf8(char32_t c)
{
    // Encodes by hand rather than through append_utf8, so the expected bytes do not depend on the
    // library under test. U+20AC, for example, takes the third branch and gives E2 82 AC. A
    // surrogate would come out in its three-byte form, so callers that need well-formed text must
    // not pass one.
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Corpus lines are cut at spaces and newlines, so raw text could not travel in them; as hex, any
// byte becomes two ASCII characters. The loop reads bytes as unsigned char because a negative char
// would give a negative index into the digit table.
std::string hex(std::string_view s)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char b : s) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Keeps empty parts: "" gives one empty part and "a  b" split at a space gives "a", "", "b". The
// callers rely on this, since an empty text or an absent case mapping is an empty field that must
// keep its position.
std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        // At the last part pos is npos, so pos - start is a huge count, which substr clamps to the
        // end of the text.
        const std::size_t pos = s.find(sep, start);
        parts.emplace_back(s.substr(start, pos - start));
        if (pos == std::string_view::npos)
            return parts;
        start = pos + 1;
    }
}

using quorv_ai_agent_vyn::common::testing::run_python;

// Each corpus line is a set of space-separated fields, the first of which is
// the hex-encoded text under test. The script defines `case(*fields)`, which
// returns the expected result as a string. Python decodes text with
// "surrogateescape", which is how the helpers treat bytes that are not UTF-8.
constexpr std::string_view PYTHON_PRELUDE = R"(
import sys, unicodedata
def dec(h): return bytes.fromhex(h).decode('utf-8', 'surrogateescape')
def enc(s): return s.encode('utf-8', 'surrogateescape').hex()
)";

// Appended after a `case` definition. Each output line is the result, a tab and the hex code
// points of the text that Python has as unassigned; results hold no tab, so the first one found is
// the divider. split(' ') with an explicit separator keeps empty fields, and joining without a
// final newline keeps the line count equal to the corpus size.
constexpr std::string_view PYTHON_LOOP = R"(
out = []
for line in open(sys.argv[1], encoding='ascii').read().split('\n'):
    fields = line.split(' ')
    unassigned = ','.join('%x' % ord(c) for c in dec(fields[0]) if unicodedata.category(c) == 'Cn')
    out.append(case(*fields) + '\t' + unassigned)
open(sys.argv[2], 'w', encoding='ascii').write('\n'.join(out))
)";

// Python 3.11 knows Unicode 14; utf8proc may know a newer version. Code
// points Python reports as unassigned but utf8proc knows are the only place
// where the two may legitimately differ.
bool has_newer_code_points(std::string_view unassigned_list)
{
    // Needed before the split: split("") gives one empty item, on which std::stoul would throw.
    if (unassigned_list.empty())
        return false;
    for (const auto& item : split(unassigned_list, ',')) {
        // The script writes the code points with '%x', so they are read back in base 16 without a
        // prefix.
        const auto cp = static_cast<utf8proc_int32_t>(std::stoul(item, nullptr, 16));
        if (utf8proc_category(cp) != UTF8PROC_CATEGORY_CN)
            return true;
    }
    return false;
}

// Runs `case_function` over the corpus in one python3 process and compares
// each result with `ours(fields)` byte for byte.
void expect_same_as_python(std::string_view case_function, const std::vector<std::string>& corpus,
                           const std::function<std::string(const std::vector<std::string>&)>& ours)
{
    // The order matters: the prelude defines dec and enc, which `case` uses, and the loop at the
    // end calls `case`.
    std::string script(PYTHON_PRELUDE);
    script += case_function;
    script += PYTHON_LOOP;
    std::string input;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        // Newlines go only between cases. One after the last case would reach the script as an
        // extra empty line and make the result count differ from the corpus size.
        if (i > 0)
            input += '\n';
        input += corpus[i];
    }
    const auto results = split(run_python(script, input), '\n');
    // A failed ASSERT returns from this function only, which is enough to protect the loop below:
    // it indexes results by corpus position.
    ASSERT_EQ(results.size(), corpus.size());
    std::size_t mismatches = 0, skipped = 0;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        const auto tab = results[i].find('\t');
        ASSERT_NE(tab, std::string::npos);
        if (has_newer_code_points(std::string_view(results[i]).substr(tab + 1))) {
            ++skipped;
            continue;
        }
        const std::string expected = results[i].substr(0, tab);
        const std::string actual = ours(split(corpus[i], ' '));
        // The count goes up for every differing case, but just the first ten are printed, so one
        // broken rule does not flood the log. The check after the loop still sees the full number.
        if (actual != expected && ++mismatches <= 10)
            ADD_FAILURE() << "case " << corpus[i] << "\n  python: " << expected << "\n  ours:   " << actual;
    }
    EXPECT_EQ(mismatches, 0u);
    // At most just under one case in twenty may be skipped: with 3000 cases the count must stay
    // below 150. The division is integral, so a corpus of fewer than 20 cases would fail here even
    // with nothing skipped.
    EXPECT_LT(skipped, corpus.size() / 20) << "too few cases compared";
}

// --- Corpus ------------------------------------------------------------------

struct Range {
    // Both ends are inclusive, so a single character is written with lo equal to hi.
    char32_t lo, hi;
};

// Code point pools; repeated entries weigh more.
constexpr Range TEXT_POOL[] = {
    {0x20, 0x7E}, {0x20, 0x7E}, {0x20, 0x7E}, {0x61, 0x7A}, {0x41, 0x5A}, {0x00, 0x1F},
    {0x7F, 0x7F}, {0x09, 0x0D}, {0x1C, 0x20}, {0x85, 0x85}, {0xA0, 0xA0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
    {0x80, 0xFF}, {0x100, 0x24F}, {0x250, 0x2FF}, {0x370, 0x3FF}, {0x3A3, 0x3A3},
    {0x3A3, 0x3A3}, {0x3C2, 0x3C3}, {0x1F00, 0x1FFF}, {0x400, 0x52F}, {0x400, 0x4FF},
    {0x1C80, 0x1C8F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}, {0x530, 0x58F}, {0x300, 0x36F},
    {0x300, 0x36F}, {0x1AB0, 0x1AFF}, {0x20D0, 0x20FF}, {0x27, 0x27}, {0x22, 0x22},
    {0x5C, 0x5C}, {0x2E, 0x2E}, {0x3A, 0x3A}, {0xB7, 0xB7}, {0x2019, 0x2019}, {0xFB00, 0xFB17},
    {0x130, 0x130}, {0xDF, 0xDF}, {0x1E9E, 0x1E9E}, {0x1C4, 0x1CC}, {0x2160, 0x217F},
    {0x24B6, 0x24E9}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x1F300, 0x1FAFF}, {0x200D, 0x200D},
    {0xFE0F, 0xFE0F}, {0x200B, 0x200F}, {0x2060, 0x2064}, {0xFEFF, 0xFEFF}, {0xAD, 0xAD},
    {0x180E, 0x180E}, {0xE0001, 0xE007F}, {0xE000, 0xF8FF}, {0xF0000, 0x10FFFF},
    {0x10400, 0x1044F}, {0x1E900, 0x1E94B}, {0x10C80, 0x10CFF}, {0x660, 0x669},
    {0xFF10, 0xFF19}, {0x1D7CE, 0x1D7FF}, {0x0, 0x10FFFF}, {0x0, 0x10FFFF}, {0x0, 0xFFFF},
};

// Characters around the final sigma rule: cased, case-ignorable, both,
// neither.
constexpr char32_t SIGMA_ALPHABET[] = {
    'A', 'a', 0x3A3, 0x3A3, 0x3A3, 0x3C3, ' ', '.', '\'', ':', 0x301, 0x345, 0xAD, 0x2B0,
    '1', 0x130, 0xDF, 0x1C5, 0x2019, 0x200D, 0x24B6, 0x2160, 0x10400, 0x1F600,
};

// Decimal digits from ASCII and other scripts. They take one to four bytes in UTF-8, so a parser
// that mixes up bytes and digits shows up. '0', '1', '5' and '9' are listed twice and are drawn
// twice as often as the other entries.
constexpr char32_t INT_DIGITS[] = {
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '9', '5', 0x660, 0x663, 0x6F9,
    0x966, 0xFF10, 0xFF19, 0x1D7CE, 0x1D7FF, 0x1E950, 0x104A3, 0xBEF,
};

// Not digits: '²' has a digit value but is no decimal digit, 'Ⅰ' is a number.
constexpr const char* INT_JUNK[] = {".", "x", "e", "a", "\xc2\xb2", "\xe2\x85\xa0", " "};

// Mixes characters on both sides of the rules. Stripping removes 0x1C and 0x1F but integer parsing
// does not accept them around a number, while U+200B and U+180E are not white space for either.
constexpr char32_t INT_SPACES[] = {
    ' ', ' ', '\t', '\n', '\v', '\f', '\r', 0x1C, 0x1F, 0x85, 0xA0, 0x2000, 0x2028, 0x3000, 0x200B, 0x180E,
};

// Source of the random test texts. The seed fixes the generator's number sequence, so a failing
// case comes back on the next run with the same build. How the standard distributions turn those
// numbers into values is up to the library, so another toolchain may produce another corpus. Every
// draw advances the same state: adding one changes all cases that follow it.
class CorpusGen {
public:
    explicit CorpusGen(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. n must be at least 1, because n - 1 wraps around for 0 and the result
    // could then be any size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    char32_t in(char32_t lo, char32_t hi)
    {
        // Both bounds are included. The distribution is instantiated with std::uint32_t because
        // char32_t is not among the types the standard allows for it.
        return static_cast<char32_t>(std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_));
    }
    // Taking the array by reference lets N come from its type, so a pool can grow without a count
    // to update.
    template <class T, std::size_t N>
    const T& pick(const T (&items)[N])
    {
        return items[below(N)];
    }

    // Draws a pool entry first and a code point inside it second. A one-character entry such as
    // U+0130 is therefore as likely as an entry that spans the whole code space, which is what
    // makes rare special cases appear often.
    char32_t code_point()
    {
        for (;;) {
            const Range& r = pick(TEXT_POOL);
            const char32_t c = in(r.lo, r.hi);
            // Only the wide entries that start at 0 and reach 0xFFFF or beyond can hit a
            // surrogate. It is drawn again because utf8 would turn it into a sequence that is not
            // well-formed, and that shape belongs to invalid_piece.
            if (c < 0xD800 || c > 0xDFFF)
                return c;
        }
    }

    // Bytes that are not well-formed UTF-8, in the shapes decoders get wrong.
    std::string invalid_piece()
    {
        // Draws a byte with the bit pattern of a continuation byte, 10xxxxxx.
        auto cont = [this] { return static_cast<char>(in(0x80, 0xBF)); };
        std::string s;
        switch (below(8)) {
        case 0:
            // A lone byte from the upper half: a stray continuation byte, a lead byte without its
            // tail or a byte that UTF-8 never uses. What the caller appends next may complete it:
            // C3 followed by a stray A9 becomes a well-formed U+00E9, so a piece is not certain to
            // stay ill-formed in the finished text.
            s += static_cast<char>(in(0x80, 0xFF));
            break;
        case 1: { // truncated sequence
            // Starting at 0x80 makes the sequence at least two bytes long, so full.size() - 1 is a
            // valid argument for below. The prefix has 1 to size - 1 bytes: a three-byte sequence
            // is cut to one or two and is never left whole.
            const std::string full = utf8(in(0x80, 0x10FFFF));
            s = full.substr(0, 1 + below(full.size() - 1));
            break;
        }
        case 2: // overlong forms
            switch (below(3)) {
            case 0:
                // C0 and C1 could only encode values below 0x80, which have a one-byte form.
                s = {static_cast<char>(in(0xC0, 0xC1)), cont()};
                break;
            case 1:
                // After E0 a second byte below A0 gives a value under 0x800, which fits in two
                // bytes.
                s = {'\xE0', static_cast<char>(in(0x80, 0x9F)), cont()};
                break;
            default:
                // After F0 a second byte below 90 gives a value of at most U+FFFF, which fits in
                // three bytes. The calls in a braced list run from left to right, so the draws
                // have a fixed order.
                s = {'\xF0', static_cast<char>(in(0x80, 0x8F)), cont(), cont()};
            }
            break;
        case 3: // encoded surrogate
            // ED followed by A0 to BF covers exactly U+D800 to U+DFFF.
            s = {'\xED', static_cast<char>(in(0xA0, 0xBF)), cont()};
            break;
        case 4: // beyond U+10FFFF
            // F4 90 80 80 would be 0x110000, the first value past the Unicode range, so with lead
            // byte F4 it is the second byte that decides. Lead bytes from F5 up are out of range
            // whatever follows.
            if (below(2) == 0)
                s = {'\xF4', static_cast<char>(in(0x90, 0xBF)), cont(), cont()};
            else
                s = {static_cast<char>(in(0xF5, 0xFF)), cont(), cont(), cont()};
            break;
        case 5: // stray continuation bytes
            for (std::size_t n = 1 + below(4); n > 0; --n)
                s += cont();
            break;
        case 6:
            // One to four bytes of any value, which can happen to be plain ASCII or even
            // well-formed.
            for (std::size_t n = 1 + below(4); n > 0; --n)
                s += static_cast<char>(in(0, 0xFF));
            break;
        default: // a lead byte followed by ASCII
            // The ASCII byte cannot belong to the sequence, so a decoder has to give up on the
            // lead byte alone and keep the character after it.
            s = {static_cast<char>(in(0xC2, 0xF4)), static_cast<char>(in(0x20, 0x7E))};
        }
        return s;
    }

    // Joins 0 to max_pieces pieces, so the result may be empty. About one piece in twelve is an
    // invalid_piece, which can itself count as several code points; max_pieces is thus no limit on
    // the code point count.
    std::string text(std::size_t max_pieces)
    {
        std::string s;
        for (std::size_t n = below(max_pieces + 1); n > 0; --n)
            s += below(12) == 0 ? invalid_piece() : utf8(code_point());
        return s;
    }

    // One to eight pieces from a small alphabet in which U+03A3 fills 3 of 24 places, so a sigma
    // often stands next to cased and case-ignorable characters. Random text from the large pool
    // would seldom produce such contexts.
    std::string sigma_text()
    {
        std::string s;
        for (std::size_t n = 1 + below(8); n > 0; --n)
            s += below(20) == 0 ? invalid_piece() : utf8(pick(SIGMA_ALPHABET));
        return s;
    }

    // Zero to three characters; one run in four is empty, so the text beside it also gets tested
    // without padding.
    std::string space_run()
    {
        std::string s;
        for (std::size_t n = below(4); n > 0; --n)
            s += utf8(pick(INT_SPACES));
        return s;
    }

    // Text shaped like an integer, with the mistakes int() must refuse.
    std::string int_text()
    {
        std::string s = space_run();
        // One text in eight gets '+', two in eight get '-', and one in 32 gets the refused pair
        // "+-". The others have no sign.
        switch (below(8)) {
        case 0:
            s += '+';
            break;
        case 1:
        case 2:
            s += '-';
            break;
        case 3:
            if (below(4) == 0)
                s += "+-";
            break;
        default:
            break;
        }
        // Zero to 23 characters follow. None at all leaves just a sign or white space, which is no
        // number, and more than 19 digits can pass the int64 range, so refusals and overflows both
        // turn up.
        for (std::size_t n = below(24); n > 0; --n) {
            // Of 40 values three give an underscore, one a junk character, one an invalid piece
            // and 35 a digit. An underscore can thus land first, last or next to another one, the
            // places where it is not allowed.
            const std::size_t kind = below(40);
            if (kind < 3)
                s += '_';
            else if (kind == 3)
                s += pick(INT_JUNK);
            else if (kind == 4)
                s += invalid_piece();
            else
                s += utf8(pick(INT_DIGITS));
        }
        return s + space_run();
    }

private:
    // The only state of the class. Copying a CorpusGen would make both copies repeat the same
    // draws.
    std::mt19937 rng_;
};

// The colon stands before each item rather than between items, so that no lines ("") and one empty
// line (":") stay distinct. The Python side of the splitlines test writes its lists the same way.
std::string list_field(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items)
        out += ':' + hex(item);
    return out;
}

// Inverse of hex. It reads whole pairs and ignores an odd last digit; "" gives "".
std::string unhex(std::string_view h)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
}

} // namespace

// --- Differential tests against python3 -------------------------------------------

TEST(TextVsPythonIntegration, StripMatches)
{
    CorpusGen gen(11);
    std::vector<std::string> corpus;
    for (int i = 0; i < 3000; ++i) {
        // The set to strip is also planted in the text: its first 0 to 2 code points near the
        // start and the whole set near the end. Without this, random text would rarely hold
        // anything for the set to remove.
        std::string chars = gen.text(3);
        std::string s = gen.space_run() + chars.substr(0, vc::cp_prefix_bytes(chars, gen.below(3))) +
                        gen.text(6) + chars + gen.space_run();
        corpus.push_back(hex(s) + ' ' + hex(chars));
    }
    expect_same_as_python(R"(
def case(h, ch):
    s, c = dec(h), dec(ch)
    return ' '.join(enc(x) for x in (s.strip(), s.lstrip(), s.rstrip(), s.strip(c), s.lstrip(c), s.rstrip(c)))
)",
                          corpus, [](const std::vector<std::string>& f) {
                              // Both fields exist even when text and set are empty: the line is
                              // then a single space, which split turns into two empty fields.
                              const std::string s = unhex(f[0]), c = unhex(f[1]);
                              return hex(vc::strip(s)) + ' ' + hex(vc::lstrip(s)) + ' ' + hex(vc::rstrip(s)) +
                                     ' ' + hex(vc::strip(s, c)) + ' ' + hex(vc::lstrip(s, c)) + ' ' +
                                     hex(vc::rstrip(s, c));
                          });
}

TEST(TextVsPythonIntegration, WordCharacterAtTheStartMatchesPythonRegex)
{
    CorpusGen gen(23);
    std::vector<std::string> corpus;
    for (int i = 0; i < 3000; ++i)
        corpus.push_back(hex(gen.text(2)));
    // Makes sure that empty text, which must give 'n', is covered whatever the seed produces.
    corpus.push_back(hex(""));
    expect_same_as_python(R"(
import re
W = re.compile(r'\w')
def case(h):
    return 'y' if W.match(dec(h)) else 'n'
)",
                          corpus, [](const std::vector<std::string>& f) {
                              return std::string(vc::starts_with_py_word_char(unhex(f.empty() ? "" : f[0])) ? "y" : "n");
                          });
}

TEST(TextVsPythonIntegration, CaseMappingMatches)
{
    CorpusGen gen(12);
    std::vector<std::string> corpus;
    // Even cases draw from the whole pool to reach many mappings, odd ones concentrate on the
    // context in which a sigma is final.
    for (int i = 0; i < 4000; ++i)
        corpus.push_back(hex(i % 2 == 0 ? gen.text(12) : gen.sigma_text()));
    expect_same_as_python(R"(
def case(h):
    s = dec(h)
    return enc(s.lower()) + ' ' + enc(s.upper())
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              return hex(vc::lower(s)) + ' ' + hex(vc::upper(s));
                          });
}

TEST(TextVsPythonIntegration, SplitlinesMatches)
{
    CorpusGen gen(13);
    // 0x1F and 'a' are no line breaks. They are here so that a splitter that breaks too eagerly,
    // for example on all of 0x1C to 0x1F, is caught.
    constexpr char32_t breaks[] = {'\n', '\r', '\v', '\f', 0x1C, 0x1D, 0x1E, 0x1F, 0x85, 0x2028, 0x2029, 'a'};
    std::vector<std::string> corpus;
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        for (std::size_t n = gen.below(6); n > 0; --n) {
            s += gen.text(3);
            // "\r\n" gets a third of the draws because two separate picks would seldom put '\r'
            // right before '\n', and the pair has to count as one break.
            s += gen.below(3) == 0 ? std::string("\r\n") : utf8(gen.pick(breaks));
        }
        // The tail may be empty, so some texts end in a break, which must not start another line.
        corpus.push_back(hex(s + gen.text(2)));
    }
    expect_same_as_python(R"(
def case(h):
    s = dec(h)
    return ''.join(':' + enc(x) for x in s.splitlines()) + ' ' + ''.join(':' + enc(x) for x in s.splitlines(True))
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              return list_field(vc::splitlines(s)) + ' ' +
                                     list_field(vc::splitlines(s, vc::KeepEnds::Yes));
                          });
}

TEST(TextVsPythonIntegration, CodePointIndexingMatches)
{
    CorpusGen gen(14);
    std::vector<std::string> corpus;
    auto index = [&gen]() -> std::string {
        // "N" stands for a missing index, None in Python.
        if (gen.below(5) == 0)
            return "N";
        // The cast comes before the subtraction because std::size_t would wrap below zero. The
        // result runs from -12 to 12, so both ends can fall outside a short text and have to be
        // clamped.
        return std::to_string(static_cast<long>(gen.below(25)) - 12);
    };
    for (int i = 0; i < 3000; ++i) {
        corpus.push_back(hex(gen.text(10)) + ' ' + index() + ' ' + index() + ' ' + std::to_string(gen.below(14)) +
                         ' ' + std::to_string(gen.below(30)));
    }
    // Fields: text, slice start, slice stop, a code point count, a byte budget.
    expect_same_as_python(R"(
def case(h, start, stop, n, budget):
    s = dec(h)
    start = None if start == 'N' else int(start)
    stop = None if stop == 'N' else int(stop)
    n, budget = int(n), int(budget)
    cut = 0
    for ch in s:
        size = len(ch.encode('utf-8', 'surrogateescape'))
        if cut + size > budget: break
        cut += size
    return ' '.join([str(len(s)), enc(s[start:stop]), enc(s[:n]), str(len(s[:n].encode('utf-8', 'surrogateescape'))), str(cut)])
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              // cp_slice has no form for a missing start; 0 means the same, as
                              // s[None:stop] equals s[0:stop]. A missing stop is different from
                              // any fixed index and stays nullopt.
                              const std::ptrdiff_t start = f[1] == "N" ? 0 : std::stol(f[1]);
                              std::optional<std::ptrdiff_t> stop;
                              if (f[2] != "N")
                                  stop = std::stol(f[2]);
                              const std::size_t n = std::stoul(f[3]), budget = std::stoul(f[4]);
                              // Same order as the list in the script: length, slice, first n code
                              // points, their byte length, cut within the byte budget.
                              return std::to_string(vc::cp_len(s)) + ' ' + hex(vc::cp_slice(s, start, stop)) + ' ' +
                                     hex(vc::cp_truncate(s, n)) + ' ' + std::to_string(vc::cp_prefix_bytes(s, n)) +
                                     ' ' + std::to_string(vc::utf8_safe_cut(s, budget));
                          });
}

TEST(TextVsPythonIntegration, DecodeWithReplacementMatches)
{
    CorpusGen gen(15);
    std::vector<std::string> corpus;
    for (int i = 0; i < 4000; ++i) {
        std::string s;
        // Half of the pieces are invalid here, against one in twelve in text(), since the handling
        // of bad sequences is the point of this test.
        for (std::size_t n = gen.below(8); n > 0; --n)
            s += gen.below(2) == 0 ? gen.invalid_piece() : utf8(gen.code_point());
        // Some cases end in the middle of a sequence.
        if (gen.below(4) == 0 && !s.empty())
            s.pop_back();
        corpus.push_back(hex(s));
    }
    expect_same_as_python(R"(
def case(h):
    b = bytes.fromhex(h)
    try:
        b.decode('utf-8')
        valid = '1'
    except UnicodeDecodeError:
        valid = '0'
    return valid + ' ' + b.decode('utf-8', 'replace').encode('utf-8').hex()
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              // The validity flag and the decoded text are compared together, so a
                              // disagreement in either one fails the case.
                              return std::string(vc::is_valid_utf8(s) ? "1" : "0") + ' ' +
                                     hex(vc::decode_utf8_replace(s));
                          });
}

TEST(TextVsPythonIntegration, ReprAndShellQuoteMatch)
{
    CorpusGen gen(16);
    std::vector<std::string> corpus;
    for (int i = 0; i < 4000; ++i) {
        std::string s = gen.text(8);
        // Random text nearly always needs shell quoting. A word made only of safe characters
        // covers the unquoted path, and the single extra byte put into half of them shows for one
        // ASCII character at a time, NUL included, whether it forces quotes.
        if (i % 3 == 0) { // shell-safe text with at most one other ASCII character
            s.clear();
            for (std::size_t n = gen.below(6); n > 0; --n)
                s += "aZ09@%+=:,./_-"[gen.below(14)];
            if (gen.below(2) == 0)
                s.insert(gen.below(s.size() + 1), 1, static_cast<char>(gen.in(0x00, 0x7F)));
        }
        corpus.push_back(hex(s));
    }
    expect_same_as_python(R"(
import shlex
def case(h):
    s = dec(h)
    return enc(repr(s)) + ' ' + enc(shlex.quote(s))
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              return hex(vc::py_repr(s)) + ' ' + hex(vc::shlex_quote(s));
                          });
}

TEST(TextVsPythonIntegration, IntFromStringMatches)
{
    CorpusGen gen(17);
    // Values on both sides of the int64 limits and of the 4300-digit limit, then long digit runs
    // with something wrong after or before them, which fixes which of the two errors wins. The 300
    // letters check that the quoted text in the message is cut. The last entry holds a NUL: it
    // needs an explicit length, and its literal is split because "\02" would be read as one octal
    // escape.
    std::vector<std::string> texts = {
        "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551616", "0_0", "00", "-0", std::string(4300, '7'), std::string(4301, '1'),
        std::string(5000, '1') + "x", std::string(5000, '1') + "__1", "x" + std::string(5000, '1'),
        std::string(300, 'x'), "\xd9\xa3", std::string("1\0" "2", 3),
    };
    for (int i = 0; i < 4000; ++i)
        texts.push_back(gen.int_text());
    std::vector<std::string> corpus;
    for (const auto& t : texts)
        corpus.push_back(hex(t));
    expect_same_as_python(R"(
def case(h):
    s = dec(h)
    try:
        v = int(s)
    except ValueError as e:
        return 'ValueError ' + enc(str(e))
    if not -2**63 <= v < 2**63:
        return 'Overflow'
    return 'ok ' + str(v)
)",
                          corpus, [](const std::vector<std::string>& f) {
                              const std::string s = unhex(f[0]);
                              // Both entry points read the same text, so py_int_or_none is checked
                              // against py_int as well as against Python.
                              const std::optional<std::int64_t> quiet = vc::py_int_or_none(json::value(s));
                              std::string result;
                              try {
                                  result = "ok " + std::to_string(vc::py_int(json::value(s)));
                              } catch (const vc::PyValueError& e) {
                                  result = "ValueError " + hex(e.what());
                              } catch (const vc::PyOverflowError&) {
                                  result = "Overflow";
                              }
                              // A disagreement is written into the result, which then cannot equal
                              // Python's line and is reported with its case like any other
                              // mismatch.
                              if (quiet.has_value() != (result.rfind("ok ", 0) == 0))
                                  result += " (py_int_or_none disagrees)";
                              return result;
                          });
}

// Every code point on its own: white space, printability, case mappings and
// digit values, compared with Python in one run. Python reports runs of
// consecutive code points with the same record.
TEST(TextVsPythonIntegration, EveryCodePointMatches)
{
    // Does without PYTHON_LOOP: there is no corpus to read, so the script walks the code points
    // itself and writes its output file. Merging neighbours with equal records keeps more than a
    // million records down to a manageable number of lines.
    const std::string script = std::string(PYTHON_PRELUDE) + R"(
out = []
run_start, run_rec = 0, None
def record(c):
    u, l = c.upper(), c.lower()
    return ''.join(['S' if c.isspace() else '-', 'P' if c.isprintable() else '-',
                    'N' if unicodedata.category(c) == 'Cn' else '-',
                    ' ', enc(u) if u != c else '', ' ', enc(l) if l != c else '',
                    ' ', str(int(c)) if c.isdecimal() else ''])
cps = [cp for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]
for cp in cps:
    rec = record(chr(cp))
    if rec != run_rec:
        if run_rec is not None:
            out.append('%x %x %s' % (run_start, prev, run_rec))
        run_start, run_rec = cp, rec
    prev = cp
out.append('%x %x %s' % (run_start, prev, run_rec))
open(sys.argv[2], 'w', encoding='ascii').write('\n'.join(out))
)";
    const auto runs = split(run_python(script, ""), '\n');
    std::size_t compared = 0, skipped = 0, mismatches = 0;
    // First code point the next run has to start with; it shows up gaps, overlaps and a missing
    // end.
    char32_t next = 0;
    for (const auto& run : runs) {
        const auto fields = split(run, ' ');
        // First and last code point, flags, upper case, lower case, digit value. For 'A' the line
        // is "41 41 -P-  61 ": no upper-case entry because it does not change, and no digit value,
        // yet still six fields.
        ASSERT_EQ(fields.size(), 6u) << run;
        const auto lo = static_cast<char32_t>(std::stoul(fields[0], nullptr, 16));
        const auto hi = static_cast<char32_t>(std::stoul(fields[1], nullptr, 16));
        // The script leaves out the surrogates, so a run that ends at U+D7FF is followed by one
        // that starts at U+E000.
        ASSERT_EQ(lo, next == 0xD800 ? 0xE000 : next) << "runs must cover every code point";
        next = hi + 1;
        // Drops both code points and the two spaces after them, 6 characters for "41 41 ", so that
        // what remains has the format of `actual`.
        const std::string expected = run.substr(fields[0].size() + fields[1].size() + 2);
        const bool python_unassigned = fields[2][2] == 'N';
        for (char32_t c = lo; c <= hi; ++c) {
            // A run whose record is the same on both sides of the surrogate gap would include them
            // in lo to hi, though Python never looked at them.
            if (c >= 0xD800 && c <= 0xDFFF)
                continue;
            const bool unassigned = utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CN;
            // Skips in one direction only. A character that Python knows and utf8proc does not is
            // still compared and fails through its 'N' flag.
            if (python_unassigned && !unassigned) {
                ++skipped;
                continue;
            }
            const std::string s = utf8(c);
            const std::string u = vc::upper(s), l = vc::lower(s);
            // A one-character text that parses as an integer is a decimal digit, and the parsed
            // number is its value, so this checks the digit table through the public function. For
            // other characters the result is nullopt, written as an empty field like Python's.
            const std::optional<std::int64_t> digit = c >= 0x80 || (c >= '0' && c <= '9')
                                                          ? vc::py_int_or_none(json::value(s))
                                                          : std::nullopt;
            std::string actual;
            actual += vc::is_space(c) ? 'S' : '-';
            actual += vc::is_printable(c) ? 'P' : '-';
            actual += unassigned ? 'N' : '-';
            actual += ' ' + (u != s ? hex(u) : "") + ' ' + (l != s ? hex(l) : "") + ' ' +
                      (digit ? std::to_string(*digit) : "");
            ++compared;
            if (actual != expected && ++mismatches <= 10)
                ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " python: " << expected
                              << " ours: " << actual;
        }
    }
    // Without this, output that stopped early would pass, as the loop only checks the runs it is
    // given.
    EXPECT_EQ(next, 0x110000u);
    EXPECT_EQ(mismatches, 0u);
    // Only characters assigned after Unicode 14 are left out.
    EXPECT_LT(skipped, 6000u);
    // There are 0x110000 - 0x800 = 1,112,064 code points without the surrogates. With fewer than
    // 6000 skipped, more than 1,106,000 remain, so this bound holds whenever the one above does
    // and the loop really ran.
    EXPECT_GT(compared, 1'100'000u);
}

// --- Edge cases --------------------------------------------------------------------

TEST(Strip, RemovesUnicodeWhiteSpaceOnly)
{
    // Many literals are split, as in "\x1c" "a", because a hex escape takes in every hex digit
    // that follows: "\x1ca" would be one escape too large for a char.
    struct Case {
        std::string in, both, left, right;
    } cases[] = {
        {"", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"\x1c" "a\x1f", "a", "a\x1f", "\x1c" "a"},
        {"\xc2\x85\xc2\xa0x\xe3\x80\x80", "x", "x\xe3\x80\x80", "\xc2\x85\xc2\xa0x"},
        // U+200B and U+180E are not white space; U+2028 is.
        {"\xe2\x80\x8b" "a\xe1\xa0\x8e", "\xe2\x80\x8b" "a\xe1\xa0\x8e", "\xe2\x80\x8b" "a\xe1\xa0\x8e",
         "\xe2\x80\x8b" "a\xe1\xa0\x8e"},
        {"\xe2\x80\xa8" "a b\xe2\x80\xa9", "a b", "a b\xe2\x80\xa9", "\xe2\x80\xa8" "a b"},
        // A stray byte that looks like the tail of U+00A0 is not white space.
        {" \xa0", "\xa0", "\xa0", " \xa0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vc::strip(c.in), c.both) << hex(c.in);
        EXPECT_EQ(vc::lstrip(c.in), c.left) << hex(c.in);
        EXPECT_EQ(vc::rstrip(c.in), c.right) << hex(c.in);
        EXPECT_EQ(vc::strip_view(c.in), c.both) << hex(c.in);
    }
    EXPECT_EQ(vc::strip("xxaxx", ""), "xxaxx"); // an empty set strips nothing
    // The set is read as code points, so the two bytes of U+00E9 act as one member.
    EXPECT_EQ(vc::strip("\xc3\xa9" "a\xc3\xa9", "\xc3\xa9"), "a");
    EXPECT_EQ(vc::rstrip("a\xc3\xa9", "\xa9"), "a\xc3\xa9"); // never half a character
}

TEST(CaseMapping, FullMappingsAndFinalSigma)
{
    // The sigma rows turn on what surrounds the letter. In the row with U+0301 the look back from
    // the sigma passes over the mark and finds the cased 'A', and nothing cased follows, so it
    // becomes U+03C2 (CF 82); a sigma without a cased letter before it becomes U+03C3 (CF 83).
    struct Case {
        const char* in;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", "\xce\x9f\xce\x94\xce\x9f\xce\xa3"}, // ΟΔΟΣ
        {"\xce\xa3", "\xcf\x83", "\xce\xa3"},                 // a lone Σ is not final
        {"A\xce\xa3.", "a\xcf\x82.", "A\xce\xa3."},           // '.' is case-ignorable
        {"A\xce\xa3" "b", "a\xcf\x83" "b", "A\xce\xa3" "B"},  // a cased letter follows
        {"A\xcc\x81\xce\xa3", "a\xcc\x81\xcf\x82", "A\xcc\x81\xce\xa3"}, // combining mark skipped
        {"\xc4\xb0", "i\xcc\x87", "\xc4\xb0"},                // İ
        {"\xc3\x9f", "\xc3\x9f", "SS"},                      // ß
        {"\xef\xac\x83", "\xef\xac\x83", "FFI"},             // ﬃ
        {"\xc7\x85", "\xc7\x86", "\xc7\x84"},                // ǅ
        {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
         "\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2"}, // Привет
        {"a\xff\xce\xa3", "a\xff\xcf\x83", "A\xff\xce\xa3"},  // a stray byte is neither cased nor ignorable
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vc::lower(c.in), c.lower) << hex(c.in);
        EXPECT_EQ(vc::upper(c.in), c.upper) << hex(c.in);
    }
}

TEST(Splitlines, BoundariesAndKeepEnds)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(vc::splitlines(""), V{});
    // The break ends an empty line, so there is one line here and none for the empty string above.
    EXPECT_EQ(vc::splitlines("\n"), V{""});
    // "\r\n" is one break, while "\r\r" is two and leaves an empty line between them. The final
    // "\n" adds no line.
    EXPECT_EQ(vc::splitlines("a\r\nb\r\rc\n"), (V{"a", "b", "", "c"}));
    EXPECT_EQ(vc::splitlines("a\r\nb\r", vc::KeepEnds::Yes), (V{"a\r\n", "b\r"}));
    // 0x1F is white space but no line break, unlike 0x1E right below it.
    EXPECT_EQ(vc::splitlines("a\x1f" "b\x1e" "c"), (V{"a\x1f" "b", "c"}));
    EXPECT_EQ(vc::splitlines("a\xc2\x85" "b\xe2\x80\xa9", vc::KeepEnds::Yes), (V{"a\xc2\x85", "b\xe2\x80\xa9"}));
    // Bytes of U+2028 cut short are no boundary.
    EXPECT_EQ(vc::splitlines("a\xe2\x80" "b\xc2"), V{"a\xe2\x80" "b\xc2"});
}

TEST(CodePoints, SlicingNeverSplitsASequence)
{
    // The characters take 1, 2, 3, 4 and 1 bytes, so the places where the text may be cut are 0,
    // 1, 3, 6, 10 and 11. The byte counts expected below follow from these.
    const std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b"; // aé€😀b
    EXPECT_EQ(vc::cp_len(s), 5u);
    EXPECT_EQ(vc::cp_slice(s, 1, 3), "\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(vc::cp_slice(s, -2), "\xf0\x9f\x98\x80" "b");
    // -100 clamps to 0 and -4 becomes 5 - 4 = 1, which leaves the first character.
    EXPECT_EQ(vc::cp_slice(s, -100, -4), "a");
    EXPECT_EQ(vc::cp_slice(s, 4, 2), "");
    EXPECT_EQ(vc::cp_slice(s, 9), "");
    // The extreme indices catch arithmetic that overflows, such as negating the smallest
    // ptrdiff_t, whose positive counterpart does not exist.
    EXPECT_EQ(vc::cp_slice(s, 0, std::numeric_limits<std::ptrdiff_t>::min()), "");
    EXPECT_EQ(vc::cp_slice(s, std::numeric_limits<std::ptrdiff_t>::min(), std::numeric_limits<std::ptrdiff_t>::max()), s);
    EXPECT_EQ(vc::cp_truncate(s, 2), "a\xc3\xa9");
    EXPECT_EQ(vc::cp_prefix_bytes(s, 4), 10u);
    struct Cut {
        // A budget of 5 falls inside the three-byte character that fills bytes 3 to 5, so the cut
        // moves back to 3; a budget of 6 takes it in. Budgets past the end give the full size, 11.
        std::size_t max, cut;
    } cuts[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3}, {5, 3}, {6, 6}, {9, 6}, {10, 10}, {11, 11}, {99, 11}};
    for (const auto& c : cuts)
        EXPECT_EQ(vc::utf8_safe_cut(s, c.max), c.cut) << c.max;
    // Stray continuation bytes are characters of their own and may be cut between.
    EXPECT_EQ(vc::utf8_safe_cut("\xc3\xa9\xa9\xa9", 3), 3u);
    // A truncated sequence is not one unit: its two bytes count as two code points, so a cut
    // between them is allowed.
    EXPECT_EQ(vc::utf8_safe_cut("\xe2\x82", 1), 1u);
}

TEST(DecodeUtf8Replace, ReplacesMaximalSubparts)
{
    const std::string r = "\xef\xbf\xbd";
    // How many replacements appear depends on how far the bytes could still begin a well-formed
    // sequence. F0 9F 98 could, so it becomes one. 80 cannot follow E0, so in E0 80 80 the E0
    // stands alone and so does each 80. In the last row the second F0 ends the first attempt and
    // must itself be decoded afresh.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\xc3\xa9", "a\xc3\xa9"},
        {"\xc0\xaf", r + r},                      // overlong: each byte alone
        {"\xe0\x80\x80", r + r + r},              // overlong three-byte form
        {"\xed\xa0\x80", r + r + r},              // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
        {"\xf0\x9f\x98", r},                      // truncated at the end: one replacement
        {"\xe2\x82" "a", r + "a"},                // truncated before ASCII
        {"\xf5\xff\x80", r + r + r},
        {"\xf0\x9f\x98\xf0\x9f\x98\x80", r + "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vc::decode_utf8_replace(c.in), c.out) << hex(c.in);
        // Well-formed input is copied unchanged and ill-formed input always changes, so comparing
        // the two columns tells what is_valid_utf8 must return.
        EXPECT_EQ(vc::is_valid_utf8(c.in), c.in == c.out) << hex(c.in);
    }
    // The word-at-a-time ASCII scan must still see a bad byte late in a block.
    EXPECT_FALSE(vc::is_valid_utf8("abcdefghijklmno\xff"));

    // Where each replacement went and what it stands for.
    std::vector<vc::Utf8Replacement> reps{{99, 9}};
    // The list goes in with a leftover entry, which has to be gone afterwards. In the output 'a'
    // is at 0, the first replacement at 1 to 3, 'b' at 4 and the second replacement at 5, so the
    // offsets count output bytes, not input bytes.
    EXPECT_EQ(vc::decode_utf8_replace("a\xf0\x9f\x98" "b\xff\xc3\xa9", reps), "a" + r + "b" + r + "\xc3\xa9");
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].at, 1u);
    EXPECT_EQ(reps[0].source_len, 3u);
    EXPECT_EQ(reps[1].at, 5u);
    EXPECT_EQ(reps[1].source_len, 1u);
    // Text without any replacement must also empty the list, or a caller that reuses it would see
    // the entries of the previous call.
    EXPECT_EQ(vc::decode_utf8_replace("ok", reps), "ok");
    EXPECT_TRUE(reps.empty());
}

TEST(PyRepr, QuotesAndEscapes)
{
    // The expected texts are escaped twice, once for C++ and once for the quoted form. With both
    // kinds of quote in the text, single quotes are chosen and only the single quote inside gets a
    // backslash. The last two rows contrast a well-formed four-byte character, shown as itself,
    // with an encoded surrogate, shown byte by byte by default.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"a\\b\t\n\r\x01\x7f", "'a\\\\b\\t\\n\\r\\x01\\x7f'"},
        {"\xc2\x85\xc2\xa0\xc2\xad\xc3\xa9", "'\\x85\\xa0\\xad\xc3\xa9'"},
        {"\xe2\x80\xa8\xe2\x80\x8b\xf3\xa0\x80\x81", "'\\u2028\\u200b\\U000e0001'"},
        {"\xff\xed\xa0\x80", "'\\udcff\\udced\\udca0\\udc80'"},
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vc::py_repr(c.in), c.out) << hex(c.in);
    // Lone surrogates that came from JSON show as the surrogate itself; a
    // truncated or stray sequence stays escaped byte by byte.
    EXPECT_EQ(vc::py_repr("\xff\xed\xa0\x80\xed\xbf\xbf\xed\xa0", vc::Surrogates::AsCodePoints),
              "'\\udcff\\ud800\\udfff\\udced\\udca0'");
}

TEST(ShlexQuote, SafeSetAndQuoting)
{
    // In 'it'"'"'s' the first quoted part is closed, the single quote stands in double quotes, and
    // a new quoted part opens; the shell joins the three into it's. Empty text has to become ''
    // because otherwise the word would vanish from the command line.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", "''"},
        {"a-Z_0.9/@%+=:,", "a-Z_0.9/@%+=:,"},
        {"a b", "'a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"\xc3\xa9", "'\xc3\xa9'"}, // non-ASCII letters are not safe
        {"$HOME", "'$HOME'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vc::shlex_quote(c.in), c.out) << c.in;
}

TEST(PyTruthy, FalseOnlyForEmptyAndZero)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 0 and 0u are stored as different number kinds in a JSON value, signed and unsigned, so both
    // need their own zero.
    for (const json::value& v : {json::value(nullptr), json::value(false), json::value(0), json::value(0u),
                                 json::value(0.0), json::value(-0.0), json::value(""), json::value(json::array()),
                                 json::value(json::object())})
        EXPECT_FALSE(vc::py_truthy(v)) << json::serialize(v);
    // Contents do not count: an array holding only null, an object with an empty key and the text
    // "0" are true because they are not empty.
    for (const json::value& v : {json::value(true), json::value(-1), json::value(1u), json::value(0.1),
                                 json::value(nan), json::value("0"), json::value(json::array{nullptr}),
                                 json::value(json::object{{"", nullptr}})})
        EXPECT_TRUE(vc::py_truthy(v)) << json::serialize(v);
}

TEST(PyInt, ConvertsJsonValues)
{
    EXPECT_EQ(vc::py_int(json::value(true)), 1);
    EXPECT_EQ(vc::py_int(json::value(false)), 0);
    EXPECT_EQ(vc::py_int(json::value(std::numeric_limits<std::int64_t>::min())), std::numeric_limits<std::int64_t>::min());
    // The largest unsigned value that still fits in int64; one more, further down, has to throw.
    EXPECT_EQ(vc::py_int(json::value(std::uint64_t{9223372036854775807u})), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(vc::py_int(json::value(-2.9)), -2);
    EXPECT_EQ(vc::py_int(json::value(2.9)), 2);
    // -2^63 is exact as a double and still in range, while +2^63 is the first double above it. A
    // check against the int64 maximum converted to double would round that maximum up to 2^63, so
    // the comparison there must exclude equality.
    EXPECT_EQ(vc::py_int(json::value(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());
    // White space at both ends, an Arabic-Indic three, an underscore and an ASCII zero: scripts
    // may be mixed within one number.
    EXPECT_EQ(vc::py_int(json::value(" \xd9\xa3_0\n")), 30);

    // Catches the common base class, so it serves all three error types. The fallback text turns a
    // missing exception into a readable mismatch.
    auto message = [](const json::value& v) -> std::string {
        try {
            (void)vc::py_int(v);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_THROW((void)vc::py_int(json::value(std::uint64_t{9223372036854775808u})), vc::PyOverflowError);
    EXPECT_THROW((void)vc::py_int(json::value(9223372036854775808.0)), vc::PyOverflowError); // 2**63
    EXPECT_THROW((void)vc::py_int(json::value(std::numeric_limits<double>::infinity())), vc::PyOverflowError);
    EXPECT_THROW((void)vc::py_int(json::value(std::numeric_limits<double>::quiet_NaN())), vc::PyValueError);
    EXPECT_THROW((void)vc::py_int(json::value(nullptr)), vc::PyTypeError);
    // The message has no sign, so negative infinity reads the same as positive.
    EXPECT_EQ(message(json::value(-std::numeric_limits<double>::infinity())), "cannot convert float infinity to integer");
    EXPECT_EQ(message(json::value(std::numeric_limits<double>::quiet_NaN())), "cannot convert float NaN to integer");
    const std::string type_error = "int() argument must be a string, a bytes-like object or a real number, not ";
    EXPECT_EQ(message(json::value(nullptr)), type_error + "'NoneType'");
    EXPECT_EQ(message(json::value(json::array())), type_error + "'list'");
    EXPECT_EQ(message(json::value(json::object())), type_error + "'dict'");
    EXPECT_EQ(message(json::value("0x10")), "invalid literal for int() with base 10: '0x10'");
    EXPECT_EQ(message(json::value("it's")), "invalid literal for int() with base 10: \"it's\"");

    EXPECT_EQ(vc::py_int_or_none(json::value("12")), 12);
    // Finite, yet far outside the int64 range, so it takes the overflow path and not the one for
    // infinities.
    EXPECT_EQ(vc::py_int_or_none(json::value(1e300)), std::nullopt);
    EXPECT_EQ(vc::py_int_or_none(json::value(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    // Text with a fraction is refused, whereas the double 1.5 would be truncated to 1.
    EXPECT_EQ(vc::py_int_or_none(json::value("1.5")), std::nullopt);
    EXPECT_EQ(vc::py_int_or_none(json::value(nullptr)), std::nullopt);
    EXPECT_EQ(vc::py_int_or_none(json::value(json::array{1})), std::nullopt);
}

// Arbitrary bytes: nothing crashes (the sanitizer build checks), and the
// pieces the helpers return always fit back together.
TEST(TextRobustness, ArbitraryBytesKeepInvariants)
{
    CorpusGen gen(99);
    for (int i = 0; i < 3000; ++i) {
        std::string s;
        for (std::size_t n = gen.below(12); n > 0; --n)
            s += gen.below(3) == 0 ? gen.invalid_piece() : utf8(gen.code_point());
        const std::size_t len = vc::cp_len(s);
        // k includes both 0 and len, so each of the two slices is also tested empty.
        for (std::size_t k = 0; k <= len; ++k) {
            const auto kk = static_cast<std::ptrdiff_t>(k);
            ASSERT_EQ(vc::cp_slice(s, 0, kk) + vc::cp_slice(s, kk), s) << hex(s) << " at " << k;
        }
        for (std::size_t max = 0; max <= s.size(); ++max) {
            const std::size_t cut = vc::utf8_safe_cut(s, max);
            ASSERT_LE(cut, max);
            // A cut inside a sequence would change the count: E2 82 AC is one code point, but E2
            // and 82 AC on their own count as 1 + 2. Equal sums therefore show that no character
            // was split.
            ASSERT_EQ(vc::cp_len(s.substr(0, cut)) + vc::cp_len(s.substr(cut)), len) << hex(s) << " at " << max;
        }
        const std::string decoded = vc::decode_utf8_replace(s);
        ASSERT_TRUE(vc::is_valid_utf8(decoded)) << hex(s);
        // Holds in both directions: replacement leaves valid text alone and alters any other.
        ASSERT_EQ(vc::is_valid_utf8(s), decoded == s) << hex(s);
        // Limited to valid input because the case mappings pass bad bytes through unchanged, so
        // invalid text stays invalid.
        if (vc::is_valid_utf8(s)) {
            ASSERT_TRUE(vc::is_valid_utf8(vc::lower(s))) << hex(s);
            ASSERT_TRUE(vc::is_valid_utf8(vc::upper(s))) << hex(s);
        }
        std::string joined;
        for (const auto& line : vc::splitlines(s, vc::KeepEnds::Yes))
            joined += line;
        // With the breaks kept, the lines joined again must give the input byte for byte, so a
        // lost, doubled or altered break shows up here.
        ASSERT_EQ(joined, s);
        (void)vc::py_repr(s);
        (void)vc::py_int_or_none(json::value(s));
        (void)vc::strip(s, s.substr(0, s.size() / 2));
    }
}
