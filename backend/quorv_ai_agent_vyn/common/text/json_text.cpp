/*
 * Turns Boost.JSON values into JSON text and JSON text back into values. Writing goes through
 * Writer: write() walks the tree recursively and collects text in a chain of blocks, and finish(),
 * which must come last, copies them to the caller's string. Reading goes through Parser, which
 * moves one cursor over the text, pushes finished values on a Boost value stack and tracks open
 * containers in frames_ instead of recursing. Both sides scan strings eight bytes at a time with
 * the same bit masks and share a UTF-8 decoder that accepts surrogates in three bytes. Integers
 * beyond 64 bits can travel as marked strings, which the writer can print as bare digits.
 */
#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include <locale.h>
#include <stdlib.h>

#include <boost/json/value_stack.hpp>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"

namespace quorv_ai_agent_vyn::common {

namespace bj = boost::json;

namespace {

using u8 = unsigned char;

// Lowercase digits, so the escape of byte 0x1F ends in 001f.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// ---------------------------------------------------------------------------
// UTF-8

// Decodes the sequence at `s` (`*s >= 0x80`, `s < e`), accepting the
// generalised three-byte form of surrogates. Returns its length and sets `cp`;
// for an invalid sequence returns minus the length of its maximal invalid
// prefix (1 to 3), the unit that a replacing decoder turns into one U+FFFD.
inline int decode_utf8(const u8* s, const u8* e, char32_t& cp)
{
    // For E2 82 AC the lead leaves cp = 2, the next byte makes it 0x82 and the last one 0x20AC. On
    // failure cp may hold such a partial value, so test the return value before using it.
    const unsigned c = s[0];
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    int need;
    // 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and leads above
    // F4 would lie past U+10FFFF.
    if (c < 0xC2 || c > 0xF4)
        return -1;
    if (c < 0xE0) {
        need = 1;
        cp = c & 0x1F;
    } else if (c < 0xF0) {
        need = 2;
        cp = c & 0x0F;
        // lo and hi narrow the range of the first continuation byte. After E0 a byte below A0
        // would encode a character that fits in two bytes; F0 and F4 get such limits against
        // overlong forms and values above U+10FFFF.
        if (c == 0xE0)
            lo = 0xA0;
    } else {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    }
    for (int i = 1; i <= need; ++i) {
        // A broken surrogate form is not a prefix of any valid sequence, so
        // its lead byte alone is the invalid unit.
        const int bad = (i == 2 && c == 0xED && s[1] >= 0xA0) ? -1 : -i;
        // A truncated sequence counts the bytes that are there: E2 82 at the end of the text gives
        // -2.
        if (s + i >= e)
            return bad;
        const unsigned b = s[i];
        if (b < lo || b > hi)
            return bad;
        // The narrowed limits hold for the second byte only; later ones may be anything from 80 to
        // BF.
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// Writes one to four bytes without a room check and returns the position after them. Surrogates
// are not rejected: D800 becomes ED A0 80, the form decode_utf8 accepts, so a lone surrogate can
// be stored and read again.
inline char* encode_utf8(char* out, char32_t cp)
{
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct Utf8Fault {
    std::size_t start; // byte offsets of the undecodable range
    std::size_t end;
    // Points to a string literal, so it stays valid after the scan has returned.
    const char* reason;
};

// True for 10xxxxxx, the bytes 80 to BF.
inline bool is_cont(unsigned b) { return (b & 0xC0) == 0x80; }

// The first UTF-8 fault in `t`: the bytes that cannot be decoded (the
// maximal ill-formed subpart, or what is left of a truncated sequence) and
// the reason. A surrogate in its three-byte form is not a fault.
std::optional<Utf8Fault> find_utf8_fault(std::string_view t)
{
    const auto* b = reinterpret_cast<const u8*>(t.data());
    const std::size_t n = t.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned c = b[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t left = n - i;
        std::size_t bad = 0; // length of the reported range; 0 = valid
        const char* reason = "invalid continuation byte";
        std::size_t len = 0;
        if (c < 0xC2 || c > 0xF4) {
            bad = 1;
            reason = "invalid start byte";
        } else if (c < 0xE0) {
            len = 2;
            if (left < 2) {
                bad = left;
                reason = "unexpected end of data";
            } else if (!is_cont(b[i + 1])) {
                bad = 1;
            }
        } else if (c < 0xF0) {
            len = 3;
            // Tests the second byte of a three-byte form: below A0 it is overlong after E0, from
            // A0 up it makes a surrogate after ED. Surrogates are flagged here and let through
            // further down.
            auto bad2 = [&](unsigned c2) {
                return !is_cont(c2) || (c2 < 0xA0 ? c == 0xE0 : c == 0xED);
            };
            // In a short tail the bytes present are checked before the end is blamed: E2 41 is an
            // invalid continuation with a range of 1, while E2 82 is an unexpected end with a
            // range of 2.
            if (left < 3) {
                if (left < 2) {
                    bad = left;
                    reason = "unexpected end of data";
                } else if (bad2(b[i + 1])) {
                    bad = 1;
                } else {
                    bad = left;
                    reason = "unexpected end of data";
                }
            } else if (bad2(b[i + 1])) {
                bad = 1;
            } else if (!is_cont(b[i + 2])) {
                bad = 2;
            }
        } else {
            len = 4;
            // The same test for four bytes: F0 8F would be overlong, F4 90 would exceed U+10FFFF.
            auto bad2 = [&](unsigned c2) {
                return !is_cont(c2) || (c2 < 0x90 ? c == 0xF0 : c == 0xF4);
            };
            if (left < 4) {
                if (left < 2) {
                    bad = left;
                    reason = "unexpected end of data";
                } else if (bad2(b[i + 1])) {
                    bad = 1;
                } else if (left == 3 && !is_cont(b[i + 2])) {
                    // F0 9F 41 at the end: 41 breaks the sequence, so the range is the two bytes
                    // before it.
                    bad = 2;
                } else {
                    bad = left;
                    reason = "unexpected end of data";
                }
            } else if (bad2(b[i + 1])) {
                bad = 1;
            } else if (!is_cont(b[i + 2])) {
                bad = 2;
            } else if (!is_cont(b[i + 3])) {
                bad = 3;
            }
        }
        if (bad == 0) {
            i += len;
            continue;
        }
        // What "surrogatepass" lets through: a surrogate in three bytes.
        if (left >= 3 && c == 0xED && b[i + 1] >= 0xA0 && b[i + 1] <= 0xBF && is_cont(b[i + 2])) {
            // ED A0 80 was marked with a range of 1 above, but it is a complete surrogate form, so
            // the scan goes on after its three bytes. ED A0 at the end of the text is too short
            // for this and is reported.
            i += 3;
            continue;
        }
        // The end is exclusive: a single bad byte has end - start == 1, which fail() uses to
        // choose its wording.
        return Utf8Fault{i, i + bad, reason};
    }
    return std::nullopt;
}

// Counts the bytes that start a character, so D0 96 41 counts as 2. A surrogate in three bytes
// counts as one.
inline std::size_t count_code_points(const char* b, const char* e)
{
    std::size_t n = 0;
    for (; b < e; ++b)
        n += !is_cont(static_cast<u8>(*b));
    return n;
}

// ---------------------------------------------------------------------------
// Numbers

// The text of a finite double (py_float_repr): the shortest digits that
// read back to the same value, laid out fixed when the decimal exponent is
// in (-4, 16], in exponent form otherwise. Writes at most 32 characters.
std::size_t format_float(char* out, double v)
{
    // The scientific form, such as 1.2345e+03, has one digit, optionally a point and more digits,
    // then e, a sign and the exponent. The steps below rely on that layout, so v must be finite.
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* q = buf;
    char* o = out;
    if (*q == '-') {
        *o++ = '-';
        ++q;
    }
    // The shortest form of a double has at most 17 digits.
    char digits[24];
    int nd = 0;
    digits[nd++] = *q++;
    if (*q == '.') {
        ++q;
        while (*q != 'e')
            digits[nd++] = *q++;
    }
    ++q; // 'e'
    const bool neg_exp = *q == '-';
    ++q;
    int ex = 0;
    while (q < res.ptr)
        ex = ex * 10 + (*q++ - '0');
    if (neg_exp)
        ex = -ex;
    // Position of the decimal point counted from the first digit: 1234.5 has the digits 12345 and
    // ex = 3, so the point falls after 4 digits. Zero arrives as 0e+00, gets decpt 1 and ends as
    // 0.0.
    const int decpt = ex + 1;
    // At the edges: 0.0001 has decpt -3 and stays fixed, 0.00001 has -4 and becomes 1e-05; 1e15
    // has 16 and stays fixed, 1e16 has 17 and becomes 1e+16.
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            *o++ = '0';
            *o++ = '.';
            // One zero per empty place: 0.001 has decpt -2, which puts two zeros between the point
            // and the digit 1.
            for (int i = decpt; i < 0; ++i)
                *o++ = '0';
            std::memcpy(o, digits, static_cast<std::size_t>(nd));
            o += nd;
        } else if (decpt < nd) {
            std::memcpy(o, digits, static_cast<std::size_t>(decpt));
            o += decpt;
            *o++ = '.';
            std::memcpy(o, digits + decpt, static_cast<std::size_t>(nd - decpt));
            o += nd - decpt;
        } else {
            std::memcpy(o, digits, static_cast<std::size_t>(nd));
            o += nd;
            // Whole numbers are filled up with zeros and get a final .0, which makes number() read
            // them back as a double. Digits 15 with decpt 4 give 1500.0.
            for (int i = nd; i < decpt; ++i)
                *o++ = '0';
            *o++ = '.';
            *o++ = '0';
        }
    } else {
        *o++ = digits[0];
        if (nd > 1) {
            *o++ = '.';
            std::memcpy(o, digits + 1, static_cast<std::size_t>(nd - 1));
            o += nd - 1;
        }
        *o++ = 'e';
        // Counted from the first digit, hence one less than decpt. The exponent gets a sign and at
        // least two digits, as in 1e+16 or 1.5e-07.
        int e = decpt - 1;
        *o++ = e < 0 ? '-' : '+';
        if (e < 0)
            e = -e;
        if (e >= 100) {
            *o++ = static_cast<char>('0' + e / 100);
            e %= 100;
        }
        *o++ = static_cast<char>('0' + e / 10);
        *o++ = static_cast<char>('0' + e % 10);
    }
    return static_cast<std::size_t>(o - out);
}

// Text to double for the out-of-range cases std::from_chars declines:
// overflow gives infinity, underflow zero. The C
// locale is fixed so that a process-wide setlocale cannot change the
// decimal point.
double strtod_c_locale(const char* b, const char* e)
{
    // Created on the first call and kept for the life of the process; the initialisation of a
    // static local is thread-safe.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l reads up to a null character, which a range inside the JSON text does not have,
    // hence the copy.
    const std::string tmp(b, e);
    return strtod_l(tmp.c_str(), nullptr, c_locale);
}

// ---------------------------------------------------------------------------
// Writer

enum : u8 {
    // These values lie below the code of every escape letter, so one table byte can hold either a
    // class or the letter itself.
    PLAIN = 0,
    NON_ASCII = 1, // lead or stray byte of a UTF-8 sequence
    HEX_ESCAPE = 2,
    // anything else: the letter of a short escape (n, r, t, b, f, ", \)
};

// Builds the class table at compile time. The order matters: the loop marks all control characters
// as hex escapes, and the assignments after it replace five of them by short forms. With
// ascii_only 0x7F is escaped too, which must agree with work_mask in Ascii mode.
constexpr std::array<u8, 256> make_escape_table(bool ascii_only)
{
    std::array<u8, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        if (c < 0x20)
            t[c] = HEX_ESCAPE;
        else if (c >= 0x80)
            t[c] = NON_ASCII;
        else
            t[c] = PLAIN;
    }
    if (ascii_only)
        t[0x7F] = HEX_ESCAPE;
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}

constexpr auto ASCII_TABLE = make_escape_table(true);
constexpr auto UTF8_TABLE = make_escape_table(false);

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// Marks zero bytes in their high bit: 00 - 01 borrows and gives FF, and ~x drops bytes whose high
// bit was set before. The borrow may also mark an 01 above a zero byte, so only the lowest mark
// and a test against 0 are exact.
inline std::uint64_t has_zero_byte(std::uint64_t x) { return (x - ONES) & ~x & HIGHS; }

// How string contents are written: escaped to ASCII; as UTF-8 with invalid
// sequences replaced; as UTF-8 already known to be valid (copied verbatim).
enum class Text { Ascii, Utf8, Verbatim };

// Flags (in the high bit of each byte) the bytes of `x` that are not copied
// verbatim: control characters, '"', '\\', and bytes from 0x7F (ASCII
// output) or 0x80 (UTF-8 output not yet validated). Flags above the lowest
// one may be spurious (borrows and carries), the lowest one is exact.
template <Text Mode>
inline std::uint64_t work_mask(std::uint64_t x)
{
    // 0x1F - 0x20 wraps to 0xFF and sets the high bit, 0x41 - 0x20 = 0x21 does not. XOR with a
    // repeated character turns the bytes equal to it into zero, which has_zero_byte finds.
    std::uint64_t hit = ((x - ONES * 0x20) & ~x & HIGHS)  // byte < 0x20
        | has_zero_byte(x ^ (ONES * '"')) | has_zero_byte(x ^ (ONES * '\\'));
    // Adding 1 lifts 0x7F to 0x80; or-ing in x covers the bytes above it, including 0xFF, whose
    // sum wraps to 0.
    if constexpr (Mode == Text::Ascii)
        hit |= ((x + ONES) | x) & HIGHS; // byte >= 0x7F
    else if constexpr (Mode == Text::Utf8)
        hit |= x & HIGHS;
    return hit;
}

// True when the 8 bytes of `x` are four complete two-byte sequences.
inline bool four_two_byte_chars(std::uint64_t x)
{
    // The lowest byte of the word is the first in memory, so leads sit at even offsets and are
    // compared with 110xxxxx, continuations at odd offsets with 10xxxxxx.
    constexpr std::uint64_t pattern_mask = 0xC0E0C0E0C0E0C0E0ULL;
    constexpr std::uint64_t pattern = 0x80C080C080C080C0ULL;
    // Leads must carry bits beyond C0/C1 (overlong forms).
    const std::uint64_t leads = (x & 0x001E001E001E001EULL) | 0x0100010001000100ULL;
    // The 01 filler keeps the continuation positions nonzero. A lead of D0 leaves 10 and passes,
    // C1 leaves 00 and fails.
    return (x & pattern_mask) == pattern && has_zero_byte(leads) == 0;
}

// Steps over whole runs of four two-byte characters (Cyrillic, Greek,
// Arabic...): leads 110xxxxx but not C0/C1, continuations 10xxxxxx.
inline const u8* skip_two_byte_runs(const u8* s, const u8* e)
{
    while (e - s >= 8) {
        std::uint64_t x;
        std::memcpy(&x, s, 8);
        if (!four_two_byte_chars(x))
            break;
        s += 8;
    }
    return s;
}

// Accepts surrogates in three bytes, as decode_utf8 does. Cheaper paths for ASCII and two-byte
// characters are tried first; decode_utf8 gets the longer sequences and the broken ones.
inline bool is_valid_utf8(const u8* s, const u8* e)
{
    while (s < e) {
        if (e - s >= 8) {
            std::uint64_t x;
            std::memcpy(&x, s, 8);
            if (const std::uint64_t high = x & HIGHS; high != 0) {
                // The high bit of byte k is bit 8k + 7, so the count of trailing zeros divided by
                // 8 is the index of the first non-ASCII byte: bit 23 gives 2.
                s += __builtin_ctzll(high) >> 3;
            } else {
                s += 8;
                continue;
            }
        } else if (*s < 0x80) {
            ++s;
            continue;
        }
        s = skip_two_byte_runs(s, e);
        if (s == e)
            break;
        // A run may have ended at an ASCII byte, which decode_utf8 would report as invalid.
        if (s[0] < 0x80) {
            ++s;
            continue;
        }
        if (s[0] >= 0xC2 && s[0] < 0xE0 && e - s >= 2 && is_cont(s[1])) {
            s += 2;
            continue;
        }
        char32_t cp;
        const int n = decode_utf8(s, e, cp);
        if (n < 0)
            return false;
        s += n;
    }
    return true;
}

// The 1 to 7 bytes [s, e) as one little-endian word, the rest of it filled
// with 'a' (a byte no mask flags). `b` is the start of the string `s` is in:
// loads never leave the string, without a call to memcpy.
inline std::uint64_t load_tail(const u8* b, const u8* s, const u8* e)
{
    // Must be 1 to 7: with 8, the final shift would be by the full 64 bits, which is undefined.
    const auto n = static_cast<unsigned>(e - s);
    std::uint64_t x;
    if (e - b >= 8) {
        std::memcpy(&x, e - 8, 8);
        // The load ends at e, so its low 8 - n bytes are text before s and are shifted out; for n
        // = 3 that is 40 bits.
        x >>= (8 - n) * 8;
    } else if (n >= 4) {
        // Two overlapping loads; the overlap holds the same bytes twice.
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, e - 4, 4);
        // For n = 5, lo holds bytes 0 to 3 and hi holds bytes 1 to 4, moved up by one byte.
        x = lo | (static_cast<std::uint64_t>(hi) << ((n - 4) * 8));
    } else {
        // For n = 1 all three terms are byte 0, for n = 2 they are bytes 0, 1 and 1, for n = 3
        // bytes 0, 1 and 2.
        x = s[0] | (static_cast<std::uint64_t>(s[n / 2]) << (n / 2 * 8))
            | (static_cast<std::uint64_t>(s[n - 1]) << ((n - 1) * 8));
    }
    return x | ((ONES * 'a') << (n * 8));
}

// "\\u0XXX" for every character of two UTF-8 bytes (below U+0800), as 8
// bytes of which the first 6 count: one load and one store per character.
constexpr auto TWO_BYTE_ESCAPES = [] {
    std::array<std::array<char, 8>, 0x800> t{};
    // Below 0x800, cp >> 8 is at most 7 and thus a single digit. U+0416 gets the digits 0416.
    for (unsigned cp = 0; cp < 0x800; ++cp)
        t[cp] = {'\\', 'u', '0', HEX_DIGITS[cp >> 8], HEX_DIGITS[(cp >> 4) & 15], HEX_DIGITS[cp & 15], 0, 0};
    return t;
}();

// Validated text needs no decoding, so bytes from 0x80 count as plain. They still reach special()
// when a block runs short of room for an eight-byte step.
constexpr auto VERBATIM_TABLE = [] {
    auto t = UTF8_TABLE;
    for (unsigned c = 0x80; c < 0x100; ++c)
        t[c] = PLAIN;
    return t;
}();

// "\\u" escapes in two lookups: the hex digits of every byte value.
constexpr auto HEX_PAIRS = [] {
    std::array<std::array<char, 2>, 256> t{};
    for (unsigned i = 0; i < 256; ++i)
        t[i] = {HEX_DIGITS[i >> 4], HEX_DIGITS[i & 15]};
    return t;
}();

// Serialises one value: construct it, call write() once, then finish(). value(), array() and
// object() call each other and share the cursor p_; their depth argument drives both the
// indentation and the nesting limit. The options are held by reference and must outlive the
// writer.
class Writer {
public:
    Writer(std::string& out, const DumpOptions& o)
        : out_(out), opt_(o)
    {
        // An empty separator option selects the default. With indentation the default has no
        // trailing space, since a line break follows it.
        item_sep_ = o.item_separator.empty() ? (o.indent >= 0 ? std::string_view(",")
                                                              : std::string_view(", "))
                                             : o.item_separator;
        key_sep_ = o.key_separator.empty() ? std::string_view(": ") : o.key_separator;
        item_pad_ = pad(item_sep_);
        key_pad_ = pad(key_sep_);
        if (o.indent >= 0) {
            // Filled in advance so that newline() can copy the break and its spaces in 16-byte
            // pieces.
            indent_pad_[0] = '\n';
            std::memset(indent_pad_.data() + 1, ' ', indent_pad_.size() - 1);
        }
    }

    // begin_, p_ and buf_end_ may point into first_ of this very object, so a copied writer would
    // write into the source object.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write(const bj::value& v)
    {
        if (opt_.ensure_ascii)
            value<true>(v, 0);
        else
            value<false>(v, 0);
    }

    // Starts at depth 1, the level value() gives to an outermost container, so both overloads
    // indent and limit nesting alike.
    void write(const bj::object& o)
    {
        if (opt_.ensure_ascii)
            object<true>(o, 1);
        else
            object<false>(o, 1);
    }

    // Appends everything written to the caller's string. Until then the
    // caller's string is untouched, so a throwing write leaves it as it was.
    void finish()
    {
        // Until this call the fill of the current block is known by the cursor alone, and the
        // block would be counted as empty.
        retire_current();
        std::size_t total = first_used_;
        for (const auto& b : blocks_)
            total += b.size;
        // One byte more: a JSON-lines writer adds its line break without
        // copying the whole text into a larger string.
        out_.reserve(out_.size() + total + 1);
        out_.append(first_, first_used_);
        for (const auto& b : blocks_)
            out_.append(b.data.get(), b.size);
    }

private:
    // Output is collected in blocks (the first one inside this object) and
    // copied once into a string reserved to the exact size. Growing the
    // string as we go would touch about twice as many fresh pages, and page
    // faults, not escaping, dominate the cost of large documents.
    static constexpr std::size_t FIRST_SIZE = 8192;
    static constexpr std::size_t BLOCK_SIZE = 65536;
    // The most any single step below writes without checking for room.
    static constexpr std::size_t MAX_STEP = 32;

    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };

    // begin_ equal to first_ means that no block has been added yet.
    void retire_current()
    {
        if (begin_ == first_)
            first_used_ = static_cast<std::size_t>(p_ - first_);
        else
            blocks_.back().size = static_cast<std::size_t>(p_ - begin_);
    }

    // Starts a new block; called when the current one has too little room.
    void flush()
    {
        // Must come before push_back, while blocks_.back() is still the block being left. A caller
        // with the cursor in a local variable has to store it in p_ before flush() and reload it
        // afterwards.
        retire_current();
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(BLOCK_SIZE), 0});
        begin_ = p_ = blocks_.back().data.get();
        buf_end_ = begin_ + BLOCK_SIZE;
    }

    // n must not exceed BLOCK_SIZE, since a fresh block offers no more than that.
    void ensure(std::size_t n)
    {
        if (static_cast<std::size_t>(buf_end_ - p_) < n)
            flush();
    }

    // Takes text of any length: what does not fit in the current block is split over as many new
    // ones as it needs.
    void raw(std::string_view s)
    {
        if (static_cast<std::size_t>(buf_end_ - p_) >= s.size()) {
            std::memcpy(p_, s.data(), s.size());
            p_ += s.size();
            return;
        }
        while (!s.empty()) {
            ensure(1);
            const std::size_t k = std::min(s.size(), static_cast<std::size_t>(buf_end_ - p_));
            std::memcpy(p_, s.data(), k);
            p_ += k;
            s.remove_prefix(k);
        }
    }

    // Short separators are copied as one 16-byte block: no call, no loop.
    struct Padded {
        std::array<char, 16> bytes{};
        std::size_t size = 0; // 0: too long, use raw()
    };

    static Padded pad(std::string_view s)
    {
        Padded p;
        if (s.size() <= p.bytes.size()) {
            std::memcpy(p.bytes.data(), s.data(), s.size());
            p.size = s.size();
        }
        return p;
    }

    void separator(const Padded& pad, std::string_view s)
    {
        // The copy below writes 16 bytes whatever the length of the separator, so it needs room
        // for 16. The surplus is overwritten by the next write.
        if (pad.size == 0 || buf_end_ - p_ < 16) {
            raw(s);
            return;
        }
        std::memcpy(p_, pad.bytes.data(), 16);
        p_ += pad.size;
    }

    void newline(std::size_t level)
    {
        // With an indent of 2 at level 3, n is 6 and 7 bytes count: the break and six spaces.
        std::size_t n = static_cast<std::size_t>(opt_.indent) * level;
        // n stays below 256, so the pieces lie within the 272-byte pad, and n + 16 bytes of room
        // cover the last piece in full. Wider indents, or a nearly full block, take the loop
        // below.
        if (n < indent_pad_.size() - 16 && static_cast<std::size_t>(buf_end_ - p_) >= n + 16) {
            for (std::size_t i = 0; i <= n; i += 16)
                std::memcpy(p_ + i, indent_pad_.data() + i, 16);
            p_ += n + 1;
            return;
        }
        ensure(1);
        *p_++ = '\n';
        while (n > 0) {
            ensure(1);
            const std::size_t k = std::min(n, static_cast<std::size_t>(buf_end_ - p_));
            std::memset(p_, ' ', k);
            p_ += k;
            n -= k;
        }
    }

    // Writes 6 bytes into room the caller has checked. u must fit in 16 bits, as higher bits are
    // dropped.
    static char* hex4(char* p, unsigned u)
    {
        p[0] = '\\';
        p[1] = 'u';
        std::memcpy(p + 2, HEX_PAIRS[(u >> 8) & 0xFF].data(), 2);
        std::memcpy(p + 4, HEX_PAIRS[u & 0xFF].data(), 2);
        return p + 6;
    }

    // Writes one character that is not copied verbatim: an escape, or a run
    // of non-ASCII characters (a word of Cyrillic, say), validated and
    // escaped or copied. Returns the new output position.
    template <Text Mode>
    char* special(const u8*& s, const u8* e, char* p)
    {
        constexpr bool AsciiOnly = Mode == Text::Ascii;
        constexpr const auto& table = Mode == Text::Ascii ? ASCII_TABLE
            : Mode == Text::Utf8                        ? UTF8_TABLE
                                                        : VERBATIM_TABLE;
        const u8 c = *s;
        const u8 k = table[c];
        // Reached when the eight-byte loop in text() stopped for lack of room and not at a flagged
        // byte. Copying this one byte keeps the scan moving.
        if (k == PLAIN) {
            *p++ = static_cast<char>(c);
            ++s;
            return p;
        }
        if (k == HEX_ESCAPE) {
            ++s;
            return hex4(p, c);
        }
        // k is the escape letter itself here: a line break has k = 'n' and is written as a
        // backslash and n.
        if (k != NON_ASCII) {
            *p++ = '\\';
            *p++ = static_cast<char>(k);
            ++s;
            return p;
        }
        // A continue in this loop jumps to the condition at the bottom, so the run ends at e or at
        // the first ASCII byte. Room is checked on every pass, since a run can be longer than a
        // block.
        do {
            if (buf_end_ - p < static_cast<std::ptrdiff_t>(MAX_STEP)) {
                p_ = p;
                flush();
                p = p_;
            }
            if constexpr (AsciiOnly) {
                // Words of Cyrillic, Greek, Arabic...: four characters a step.
                while (e - s >= 8) {
                    std::uint64_t x;
                    std::memcpy(&x, s, 8);
                    if (!four_two_byte_chars(x))
                        break;
                    for (int i = 0; i < 8; i += 2) {
                        // D0 96 gives (0x10 << 6) | 0x16 = 0x416. The store writes 8 bytes but the
                        // cursor moves by 6, so the next write covers the last two.
                        const unsigned cp = ((s[i] & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
                        std::memcpy(p, TWO_BYTE_ESCAPES[cp].data(), 8);
                        p += 6;
                    }
                    s += 8;
                    if (buf_end_ - p < static_cast<std::ptrdiff_t>(MAX_STEP)) {
                        p_ = p;
                        flush();
                        p = p_;
                    }
                }
                // The loop above may have used up the run, and the code below reads *s.
                if (s == e || *s < 0x80)
                    break;
            }
            const unsigned b0 = *s;
            char32_t cp;
            int n;
            if (b0 >= 0xC2 && b0 < 0xE0 && e - s >= 2 && is_cont(s[1])) {
                if constexpr (AsciiOnly) {
                    const unsigned c2 = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
                    std::memcpy(p, TWO_BYTE_ESCAPES[c2].data(), 8);
                    p += 6;
                    s += 2;
                    continue;
                }
                n = 2;
                cp = ((b0 & 0x1F) << 6) | (s[1] & 0x3F);
            } else {
                n = decode_utf8(s, e, cp);
            }
            if (n < 0) {
                // n is minus the length of the invalid unit, which gets one replacement as a
                // whole: E2 82 41 becomes one replacement followed by A.
                s += -n;
                if (opt_.invalid_text_as_question_mark)
                    *p++ = '?';
                else if constexpr (AsciiOnly)
                    p = hex4(p, 0xFFFD);
                else
                    p = encode_utf8(p, 0xFFFD);
                continue;
            }
            // Tested before escape_lone_surrogates, so the question mark wins when both options
            // are set.
            if (opt_.invalid_text_as_question_mark && cp >= 0xD800 && cp <= 0xDFFF) {
                *p++ = '?';
                s += n;
                continue;
            }
            // Ascii mode would escape the surrogate below anyway; for UTF-8 output this keeps its
            // three bytes from being copied.
            if (opt_.escape_lone_surrogates && cp >= 0xD800 && cp <= 0xDFFF) {
                p = hex4(p, cp);
                s += n;
                continue;
            }
            if constexpr (AsciiOnly) {
                if (cp < 0x10000) {
                    p = hex4(p, cp);
                } else {
                    // Splits the character into a surrogate pair: U+1F600 gives v = 0xF600, the
                    // high half 0xD800 + 0x3D = 0xD83D and the low half 0xDC00 + 0x200 = 0xDE00.
                    const char32_t v = cp - 0x10000;
                    p = hex4(p, 0xD800 + (v >> 10));
                    p = hex4(p, 0xDC00 + (v & 0x3FF));
                }
            } else {
                std::memcpy(p, s, static_cast<std::size_t>(n));
                p += n;
            }
            s += n;
        } while (s < e && *s >= 0x80);
        return p;
    }

    // Chooses the mode for text(). ASCII output needs no check up front, as special() decodes the
    // non-ASCII bytes anyway; UTF-8 output spends one validation pass to be able to copy verbatim.
    template <bool AsciiOnly>
    void string(std::string_view sv)
    {
        if constexpr (AsciiOnly) {
            text<Text::Ascii>(sv);
        } else {
            // Valid text, the usual case, is copied without decoding.
            // The verbatim copy would let surrogate forms through.
            const auto* b = reinterpret_cast<const u8*>(sv.data());
            // A surrogate form starts with the byte ED, which few texts hold.
            const bool surrogate_work =
                opt_.escape_lone_surrogates && sv.find('\xed') != std::string_view::npos;
            // ED also starts the ordinary characters U+D000 to U+D7FF. Text with those takes the
            // slower Utf8 mode and comes out the same.
            if (!opt_.invalid_text_as_question_mark && !surrogate_work && is_valid_utf8(b, b + sv.size()))
                text<Text::Verbatim>(sv);
            else
                text<Text::Utf8>(sv);
        }
    }

    // Writes the quotes and what is between them. The cursor lives in the local p and goes back to
    // p_ before a flush and at the end.
    template <Text Mode>
    void text(std::string_view sv)
    {
        const auto* s = reinterpret_cast<const u8*>(sv.data());
        const auto* const e = s + sv.size();
        char* p = p_;
        const auto room = [&] {
            if (buf_end_ - p < static_cast<std::ptrdiff_t>(MAX_STEP)) {
                p_ = p;
                flush();
                p = p_;
            }
        };
        room();
        *p++ = '"';
        while (s < e) {
            room();
            // Verbatim runs eight bytes at a time; the lowest flagged byte of
            // the mask is exactly the first byte that needs work.
            while (e - s >= 8 && buf_end_ - p >= 8) {
                std::uint64_t x;
                std::memcpy(&x, s, 8);
                // Stored before the test: on a hit the cursor moves over the k bytes before the
                // flagged one, and the rest is overwritten.
                std::memcpy(p, s, 8);
                const std::uint64_t hit = work_mask<Mode>(x);
                if (hit != 0) {
                    const int k = __builtin_ctzll(hit) >> 3;
                    p += k;
                    s += k;
                    break;
                }
                p += 8;
                s += 8;
            }
            if (s == e)
                break;
            room();
            if (e - s < 8) {
                // The tail, padded with a plain byte to one word: short
                // strings such as keys take one step instead of a byte loop.
                const std::uint64_t x = load_tail(reinterpret_cast<const u8*>(sv.data()), s, e);
                std::memcpy(p, &x, 8);
                const std::uint64_t hit = work_mask<Mode>(x);
                // The filler is never flagged, so without a hit exactly the e - s real bytes
                // count.
                const auto k = hit != 0 ? (__builtin_ctzll(hit) >> 3) : (e - s);
                p += k;
                s += k;
                if (s == e)
                    break;
            }
            p = special<Mode>(s, e, p);
        }
        room();
        *p++ = '"';
        p_ = p;
    }

    void number(double d)
    {
        // JSON has no number for NaN or the infinities. When they are not allowed, the exception
        // prevents finish() from running, so no partial text reaches the caller.
        if (!std::isfinite(d)) {
            if (!opt_.allow_nan)
                throw JsonEncodeError("dumps: out of range float values are not JSON compliant: "
                                      + py_float_repr(d));
            raw(std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity");
            return;
        }
        ensure(MAX_STEP);
        p_ += format_float(p_, d);
    }

    template <class Int>
    void integer(Int i)
    {
        // A 64-bit integer takes at most 20 characters, so to_chars cannot run out of room here.
        ensure(MAX_STEP);
        p_ = std::to_chars(p_, p_ + MAX_STEP, i).ptr;
    }

    // Writes one value. depth is the level of the container around it, 0 at the top, so a
    // container found here gets depth + 1.
    template <bool AsciiOnly>
    void value(const bj::value& v, std::size_t depth)
    {
        switch (v.kind()) {
        case bj::kind::null:
            raw("null");
            return;
        case bj::kind::bool_:
            raw(v.get_bool() ? "true" : "false");
            return;
        case bj::kind::int64:
            integer(v.get_int64());
            return;
        case bj::kind::uint64:
            integer(v.get_uint64());
            return;
        case bj::kind::double_:
            number(v.get_double());
            return;
        case bj::kind::string: {
            const auto& s = v.get_string();
            if (opt_.big_integers) {
                // A marked string goes out as bare digits without quotes; any other string falls
                // through to the normal path. Keys are not affected, since member() calls string()
                // directly.
                if (const auto digits = big_integer_digits(v)) {
                    raw(*digits);
                    return;
                }
            }
            string<AsciiOnly>(std::string_view(s.data(), s.size()));
            return;
        }
        case bj::kind::array:
            array<AsciiOnly>(v.get_array(), depth + 1);
            return;
        case bj::kind::object:
            object<AsciiOnly>(v.get_object(), depth + 1);
            return;
        }
    }

    // The outermost container has depth 1, so exactly JSON_MAX_DEPTH levels pass, the same limit
    // as in Parser::open. This also bounds the recursion.
    static void check_depth(std::size_t depth)
    {
        if (depth > JSON_MAX_DEPTH)
            throw JsonEncodeError("dumps: containers nested deeper than "
                                  + std::to_string(JSON_MAX_DEPTH) + " levels");
    }

    // With an indent, every item gets its own line at depth and the closing bracket goes back to
    // depth - 1. An empty array stays [] on one line.
    template <bool AsciiOnly>
    void array(const bj::array& a, std::size_t depth)
    {
        check_depth(depth);
        if (a.empty()) {
            raw("[]");
            return;
        }
        raw("[");
        bool first = true;
        for (const auto& item : a) {
            if (!first)
                separator(item_pad_, item_sep_);
            first = false;
            if (opt_.indent >= 0)
                newline(depth);
            value<AsciiOnly>(item, depth);
        }
        if (opt_.indent >= 0)
            newline(depth - 1);
        raw("]");
    }

    // The value is passed the depth of this object; value() adds the next level itself if it finds
    // a container.
    template <bool AsciiOnly>
    void member(const bj::key_value_pair& kv, bool first, std::size_t depth)
    {
        if (!first)
            separator(item_pad_, item_sep_);
        if (opt_.indent >= 0)
            newline(depth);
        const auto key = kv.key();
        string<AsciiOnly>(std::string_view(key.data(), key.size()));
        separator(key_pad_, key_sep_);
        value<AsciiOnly>(kv.value(), depth);
    }

    template <bool AsciiOnly>
    void object(const bj::object& o, std::size_t depth)
    {
        check_depth(depth);
        if (o.empty()) {
            raw("{}");
            return;
        }
        raw("{");
        if (opt_.sort_keys) {
            // Sorting pointers leaves the const object as it is. Its keys are unique, so it does
            // not matter that std::sort is not stable.
            std::vector<const bj::key_value_pair*> items;
            items.reserve(o.size());
            for (const auto& kv : o)
                items.push_back(&kv);
            // Byte order of UTF-8 is code point order, also for the
            // generalised surrogate forms.
            std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
                // string_view compares char as unsigned, so the byte D0 sorts after z even where
                // char is signed.
                return std::string_view(a->key().data(), a->key().size())
                    < std::string_view(b->key().data(), b->key().size());
            });
            bool first = true;
            for (const auto* kv : items) {
                member<AsciiOnly>(*kv, first, depth);
                first = false;
            }
        } else {
            bool first = true;
            for (const auto& kv : o) {
                member<AsciiOnly>(kv, first, depth);
                first = false;
            }
        }
        if (opt_.indent >= 0)
            newline(depth - 1);
        raw("}");
    }

    std::string& out_;
    const DumpOptions& opt_;
    std::string_view item_sep_;
    std::string_view key_sep_;
    Padded item_pad_;
    Padded key_pad_;
    std::array<char, 272> indent_pad_{}; // "\n" and spaces
    std::vector<Block> blocks_;
    // Set by retire_current() when first_ is left or the output is finished.
    std::size_t first_used_ = 0;
    char first_[FIRST_SIZE];
    // begin_ to p_ is the text written to the current block, p_ to buf_end_ its free room.
    char* begin_ = first_;
    char* p_ = first_;
    char* buf_end_ = first_ + FIRST_SIZE;
};

// ---------------------------------------------------------------------------
// Reader

constexpr std::array<bool, 256> make_plain_string_table()
{
    // Holds the same classes as work_mask in Utf8 mode, so scan_plain() stops at the same
    // characters in its byte loop as in its eight-byte steps. 0x7F counts as plain.
    std::array<bool, 256> t{};
    for (unsigned c = 0x20; c < 0x80; ++c)
        t[c] = true;
    t['"'] = false;
    t['\\'] = false;
    return t;
}

constexpr auto PLAIN_IN_STRING = make_plain_string_table();

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Needs four readable characters at p, which the callers ensure. out is left alone when a digit is
// bad.
inline bool read_hex4(const char* p, char32_t& out)
{
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit_value(p[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<char32_t>(d);
    }
    out = v;
    return true;
}

// Reads one document: construct it, then call parse() once. It points into the text, which must
// stay alive until parse() returns. The helpers share the cursor p_: they start at it and leave it
// just after what they consumed.
class Parser {
public:
    explicit Parser(std::string_view text, LoadOptions options = {}, bj::storage_ptr storage = {})
        : options_(options), begin_(text.data()), end_(text.data() + text.size()), p_(text.data()),
          stack_(bj::storage_ptr(), temp_, sizeof temp_)
    {
        // temp_ serves the stack's own bookkeeping, while reset() sets the storage that the
        // resulting values are allocated from. It has to come before the first push.
        stack_.reset(std::move(storage));
    }

    bj::value parse();

private:
    // One open container: its kind and the number of finished items or members, which later tells
    // the value stack how many entries to collect.
    struct Frame {
        bool object;
        std::size_t size;
    };

    [[noreturn]] void fail(const char* msg, const char* at) const;
    void skip_ws()
    {
        while (p_ < end_ && is_ws(*p_))
            ++p_;
    }
    const char* scan_plain(const char* p) const;
    void string(bool key);
    void number();
    // Steps over '{' or '['; true when a non-empty container was opened.
    bool open(bool object);
    bool literal(std::string_view word);

    const LoadOptions options_;
    const char* const begin_;
    const char* const end_;
    const char* p_;
    unsigned char temp_[4096];
    bj::value_stack stack_;
    std::vector<Frame> frames_;
    std::string scratch_; // decoded text of the current string with escapes
};

void Parser::fail(const char* msg, const char* at) const
{
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    // The whole text must be UTF-8 before its syntax counts: a decoding
    // error anywhere wins over any syntax error.
    if (const auto fault = find_utf8_fault(text)) {
        char buf[160];
        if (fault->end - fault->start == 1)
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                          static_cast<u8>(text[fault->start]), fault->start, fault->reason);
        else
            std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s",
                          fault->start, fault->end - 1, fault->reason);
        const char* bad = begin_ + fault->start;
        // The bytes before the first fault are well formed, so characters can be counted there.
        // The message gives byte offsets, while pos counts characters.
        const std::size_t pos = count_code_points(begin_, bad);
        std::size_t line = 1;
        const char* line_start = begin_;
        for (const char* c = begin_; c < bad; ++c)
            if (*c == '\n') {
                ++line;
                line_start = c + 1;
            }
        throw JsonDecodeError(buf, buf, pos, line, count_code_points(line_start, bad) + 1);
    }
    const std::size_t pos = count_code_points(begin_, at);
    std::size_t line = 1;
    const char* last_nl = nullptr;
    for (const char* c = begin_; c < at; ++c)
        if (*c == '\n') {
            ++line;
            last_nl = c;
        }
    // Counting from the line break itself makes columns start at 1: for an x after a break and one
    // space, the two characters give column 2.
    const std::size_t col = last_nl ? count_code_points(last_nl, at) : pos + 1;
    std::string what = msg;
    what += ": line " + std::to_string(line) + " column " + std::to_string(col) + " (char "
        + std::to_string(pos) + ")";
    throw JsonDecodeError(std::move(what), msg, pos, line, col);
}

const char* Parser::scan_plain(const char* p) const
{
    // Stops at a quote, backslash, control character or non-ASCII byte, or returns end_ if there
    // is none.
    while (end_ - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        if (const std::uint64_t hit = work_mask<Text::Utf8>(x); hit != 0)
            return p + (__builtin_ctzll(hit) >> 3);
        p += 8;
    }
    while (p < end_ && PLAIN_IN_STRING[static_cast<u8>(*p)])
        ++p;
    return p;
}

void Parser::string(bool key)
{
    // p_ is at the opening quote. chunk marks the first byte not yet copied: without escapes it
    // stays there and the text is pushed straight from the input, otherwise the pieces between
    // escapes are gathered in scratch_.
    const char* const quote = p_;
    const char* chunk = p_ + 1;
    const char* p = chunk;
    bool escaped = false;
    for (;;) {
        p = scan_plain(p);
        if (p == end_)
            fail("Unterminated string starting at", quote);
        const auto c = static_cast<u8>(*p);
        if (c == '"')
            break;
        if (c >= 0x80) {
            // None of their bytes ends the string or starts an escape.
            p = reinterpret_cast<const char*>(
                skip_two_byte_runs(reinterpret_cast<const u8*>(p), reinterpret_cast<const u8*>(end_)));
            // Must accept the same sequences as find_utf8_fault, because fail() relies on that
            // scan to give the position and reason of the fault.
            while (p < end_ && static_cast<u8>(*p) >= 0x80) {
                if (static_cast<u8>(*p) >= 0xC2 && static_cast<u8>(*p) < 0xE0 && end_ - p >= 2
                    && is_cont(static_cast<u8>(p[1]))) {
                    p += 2;
                    continue;
                }
                char32_t cp;
                const int n = decode_utf8(reinterpret_cast<const u8*>(p),
                                          reinterpret_cast<const u8*>(end_), cp);
                if (n < 0)
                    fail("invalid UTF-8", p); // reports the decoding error
                p += n;
            }
            // chunk has not moved, so these bytes are copied together with the text around them.
            continue;
        }
        if (c < 0x20)
            fail("Invalid control character at", p);
        // A backslash: the text is decoded into scratch_ from here on.
        if (!escaped) {
            scratch_.clear();
            escaped = true;
        }
        scratch_.append(chunk, static_cast<std::size_t>(p - chunk));
        const char* const backslash = p;
        if (end_ - backslash < 2)
            fail("Unterminated string starting at", quote);
        const char e = backslash[1];
        if (e != 'u') {
            char out;
            switch (e) {
            case '"': out = '"'; break;
            case '\\': out = '\\'; break;
            case '/': out = '/'; break;
            case 'b': out = '\b'; break;
            case 'f': out = '\f'; break;
            case 'n': out = '\n'; break;
            case 'r': out = '\r'; break;
            case 't': out = '\t'; break;
            default: fail("Invalid \\escape", backslash);
            }
            scratch_.push_back(out);
            // Both skip the two characters of the escape, so the backslash does not end up in a
            // chunk.
            p = chunk = backslash + 2;
            continue;
        }
        const char* digits = backslash + 2;
        char32_t cp;
        // Asks for five characters, the four digits and at least one more, since a closing quote
        // still has to follow.
        if (end_ - digits < 5 || !read_hex4(digits, cp))
            fail("Invalid \\uXXXX escape", backslash + 1);
        const char* after = digits + 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - after > 6 && after[0] == '\\' && after[1] == 'u') {
            char32_t low;
            if (!read_hex4(after + 2, low))
                fail("Invalid \\uXXXX escape", after + 1);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For the halves D83D and DE00 this gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. If the second escape is no low half, after stays put and the next turn
                // reads that escape on its own.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                after += 6;
            }
        }
        // A lone surrogate gets here as well and is stored in its three-byte form.
        char buf[4];
        scratch_.append(buf, encode_utf8(buf, cp));
        p = chunk = after;
    }
    bj::string_view text(chunk, static_cast<std::size_t>(p - chunk));
    if (escaped) {
        scratch_.append(chunk, static_cast<std::size_t>(p - chunk));
        text = bj::string_view(scratch_.data(), scratch_.size());
    }
    if (key)
        stack_.push_key(text);
    else
        stack_.push_string(text);
    p_ = p + 1;
}

void Parser::number()
{
    // parse() sends anything here that starts no other value, so stray characters are reported
    // here too. The longest valid prefix is taken: from 01 just the 0 is read, and parse() then
    // fails on the 1.
    const char* const start = p_;
    const char* p = p_;
    const bool negative = *p == '-';
    if (negative && ++p == end_)
        fail("Expecting value", start);
    if (*p >= '1' && *p <= '9') {
        ++p;
        while (p < end_ && is_ascii_digit(*p))
            ++p;
    } else if (*p == '0') {
        ++p;
    } else {
        fail("Expecting value", start);
    }
    const char* const int_end = p;
    bool is_float = false;
    // A point without a digit after it is not part of the number: 1. is read as the integer 1, and
    // the point is left over.
    if (end_ - p >= 2 && *p == '.' && is_ascii_digit(p[1])) {
        is_float = true;
        p += 2;
        while (p < end_ && is_ascii_digit(*p))
            ++p;
    }
    if (end_ - p >= 2 && (*p == 'e' || *p == 'E')) {
        const char* const e_start = p++;
        if (end_ - p >= 2 && (*p == '-' || *p == '+'))
            ++p;
        while (p < end_ && is_ascii_digit(*p))
            ++p;
        // Without any exponent digit, as in 1e or 1e+x, the cursor goes back to the e and the
        // number ends before it.
        if (is_ascii_digit(p[-1]))
            is_float = true;
        else
            p = e_start;
    }
    p_ = p;
    if (!is_float) {
        const char* const digits = start + negative;
        const auto n = static_cast<std::size_t>(int_end - digits);
        // 18 digits reach at most 999999999999999999, which fits in int64, so no overflow test is
        // needed. -0 becomes the integer 0.
        if (n <= 18) {
            std::int64_t v = 0;
            for (const char* d = digits; d < int_end; ++d)
                v = v * 10 + (*d - '0');
            stack_.push_int64(negative ? -v : v);
            return;
        }
        std::uint64_t v = 0;
        const auto res = std::from_chars(digits, int_end, v);
        if (res.ec == std::errc()) {
            constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            // Values up to 9223372036854775807 are stored as int64, and larger ones up to
            // 18446744073709551615 as uint64.
            if (!negative) {
                if (v <= int64_max)
                    stack_.push_int64(static_cast<std::int64_t>(v));
                else
                    stack_.push_uint64(v);
                return;
            }
            // A magnitude of 2^63 is still allowed. The unsigned 0 - v wraps to the bit pattern of
            // -9223372036854775808, where negating a signed value would overflow.
            if (v <= int64_max + 1) {
                stack_.push_int64(static_cast<std::int64_t>(0 - v));
                return;
            }
        }
        // Negative numbers below -2^63 get here too. The sign and digits follow the mark, the form
        // that big_integer_digits() recognises.
        if (options_.keep_big_integers) {
            std::string kept(BIG_INTEGER_MARK);
            kept.append(start, int_end);
            stack_.push_string(kept);
            return;
        }
        // Beyond 64 bits: the nearest double, as float(int) would give.
    }
    double d = 0;
    const auto res = std::from_chars(start, p, d);
    // This is how 1e999 becomes infinity and 1e-999 zero.
    if (res.ec != std::errc())
        d = strtod_c_locale(start, p);
    stack_.push_double(d);
}

bool Parser::open(bool object)
{
    // frames_ holds the containers around this one. The test comes before the check for an empty
    // container, so an empty one beyond the limit fails as well.
    if (frames_.size() >= JSON_MAX_DEPTH) {
        const std::string msg = "Containers nested deeper than " + std::to_string(JSON_MAX_DEPTH)
            + " levels at";
        fail(msg.c_str(), p_);
    }
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        // An empty container is a finished value at once and gets no frame.
        if (object)
            stack_.push_object(0);
        else
            stack_.push_array(0);
        return false;
    }
    frames_.push_back(Frame{object, 0});
    return true;
}

bool Parser::literal(std::string_view word)
{
    // p_ moves just on a match. The character after the word is not looked at: nullx matches null,
    // and parse() then fails on the x.
    if (static_cast<std::size_t>(end_ - p_) < word.size()
        || std::memcmp(p_, word.data(), word.size()) != 0)
        return false;
    p_ += word.size();
    return true;
}

bj::value Parser::parse()
{
    if (end_ - begin_ >= 3 && std::memcmp(begin_, "\xEF\xBB\xBF", 3) == 0)
        fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", begin_);
    skip_ws();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The value of the keyword `word` spelled out here; anything else that
    // starts with its letter is read as a number (which names the fault).
    const auto keyword = [this](std::string_view word, auto push) {
        if (literal(word))
            push();
        else
            number();
    };
    // At the top of each turn p_ is past any whitespace where a value must start, and frames_
    // lists the containers around it. Nesting takes entries in frames_, not call stack.
    for (;;) {
        // A value starts here.
        if (p_ == end_)
            fail("Expecting value", p_);
        bool key_next = false;
        switch (*p_) {
        case '"':
            string(false);
            break;
        case '{':
            // True for an object with members: no value is complete yet, so the closing loop is
            // skipped and the first key is read.
            key_next = open(true);
            break;
        case '[':
            if (open(false))
                continue; // its first item follows
            break;
        case 'n':
            keyword("null", [&] { stack_.push_null(); });
            break;
        case 't':
            keyword("true", [&] { stack_.push_bool(true); });
            break;
        case 'f':
            keyword("false", [&] { stack_.push_bool(false); });
            break;
        case 'N':
            keyword("NaN", [&] { stack_.push_double(std::numeric_limits<double>::quiet_NaN()); });
            break;
        case 'I':
            keyword("Infinity", [&] { stack_.push_double(inf); });
            break;
        case '-':
            // literal() leaves p_ in place when the word does not match, so number() still sees
            // the minus sign.
            keyword("-Infinity", [&] { stack_.push_double(-inf); });
            break;
        default:
            number();
            break;
        }

        // After a complete value: close the containers it completes, then
        // step over the ',' before the next item.
        while (!key_next) {
            // No open container means that the root value is complete, and nothing but whitespace
            // may follow it.
            if (frames_.empty()) {
                skip_ws();
                if (p_ != end_)
                    fail("Extra data", p_);
                return stack_.release();
            }
            Frame& f = frames_.back();
            ++f.size;
            skip_ws();
            if (p_ < end_ && *p_ == (f.object ? '}' : ']')) {
                ++p_;
                // Copied first, because pop_back() ends the life of the entry that f refers to.
                const Frame done = f;
                frames_.pop_back();
                if (done.object)
                    stack_.push_object(done.size);
                else
                    stack_.push_array(done.size);
                // The closed container is itself a finished value of the one around it. For [[1]]
                // this loop runs three times: after the 1, after the inner array and after the
                // outer one.
                continue;
            }
            if (p_ == end_ || *p_ != ',')
                fail("Expecting ',' delimiter", p_);
            ++p_;
            skip_ws();
            // A value must follow the comma in an array, so [1,] fails with Expecting value. An
            // object needs its next key first.
            if (!f.object)
                break;
            key_next = true;
        }
        if (key_next) {
            if (p_ == end_ || *p_ != '"')
                fail("Expecting property name enclosed in double quotes", p_);
            string(true);
            skip_ws();
            if (p_ == end_ || *p_ != ':')
                fail("Expecting ':' delimiter", p_);
            ++p_;
            skip_ws();
        }
    }
}

} // namespace

// For syntax errors what carries the line, column and position, and msg the bare reason; for UTF-8
// errors both hold the same text. pos counts characters from 0, lineno and colno from 1.
JsonDecodeError::JsonDecodeError(std::string what, std::string msg, std::size_t pos,
                                 std::size_t lineno, std::size_t colno)
    : std::runtime_error(std::move(what)), msg_(std::move(msg)), pos_(pos), lineno_(lineno),
      colno_(colno)
{
}

// Appends to out and keeps what it held. If write() throws, finish() is not reached and out is
// unchanged.
void dump_to(std::string& out, const bj::value& value, const DumpOptions& options)
{
    Writer w(out, options);
    w.write(value);
    w.finish();
}

void dump_to(std::string& out, const bj::object& object, const DumpOptions& options)
{
    Writer w(out, options);
    w.write(object);
    w.finish();
}

std::string dumps(const bj::value& value, const DumpOptions& options)
{
    std::string out;
    dump_to(out, value, options);
    return out;
}

// ASCII-only text with two spaces per level; the other options keep their defaults.
std::string dumps_document(const bj::value& value)
{
    return dumps(value, DumpOptions{.ensure_ascii = true, .indent = 2});
}

// Non-finite values are handled first, because format_float() expects digits and an exponent. The
// words differ from those in dumped text: nan and inf here, NaN and Infinity there.
std::string py_float_repr(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    char buf[40];
    return std::string(buf, format_float(buf, value));
}

bj::value loads(std::string_view text)
{
    Parser parser(text);
    return parser.parse();
}

bj::value loads(std::string_view text, const LoadOptions& options)
{
    Parser parser(text, options);
    return parser.parse();
}

// The strings and containers of the result are allocated from storage.
bj::value loads(std::string_view text, const LoadOptions& options, bj::storage_ptr storage)
{
    Parser parser(text, options, std::move(storage));
    return parser.parse();
}

std::optional<std::string_view> big_integer_digits(const bj::value& v) noexcept
{
    const bj::string* s = v.if_string();
    // The + 1 guarantees a character after the mark, so digits.front() below has something to
    // read.
    if (s == nullptr || s->size() < BIG_INTEGER_MARK.size() + 1 || !s->starts_with(BIG_INTEGER_MARK))
        return std::nullopt;
    std::string_view digits(s->data() + BIG_INTEGER_MARK.size(), s->size() - BIG_INTEGER_MARK.size());
    // One leading minus sign is allowed, but a sign without digits is rejected.
    const std::size_t first = digits.front() == '-' ? 1 : 0;
    if (digits.size() <= first)
        return std::nullopt;
    for (std::size_t i = first; i < digits.size(); ++i)
        if (digits[i] < '0' || digits[i] > '9')
            return std::nullopt;
    // A view into the string held by v, so it must not be used after v is changed or destroyed.
    return digits;
}

} // namespace quorv_ai_agent_vyn::common
