// Unicode-aware helpers for UTF-8 text in std::string: white space, case
// mapping, line splitting, code point counting and slicing, decoding with
// replacement, the quoted literal form of a text, shell quoting, and the
// truth, text-form and integer rules applied to JSON values.
//
// Every function accepts arbitrary bytes. A byte that is not part of a
// well-formed UTF-8 sequence (overlong forms, encoded surrogates, values above
// U+10FFFF, stray continuation bytes, truncated sequences) counts as one code
// point of its own and passes through unchanged; it stands for the lone
// surrogate U+DCNN (byte 0xNN), so it is never white space, cased or a line
// boundary, and nothing ever cuts a well-formed sequence apart.
//
// The reference version is Unicode 14. Character properties come from
// utf8proc, whose Unicode version may be newer: characters assigned only in
// the newer version may be printable or have a digit value here although
// Unicode 14 leaves them unassigned. Case mapping context (which characters
// are cased or case-ignorable for the final sigma rule) and the
// multi-character case mappings are Unicode 14's.
//
// All functions are pure and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace quorv_ai_agent_vyn::common {

/// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// --- Character classes -------------------------------------------------------

/// White space: \t \n \v \f \r, \x1c-\x1f, the space, U+0085, U+00A0,
/// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000; not
/// U+180E nor U+200B.
[[nodiscard]] bool is_space(char32_t c) noexcept;

/// True for a code point that shows as itself in a quoted literal: false for
/// the categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other than the ASCII
/// space.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

/// True when `text` starts with a word character: a letter or digit of any
/// script (categories L*, Nd, Nl, No) or "_". False for empty text and for
/// invalid UTF-8 at the start.
[[nodiscard]] bool starts_with_py_word_char(std::string_view text) noexcept;

// --- Stripping ---------------------------------------------------------------

/// Removes white space (is_space) from both ends of `s`, from its start
/// (lstrip) or from its end (rstrip). The `_view` forms return a view into `s`.
[[nodiscard]] std::string_view strip_view(std::string_view s) noexcept;
[[nodiscard]] std::string_view lstrip_view(std::string_view s) noexcept;
[[nodiscard]] std::string_view rstrip_view(std::string_view s) noexcept;
[[nodiscard]] std::string strip(std::string_view s);
[[nodiscard]] std::string lstrip(std::string_view s);
[[nodiscard]] std::string rstrip(std::string_view s);

/// The same with a set of its own: `chars` is the set of code points to
/// remove, given as UTF-8; an empty set removes nothing.
[[nodiscard]] std::string strip(std::string_view s, std::string_view chars);
[[nodiscard]] std::string lstrip(std::string_view s, std::string_view chars);
[[nodiscard]] std::string rstrip(std::string_view s, std::string_view chars);

// --- Case mapping ------------------------------------------------------------

/// Full lower-case mapping ('İ' becomes "i̇") with the final sigma rule (a
/// capital sigma that ends a word becomes 'ς').
[[nodiscard]] std::string lower(std::string_view s);

/// Full upper-case mapping ('ß' becomes "SS", 'ﬁ' becomes "FI").
[[nodiscard]] std::string upper(std::string_view s);

// --- Encoding ----------------------------------------------------------------

/// Appends the UTF-8 form of `c` (any value up to U+10FFFF; a surrogate gets
/// its three-byte generalised form).
void append_utf8(std::string& out, char32_t c);

// --- Lines -------------------------------------------------------------------

enum class KeepEnds { No, Yes };

/// Splits `s` into lines at \n, \r, \r\n, \v, \f, \x1c, \x1d, \x1e, U+0085,
/// U+2028 and U+2029. An empty string gives no lines; a final line break
/// does not start another line. KeepEnds::Yes leaves each line's break at its
/// end.
[[nodiscard]] std::vector<std::string> splitlines(std::string_view s,
                                                  KeepEnds keep = KeepEnds::No);

// --- Code points ---------------------------------------------------------------

/// The number of code points in `s` (a byte that is not valid UTF-8 counts
/// as one).
[[nodiscard]] std::size_t cp_len(std::string_view s) noexcept;

/// The code points of `s` from index `start` up to, not including, `stop`:
/// negative indices count from the end, out-of-range indices clamp, a missing
/// `stop` means the end, and `stop` at or before `start` gives "".
[[nodiscard]] std::string cp_slice(std::string_view s, std::ptrdiff_t start,
                                   std::optional<std::ptrdiff_t> stop = {});

/// The first `max_cp` code points of `s` (all of `s` if it has fewer).
[[nodiscard]] std::string cp_truncate(std::string_view s, std::size_t max_cp);

/// Byte length of the first `n_cp` code points of `s` (all of `s` if it has
/// fewer).
[[nodiscard]] std::size_t cp_prefix_bytes(std::string_view s, std::size_t n_cp) noexcept;

/// The largest byte length not above `max_bytes` (and not above `s.size()`)
/// at which `s` can be cut without splitting a code point.
[[nodiscard]] std::size_t utf8_safe_cut(std::string_view s, std::size_t max_bytes) noexcept;

// --- Decoding ------------------------------------------------------------------

/// True if `bytes` is well-formed UTF-8: no overlong forms, encoded
/// surrogates, values above U+10FFFF, stray continuation bytes or truncated
/// sequences.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes` made well-formed UTF-8: every maximal ill-formed subpart (the
/// longest start of a well-formed sequence found where decoding fails, or
/// else the one byte there) becomes one U+FFFD.
[[nodiscard]] std::string decode_utf8_replace(std::string_view bytes);

/// One U+FFFD written by decode_utf8_replace: its byte offset in the output
/// and how many input bytes (1 to 3) it stands for.
struct Utf8Replacement {
    std::size_t at;
    std::size_t source_len;
};

/// decode_utf8_replace that also lists its replacements in output order, so
/// a caller can map output bytes back to the input bytes they came from
/// (every other output byte is its input byte).
[[nodiscard]] std::string decode_utf8_replace(std::string_view bytes, std::vector<Utf8Replacement>& replacements);

// --- Quoting -------------------------------------------------------------------

/// The quoted literal form of `s`: in single quotes, or in double quotes
/// when `s` holds a single quote and no double quote; a backslash before the
/// chosen quote and before backslashes; \t \n \r for those controls;
/// lower-case \xNN for the other characters below U+0100 that are not
/// printable (is_printable), \uNNNN below U+10000 and \UNNNNNNNN above; every
/// printable character as itself. A byte that is not valid UTF-8 shows as
/// \udcNN, the lone surrogate it stands for.
///
/// Lone surrogates read from JSON text travel as their generalised three-byte
/// form (ED A0 80 .. ED BF BF); with Surrogates::AsCodePoints such a sequence
/// shows as the one surrogate it stands for ('\ud800'), the same form as the
/// JSON escape it was read from, rather than as three bytes.
enum class Surrogates { AsBytes, AsCodePoints };
[[nodiscard]] std::string py_repr(std::string_view s, Surrogates surrogates = Surrogates::AsBytes);

/// `s` quoted as one word for a POSIX shell: unchanged if every byte is in
/// [A-Za-z0-9@%+=:,./_-] and `s` is not empty, otherwise wrapped in single
/// quotes with each `'` written as `'"'"'`.
[[nodiscard]] std::string shlex_quote(std::string_view s);

// --- Truth, text form and integer value of JSON values ----------------------------

/// Raised by the integer conversion for NaN and for text that is not a
/// base-10 integer or has more than 4300 digits; what() is the message the
/// user sees, such as "invalid literal for int() with base 10: 'x'".
class PyValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Raised by the integer conversion for null, arrays and objects; what() is
/// "int() argument must be a string, a bytes-like object or a real number,
/// not 'NoneType'" (or 'list', 'dict').
class PyTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Raised where the value has no signed 64-bit representation: infinities
/// and integers outside the int64 range.
class PyOverflowError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

/// The truth of a JSON value: null, false, 0, 0.0, -0.0, "", [] and {} are
/// false, everything else (NaN included) is true.
[[nodiscard]] bool py_truthy(const boost::json::value& v) noexcept;

/// The text form of a JSON value that the stored bubble rows and the tool
/// cards carry: "None", "True"/"False", integer digits, the shortest float
/// text, strings as they are, lists and objects written as
/// {'k': 'v', 'n': [1, None]} (single quotes, ", " and ": " separators).
[[nodiscard]] std::string py_str(const boost::json::value& v);

/// "" for a missing or empty value (null, false, 0, "", [], {}), the text
/// form of py_str otherwise.
[[nodiscard]] std::string text_or_empty(const boost::json::value* v);

/// The integer value of a JSON value: integers as they are, booleans as 0 or
/// 1, doubles truncated toward zero, strings by py_int_from_str. Throws
/// PyTypeError for null, arrays and objects, PyValueError for NaN and
/// malformed strings, PyOverflowError for infinities and values outside the
/// int64 range.
[[nodiscard]] std::int64_t py_int(const boost::json::value& v);

/// Parses a base-10 integer: white space around the number (\t-\r, the space
/// and non-ASCII is_space characters, not \x1c-\x1f), an optional sign,
/// decimal digits of any script (category Nd) with single underscores
/// between them. Throws PyValueError otherwise, with the message
/// "invalid literal for int() with base 10: " and the text's quoted literal
/// form (py_repr) cut to 200 code points, and also for more than 4300 digits
/// ("Exceeds the limit (4300 digits) for integer string conversion: ...",
/// counted before anything after the digits is looked at); PyOverflowError
/// for a valid number outside the int64 range.
[[nodiscard]] std::int64_t py_int_from_str(std::string_view text);

/// py_int(v), or nullopt where it would throw.
[[nodiscard]] std::optional<std::int64_t> py_int_or_none(const boost::json::value& v) noexcept;

/// The float value of a JSON value: numbers as they are, booleans as 0.0 or
/// 1.0, text read as a decimal number: white space (common::is_space) around
/// it, an optional sign, then "inf", "infinity" or "nan" in any case, or
/// ASCII digits with single underscores between digits, an optional fraction
/// and an optional exponent (at least one digit before it); a number too
/// large reads as infinity, one too small as zero. Throws common::PyValueError
/// for malformed text ("could not convert string to float: " and its quoted
/// literal form), common::PyTypeError for null, lists and objects.
[[nodiscard]] double py_float(const boost::json::value& v);

} // namespace quorv_ai_agent_vyn::common
