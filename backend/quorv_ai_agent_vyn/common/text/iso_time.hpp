// Time stamps as text and clocks: the ISO 8601 forms the system writes
// ("2026-03-01T10:00:00.123456+00:00": microseconds only when not zero, the
// offset as "+HH:MM") and the forms it reads (the same family with its
// shortened and extended variants, exactly the set the stored files may
// hold; anything else is refused).
//
// All functions are thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace quorv_ai_agent_vyn::common {

/// Raised by fromisoformat and isoformat. For text that is not an ISO
/// string the message is "Invalid isoformat string: '<text>'" (the text in
/// its quoted literal form, py_repr); for a field out of range it names the
/// field and its range ("month must be in 1..12", "day is out of range for
/// month", ...).
class IsoTimeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// The current UTC time, "2026-01-02T03:04:05.000120+00:00"; the fraction is
/// left out when the microseconds are zero.
std::string now_iso();

/// `tp` (to the microsecond, rounded down) as seen at UTC offset `offset`,
/// laid out as "YYYY-MM-DDTHH:MM:SS",
/// ".ffffff" unless the microseconds are zero, then "+HH:MM" or "-HH:MM".
/// Throws IsoTimeError for |offset| >= 24 h or a year outside 1..9999.
std::string isoformat(std::chrono::system_clock::time_point tp, std::chrono::minutes offset = {});

struct ParsedTime {
    /// The instant; for a naive time (no offset in the text) the wall clock
    /// time read as if it were UTC.
    std::chrono::sys_time<std::chrono::microseconds> utc;
    /// The UTC offset written in the text, east positive; absent for a naive
    /// time. A fraction of a second in the offset is cut off here (toward
    /// zero) but fully applied in `utc`.
    std::optional<std::chrono::seconds> offset;
};

/// Parses an ISO 8601 time stamp in the forms the stored files may hold: dates
/// "YYYY-MM-DD", "YYYYMMDD", week dates "YYYY-Www[-D]", "YYYYWww[D]"; any one
/// character as the date/time separator; times "HH[:MM[:SS[.f...]]]" and
/// their forms without colons, fractions of any length (cut to
/// microseconds, '.' or ','); offsets "Z", "+HH[:MM[:SS[.ffffff]]]" and
/// without colons. Hour 24 is refused. Throws IsoTimeError.
ParsedTime fromisoformat(std::string_view text);

/// Seconds of a clock that never goes back; only differences mean anything.
double monotonic_seconds();

/// Seconds since the Unix epoch by the wall clock.
double time_seconds();

/// Numbers above this are epoch milliseconds already; at or below it, seconds.
inline constexpr double TS_MS_BOUND = 1e12;

/// Epoch milliseconds of a timestamp in any accepted form: a number (above
/// TS_MS_BOUND already milliseconds, else seconds; booleans count as 1 and 0), an
/// ISO 8601 text ("Z" allowed; no offset means local time), or a map
/// {"seconds", "nanos"}. Absent for null, lists, blank or unreadable text,
/// and a map without "seconds". Throws PyValueError/PyTypeError when
/// a map's "seconds" is not a number (or numeric text) or its "nanos" not an
/// integer.
[[nodiscard]] std::optional<double> parse_ts_ms(const boost::json::value& raw);

} // namespace quorv_ai_agent_vyn::common
