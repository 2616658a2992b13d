// Unicode-aware helpers for UTF-8 text in std::string with the semantics of
// Python 3.11's `str`: white space, case mapping, line splitting, code point
// counting and slicing, decoding with replacement, repr(), shlex.quote() and
// the truthiness and int() rules applied to JSON values.
//
// Every function accepts arbitrary bytes. A byte that is not part of a
// well-formed UTF-8 sequence (overlong forms, encoded surrogates, values above
// U+10FFFF, stray continuation bytes, truncated sequences) counts as one code
// point of its own and passes through unchanged, exactly as Python sees text
// decoded with the "surrogateescape" error handler (byte 0xNN becomes
// U+DCNN): such a byte is never white space, cased or a line boundary, and
// nothing ever cuts a well-formed sequence apart.
//
// Character properties come from utf8proc, whose Unicode version may be newer
// than Python 3.11's (Unicode 14): characters assigned only in the newer
// version may be printable or have a digit value here while Python 3.11 treats
// them as unassigned. Case mapping context (which characters are cased or
// case-ignorable for the final sigma rule) and the multi-character case
// mappings follow Unicode 14 as Python 3.11 has them.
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

// --- Character classes -------------------------------------------------------

/// Python's `str.isspace()` for one code point.
[[nodiscard]] bool is_space(char32_t c) noexcept;

/// Python's `str.isprintable()` for one code point: false for the categories
/// Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other than the ASCII space.
[[nodiscard]] bool is_printable(char32_t c) noexcept;

/// True when `text` starts with a character that `\w` of a Python str
/// pattern matches: a letter or digit of any script (categories L*, Nd, Nl,
/// No) or "_". False for empty text and for invalid UTF-8 at the start.
[[nodiscard]] bool starts_with_py_word_char(std::string_view text) noexcept;

// --- Stripping ---------------------------------------------------------------

/// `s.strip()`, `s.lstrip()`, `s.rstrip()`: removes Python's white space.
/// The `_view` forms return a view into `s`.
[[nodiscard]] std::string_view strip_view(std::string_view s) noexcept;
[[nodiscard]] std::string_view lstrip_view(std::string_view s) noexcept;
[[nodiscard]] std::string_view rstrip_view(std::string_view s) noexcept;
[[nodiscard]] std::string strip(std::string_view s);
[[nodiscard]] std::string lstrip(std::string_view s);
[[nodiscard]] std::string rstrip(std::string_view s);

/// `s.strip(chars)` and friends: `chars` is the set of code points to remove,
/// given as UTF-8; an empty set removes nothing.
[[nodiscard]] std::string strip(std::string_view s, std::string_view chars);
[[nodiscard]] std::string lstrip(std::string_view s, std::string_view chars);
[[nodiscard]] std::string rstrip(std::string_view s, std::string_view chars);

// --- Case mapping ------------------------------------------------------------

/// `s.lower()`: full lower-case mapping ('İ' becomes "i̇") with the final
/// sigma rule (a capital sigma that ends a word becomes 'ς').
[[nodiscard]] std::string lower(std::string_view s);

/// `s.upper()`: full upper-case mapping ('ß' becomes "SS", 'ﬁ' becomes "FI").
[[nodiscard]] std::string upper(std::string_view s);

// --- Encoding ----------------------------------------------------------------

/// Appends the UTF-8 form of `c` (any value up to U+10FFFF; a surrogate gets
/// its three-byte generalised form).
void append_utf8(std::string& out, char32_t c);

// --- Lines -------------------------------------------------------------------

enum class KeepEnds { No, Yes };

/// `s.splitlines(keepends)`: splits at \n, \r, \r\n, \v, \f, \x1c, \x1d,
/// \x1e, U+0085, U+2028 and U+2029. An empty string gives no lines; a final
/// line break does not start another line.
[[nodiscard]] std::vector<std::string> splitlines(std::string_view s,
                                                  KeepEnds keep = KeepEnds::No);

// --- Code points ---------------------------------------------------------------

/// `len(s)` in code points.
[[nodiscard]] std::size_t cp_len(std::string_view s) noexcept;

/// `s[start:stop]` counted in code points: negative indices count from the
/// end, out-of-range indices clamp, a missing `stop` means the end.
[[nodiscard]] std::string cp_slice(std::string_view s, std::ptrdiff_t start,
                                   std::optional<std::ptrdiff_t> stop = {});

/// `s[:max_cp]`.
[[nodiscard]] std::string cp_truncate(std::string_view s, std::size_t max_cp);

/// Byte length of the first `n_cp` code points of `s` (all of `s` if it has
/// fewer).
[[nodiscard]] std::size_t cp_prefix_bytes(std::string_view s, std::size_t n_cp) noexcept;

/// The largest byte length not above `max_bytes` (and not above `s.size()`)
/// at which `s` can be cut without splitting a code point.
[[nodiscard]] std::size_t utf8_safe_cut(std::string_view s, std::size_t max_bytes) noexcept;

// --- Decoding ------------------------------------------------------------------

/// True if `bytes` is well-formed UTF-8 (what `bytes.decode("utf-8")` accepts).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// `bytes.decode("utf-8", "replace")`, re-encoded as UTF-8: every maximal
/// ill-formed subsequence becomes one U+FFFD.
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

/// `repr(s)`: the quote character Python picks, backslash escapes for
/// quotes, backslashes, \t \n \r, \xNN / \uNNNN / \UNNNNNNNN for characters
/// that are not printable. Bytes that are not valid UTF-8 show as \udcNN, as
/// Python shows text decoded with "surrogateescape".
///
/// Lone surrogates read from JSON text travel as their generalised three-byte
/// form (ED A0 80 .. ED BF BF); with Surrogates::AsCodePoints such a sequence
/// shows as the surrogate it stands for ('\ud800'), as Python shows the str
/// it decoded from the same JSON.
enum class Surrogates { AsBytes, AsCodePoints };
[[nodiscard]] std::string py_repr(std::string_view s, Surrogates surrogates = Surrogates::AsBytes);

/// `shlex.quote(s)`: unchanged if every byte is in [A-Za-z0-9@%+=:,./_-] and
/// `s` is not empty, otherwise wrapped in single quotes with each `'`
/// written as `'"'"'`.
[[nodiscard]] std::string shlex_quote(std::string_view s);

// --- Python value rules on JSON --------------------------------------------------

/// Raised where Python's int() raises ValueError; the message is Python's.
class PyValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Raised where Python's int() raises TypeError; the message is Python's.
class PyTypeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Raised where the value has no signed 64-bit representation: infinities
/// (Python's OverflowError) and integers that Python would hold as big ints.
class PyOverflowError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

/// `bool(v)`: null, false, 0, 0.0, -0.0, "", [] and {} are false, everything
/// else (NaN included) is true.
[[nodiscard]] bool py_truthy(const boost::json::value& v) noexcept;

/// The text form of a JSON value that the stored bubble rows and the tool
/// cards carry: "None", "True"/"False", integer digits, the shortest float
/// text, strings as they are, lists and objects written as
/// {'k': 'v', 'n': [1, None]} (single quotes, ", " and ": " separators).
[[nodiscard]] std::string py_str(const boost::json::value& v);

/// "" for a missing or empty value (null, false, 0, "", [], {}), the text
/// form of py_str otherwise.
[[nodiscard]] std::string text_or_empty(const boost::json::value* v);

/// `int(v)`: integers as they are, booleans as 0 or 1, doubles truncated
/// toward zero, strings by py_int_from_str. Throws PyTypeError for null,
/// arrays and objects, PyValueError for NaN and malformed strings,
/// PyOverflowError for infinities and values outside the int64 range.
[[nodiscard]] std::int64_t py_int(const boost::json::value& v);

/// `int(text)` with base 10: Unicode white space around the number, an
/// optional sign, decimal digits of any script with single underscores
/// between them. Throws PyValueError with Python's message otherwise (also
/// for more than 4300 digits, as Python does), PyOverflowError for a valid
/// number outside the int64 range.
[[nodiscard]] std::int64_t py_int_from_str(std::string_view text);

/// py_int(v), or nullopt where it would throw.
[[nodiscard]] std::optional<std::int64_t> py_int_or_none(const boost::json::value& v) noexcept;

} // namespace quorv_ai_agent_vyn::common
