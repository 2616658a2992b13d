// JSON text: the one writer and the one reader of every JSON document, frame
// and line this system produces or consumes. The stored files and frames
// follow one spelling, byte for byte: separators ", " and ": " (or "," and
// ":" in compact form), non-ASCII escaped as \uXXXX with surrogate pairs
// where asked, floats in their shortest round-trip form with ".0" on whole
// numbers and exponents as "1e+16"; and the reader takes the same grammar
// (NaN and Infinity included), so every file the system or its companion
// tools wrote reads back unchanged.
//
// Strings inside values are UTF-8. A lone surrogate (U+D800..U+DFFF) is carried
// as its three-byte generalised UTF-8 form (ED A0 80 .. ED BF BF): `loads` of
// "\ud800" yields those bytes and `dumps` writes them back as "\ud800".
//
// All functions are reentrant and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::common {

/// Containers nested deeper than this are refused by `loads` and `dumps`;
/// the bound keeps every caller's stack safe, since destroying a value
/// recurses as well.
inline constexpr std::size_t JSON_MAX_DEPTH = 1000;

struct DumpOptions {
    /// Escape everything outside printable ASCII as \uXXXX (surrogate pairs
    /// above U+FFFF). Off: only '"', '\' and control characters below U+0020
    /// are escaped; U+007F, U+2028 and friends pass through.
    bool ensure_ascii = true;
    /// -1: everything on one line. n >= 0: one item per line, indented by n
    /// spaces per level (0 gives new lines without indentation).
    int indent = -1;
    /// Object members in code point order of their keys.
    bool sort_keys = false;
    /// Empty: ", " on one line, "," with an indent.
    std::string_view item_separator = {};
    /// Empty: ": ".
    std::string_view key_separator = {};
    /// NaN and infinities as NaN, Infinity, -Infinity; off: JsonEncodeError.
    bool allow_nan = true;
    /// Writes "?" for a lone surrogate (its generalised UTF-8 form) and for
    /// each invalid UTF-8 sequence, instead of its \uXXXX escape or U+FFFD:
    /// text that came from undecodable terminal output travels as plain "?"
    /// to peers that refuse lone surrogates. Two surrogate halves side by side
    /// give two "?".
    bool invalid_text_as_question_mark = false;
    /// With ensure_ascii off: a lone surrogate (its generalised UTF-8 form)
    /// as its \uXXXX escape rather than its three bytes, which are no UTF-8,
    /// so the text written is valid UTF-8 and reads back to the same value.
    bool escape_lone_surrogates = false;
    /// A string that holds BIG_INTEGER_MARK and then an integer's digits (as
    /// loads with keep_big_integers makes it) is written as those digits.
    bool big_integers = false;
};

/// What a string kept in place of an integer beyond 64 bits starts with: a
/// byte that no text read by `loads` can hold (it is no UTF-8), so the two
/// cannot be confused.
inline constexpr std::string_view BIG_INTEGER_MARK = "\xff";

struct LoadOptions {
    /// An integer outside the int64 and uint64 ranges is kept as a string:
    /// BIG_INTEGER_MARK followed by its text as written (sign and digits),
    /// instead of the nearest double, so a document edited and written back
    /// with DumpOptions::big_integers keeps every digit.
    bool keep_big_integers = false;
};

/// Raised by `dumps` for a value JSON cannot express under the options
/// (a non-finite number with allow_nan off, nesting beyond JSON_MAX_DEPTH).
class JsonEncodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The text of `value`. Doubles are written as py_float_repr writes them
/// (shortest text that reads back to the same double: 1.0, 0.1, 1e+16,
/// 1e-07, -0.0); int64 and uint64 as integers.
///
/// Invalid UTF-8 in a string or key (other than the generalised form of a
/// lone surrogate) is written as U+FFFD, one per maximal ill-formed subpart,
/// as decode_utf8_replace (text.hpp) replaces it: writing never fails because
/// of text.
std::string dumps(const boost::json::value& value, const DumpOptions& options = {});

/// Like `dumps`, appending to `out`. On JsonEncodeError `out` is unchanged.
void dump_to(std::string& out, const boost::json::value& value, const DumpOptions& options = {});
/// The same for an object held on its own (no copy into a value).
void dump_to(std::string& out, const boost::json::object& object, const DumpOptions& options = {});

/// The layout of every JSON file the system writes: indent 2, ASCII only, no
/// trailing new line.
std::string dumps_document(const boost::json::value& value);

/// The shortest text that reads back to the same double: fixed notation with
/// at least one digit after the point for 1e-4 <= |value| < 1e16 ("1.0",
/// "0.0001", "-0.0"), otherwise one digit, the other digits after a point if
/// any, and a signed exponent of at least two digits ("1e+16", "1e-07",
/// "1.5e+300"); "nan", "inf" and "-inf" for the non-finite values.
std::string py_float_repr(double value);

/// Raised by `loads`. what() is "<msg>: line L column C (char P)" (msg such
/// as "Expecting value" or "Extra data"), where P counts code points from the
/// start of the text, L and C are 1-based. For text that is not UTF-8, msg()
/// and what() both name the first undecodable bytes and why ("'utf-8' codec
/// can't decode byte 0xff in position 3: invalid start byte", or "bytes in
/// position 3-4"; the reason is "invalid start byte", "invalid continuation
/// byte" or "unexpected end of data"; positions count bytes) and pos() is the
/// code point index of the first bad byte.
class JsonDecodeError : public std::runtime_error {
public:
    JsonDecodeError(std::string what, std::string msg, std::size_t pos, std::size_t lineno,
                    std::size_t colno);

    [[nodiscard]] const std::string& msg() const noexcept { return msg_; }
    [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
    [[nodiscard]] std::size_t lineno() const noexcept { return lineno_; }
    [[nodiscard]] std::size_t colno() const noexcept { return colno_; }

private:
    std::string msg_;
    std::size_t pos_;
    std::size_t lineno_;
    std::size_t colno_;
};

/// Parses one JSON value from UTF-8 text, in which a lone surrogate in its
/// three-byte form is allowed:
/// - white space (space, tab, CR, LF) around the value is allowed, anything
///   else after it is "Extra data"; a leading byte order mark is refused;
/// - NaN, Infinity and -Infinity are numbers; 1e400 is infinity, 1e-400 zero;
/// - integers that fit int64 are int64, larger ones up to 2^64-1 uint64; any
///   other integer becomes the nearest double;
/// - \uXXXX escapes of a surrogate pair are combined, lone surrogates kept in
///   their generalised UTF-8 form, as are such bytes in the text itself;
/// - a key repeated in one object keeps its first position and its last value;
/// - containers nest at most JSON_MAX_DEPTH deep.
/// Throws JsonDecodeError.
boost::json::value loads(std::string_view text);
boost::json::value loads(std::string_view text, const LoadOptions& options);
/// The same, the value's memory drawn from `storage` (a monotonic resource
/// for a value read, used and dropped: no allocation or release per item).
boost::json::value loads(std::string_view text, const LoadOptions& options, boost::json::storage_ptr storage);

/// The digits of a big integer kept by LoadOptions::keep_big_integers, or
/// none when `v` is no such string.
[[nodiscard]] std::optional<std::string_view> big_integer_digits(const boost::json::value& v) noexcept;

} // namespace quorv_ai_agent_vyn::common
