#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "quorv_ai_agent_vyn/common/text/ascii.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace quorv_ai_agent_vyn::common {

namespace {

using namespace std::chrono;

// ---------------------------------------------------------------------------
// Text to code points and back.


// Decodes UTF-8 including the generalised three-byte form of surrogates.
// A byte that is not UTF-8 comes back as the lone surrogate it stands for
// (byte 0xNN as U+DCNN, U+DC80..U+DCFF) and `ok` is cleared.
std::vector<char32_t> decode(std::string_view s, bool& ok)
{
    std::vector<char32_t> out;
    out.reserve(s.size());
    ok = true;
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = b[i];
        std::size_t len = c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool good = len > 0 && i + len <= n;
        for (std::size_t k = 1; good && k < len; ++k) {
            good = (b[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        if (good)
            good = !((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)));
        if (!good) {
            ok = false;
            out.push_back(0xDC00 + c);
            ++i;
            continue;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string encode(const std::vector<char32_t>& cps)
{
    std::string out;
    for (char32_t cp : cps)
        append_utf8(out, cp);
    return out;
}


// ---------------------------------------------------------------------------
// The calendar, with C integer semantics throughout (division truncates
// toward zero): a week date outside the calendar comes out as the date these
// formulas give, and the range checks after them decide which field's
// message it gets.

constexpr int DAYS_IN_MONTH[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr int DAYS_BEFORE_MONTH[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

bool is_leap(int year)
{
    const auto y = static_cast<unsigned>(year);
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

int days_in_month(int year, int month)
{
    return month == 2 && is_leap(year) ? 29 : DAYS_IN_MONTH[month];
}

int days_before_month(int year, int month)
{
    return DAYS_BEFORE_MONTH[month] + (month > 2 && is_leap(year));
}

int days_before_year(int year)
{
    const int y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400;
}

int ymd_to_ord(int year, int month, int day)
{
    return days_before_year(year) + days_before_month(year, month) + day;
}

// Ordinal (1 = 0001-01-01) to a date. Ordinals below 1 only come from week
// dates in year 0; they yield month 0, which the range check refuses.
void ord_to_ymd(int ordinal, int& year, int& month, int& day)
{
    if (ordinal < 1) {
        year = 1;
        month = 0;
        day = 1;
        return;
    }
    constexpr int DI4Y = 1461;
    constexpr int DI100Y = 36524;
    constexpr int DI400Y = 146097;
    --ordinal;
    const int n400 = ordinal / DI400Y;
    int n = ordinal % DI400Y;
    year = n400 * 400 + 1;
    const int n100 = n / DI100Y;
    n %= DI100Y;
    const int n4 = n / DI4Y;
    n %= DI4Y;
    const int n1 = n / 365;
    n %= 365;
    year += n100 * 100 + n4 * 4 + n1;
    if (n1 == 4 || n100 == 4) {
        year -= 1;
        month = 12;
        day = 31;
        return;
    }
    const bool leap = n1 == 3 && (n4 != 24 || n100 == 3);
    month = (n + 50) >> 5;
    int preceding = DAYS_BEFORE_MONTH[month] + (month > 2 && leap);
    if (preceding > n) {
        month -= 1;
        preceding -= days_in_month(year, month);
    }
    day = n - preceding + 1;
}

// 0, or -2 for a bad week, -3 for a bad weekday.
int iso_to_ymd(int iso_year, int iso_week, int iso_day, int& year, int& month, int& day)
{
    if (iso_week <= 0 || iso_week >= 53) {
        bool out_of_range = true;
        if (iso_week == 53) {
            // Years starting on a Thursday, and leap years starting on a
            // Wednesday, have 53 weeks.
            const int first_weekday = (ymd_to_ord(iso_year, 1, 1) + 6) % 7;
            if (first_weekday == 3 || (first_weekday == 2 && is_leap(iso_year)))
                out_of_range = false;
        }
        if (out_of_range)
            return -2;
    }
    if (iso_day <= 0 || iso_day >= 8)
        return -3;
    const int first_day = ymd_to_ord(iso_year, 1, 1);
    const int first_weekday = (first_day + 6) % 7;
    int week1_monday = first_day - first_weekday;
    if (first_weekday > 3)
        week1_monday += 7;
    ord_to_ymd(week1_monday + (iso_week - 1) * 7 + iso_day - 1, year, month, day);
    return 0;
}

// ---------------------------------------------------------------------------
// The parser. It works on a NUL-terminated copy of the text because the
// grammar it reproduces looks at the terminator in several places (an
// embedded NUL ends some checks early).

const char* parse_digits(const char* p, int& var, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const auto d = static_cast<unsigned>(*p++ - '0');
        if (d > 9)
            return nullptr;
        var = var * 10 + static_cast<int>(d);
    }
    return p;
}

// Where the date ends. The formats differ in characters 4 and 5; after a
// week number either a weekday digit or the separator may follow.
long find_separator(const char* s, long len)
{
    if (len == 7)
        return 7;
    if (s[4] == '-') {
        if (s[5] == 'W') {
            if (len < 8)
                return -1;
            if (len > 8 && s[8] == '-') {
                if (len == 9)
                    return -1;
                // YYYY-Www-##: a hyphen separator at 8 is the likelier reading.
                if (len > 10 && is_ascii_digit(s[10]))
                    return 8;
                return 10;
            }
            return 8;
        }
        return 10;
    }
    if (s[4] == 'W') {
        // YYYYWww or YYYYWwwD: time fields come in pairs of digits, so an
        // odd count of digits after the week means a weekday is present.
        long idx = 7;
        while (idx < len && is_ascii_digit(s[idx]))
            ++idx;
        if (idx < 9)
            return idx;
        return idx % 2 == 0 ? 7 : 8;
    }
    return 8;
}

// 0 on success, negative on a malformed date.
int parse_date(const char* s, std::size_t len, int& year, int& month, int& day)
{
    const char* p = parse_digits(s, year, 4);
    if (p == nullptr)
        return -1;
    const bool uses_separator = *p == '-';
    if (uses_separator)
        ++p;
    if (*p == 'W') {
        ++p;
        int week = 0;
        int weekday = 0;
        p = parse_digits(p, week, 2);
        if (p == nullptr)
            return -3;
        if (static_cast<std::size_t>(p - s) < len) {
            if (uses_separator && *p++ != '-')
                return -2;
            p = parse_digits(p, weekday, 1);
            if (p == nullptr)
                return -4;
        } else {
            weekday = 1;
        }
        const int rv = iso_to_ymd(year, week, weekday, year, month, day);
        return rv != 0 ? -3 + rv : 0;
    }
    p = parse_digits(p, month, 2);
    if (p == nullptr)
        return -1;
    if (uses_separator && *p++ != '-')
        return -2;
    p = parse_digits(p, day, 2);
    return p == nullptr ? -1 : 0;
}

// HH[:?MM[:?SS[{.,}f...]]] up to `end`: negative when malformed, 1 when
// something other than the end of the text follows, 0 otherwise.
int parse_hh_mm_ss_ff(const char* s, const char* end, int& hour, int& minute, int& second,
                      int& microsecond)
{
    hour = minute = second = microsecond = 0;
    int* fields[3] = {&hour, &minute, &second};
    const char* p = s;
    bool has_separator = true;
    for (int i = 0; i < 3; ++i) {
        p = parse_digits(p, *fields[i], 2);
        if (p == nullptr)
            return -3;
        const char c = *p++;
        if (i == 0)
            has_separator = c == ':';
        if (p >= end)
            return c != '\0';
        if (has_separator && c == ':')
            continue;
        if (c == '.' || c == ',')
            break;
        if (!has_separator)
            --p;
        else
            return -4;
    }
    const auto remaining = static_cast<std::size_t>(end - p);
    const std::size_t count = remaining >= 6 ? 6 : remaining;
    p = parse_digits(p, microsecond, count);
    if (p == nullptr)
        return -3;
    static constexpr int scale[] = {100000, 10000, 1000, 100, 10};
    if (count < 6)
        microsecond *= scale[count - 1];
    while (is_ascii_digit(*p))
        ++p; // digits past microseconds are dropped
    return *p != '\0';
}

// 0: no offset, 1: offset in `tz_seconds` and `tz_micro`; negative when
// malformed.
int parse_time(const char* s, std::size_t len, int& hour, int& minute, int& second,
               int& microsecond, int& tz_seconds, int& tz_micro)
{
    const char* const end = s + len;
    const char* tz = s;
    do {
        if (*tz == 'Z' || *tz == '+' || *tz == '-')
            break;
    } while (++tz < end);
    int rv = parse_hh_mm_ss_ff(s, tz, hour, minute, second, microsecond);
    if (rv < 0)
        return rv;
    if (tz == end)
        return rv == 1 ? -5 : 0;
    if (*tz == 'Z') {
        tz_seconds = 0;
        tz_micro = 0;
        return tz[1] != '\0' ? -5 : 1;
    }
    const int sign = *tz == '-' ? -1 : 1;
    int tz_hour = 0;
    int tz_minute = 0;
    int tz_second = 0;
    rv = parse_hh_mm_ss_ff(tz + 1, end, tz_hour, tz_minute, tz_second, tz_micro);
    tz_seconds = sign * (tz_hour * 3600 + tz_minute * 60 + tz_second);
    tz_micro *= sign;
    return rv != 0 ? -5 : 1;
}

// A time span of `us` microseconds as the offset message writes it:
// "datetime.timedelta(days=-1, seconds=86399, microseconds=5)" with only the
// non-zero fields (seconds and microseconds never negative), or
// "datetime.timedelta(0)".
std::string timedelta_repr(std::int64_t us)
{
    constexpr std::int64_t DAY = 86'400'000'000;
    std::int64_t days = us / DAY;
    std::int64_t rest = us % DAY;
    if (rest < 0) {
        rest += DAY;
        --days;
    }
    const std::int64_t seconds = rest / 1'000'000;
    const std::int64_t micros = rest % 1'000'000;
    std::string parts;
    const auto add = [&](const char* name, std::int64_t v) {
        if (v == 0)
            return;
        if (!parts.empty())
            parts += ", ";
        parts += name;
        parts += '=';
        parts += std::to_string(v);
    };
    add("days", days);
    add("seconds", seconds);
    add("microseconds", micros);
    return "datetime.timedelta(" + (parts.empty() ? std::string("0") : parts) + ")";
}

} // namespace

std::string isoformat(system_clock::time_point tp, minutes offset)
{
    if (offset <= -hours(24) || offset >= hours(24))
        throw IsoTimeError("isoformat: offset must be strictly between -24 and 24 hours, not "
                           + std::to_string(offset.count()) + " minutes");
    const auto local = floor<microseconds>(tp) + offset;
    const auto day = floor<days>(local);
    const year_month_day ymd(day);
    const int y = static_cast<int>(ymd.year());
    if (y < 1 || y > 9999)
        throw IsoTimeError("isoformat: year " + std::to_string(y) + " is out of range");
    const auto since_midnight = local - day;
    const auto us = since_midnight.count();
    const long long h = us / 3'600'000'000LL;
    const long long mi = us / 60'000'000LL % 60;
    const long long s = us / 1'000'000LL % 60;
    const long long frac = us % 1'000'000LL;
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y,
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h,
                          mi, s);
    if (frac != 0)
        n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld", frac);
    const long long off = offset.count();
    const long long mag = off < 0 ? -off : off;
    std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), "%c%02lld:%02lld",
                  off < 0 ? '-' : '+', mag / 60, mag % 60);
    return buf;
}

std::string now_iso()
{
    return isoformat(system_clock::now());
}

ParsedTime fromisoformat(std::string_view text)
{
    const auto invalid = [&]() -> IsoTimeError {
        return IsoTimeError("Invalid isoformat string: " + py_repr(text, Surrogates::AsCodePoints));
    };
    bool ok;
    auto cps = decode(text, ok);
    if (!ok || cps.size() < 7)
        throw invalid();
    // A surrogate is allowed as the separator only (positions 7, 8 or 10);
    // anything else with one cannot be an ISO string.
    for (const std::size_t pos : {7, 8, 10}) {
        if (pos >= cps.size())
            break;
        if (cps[pos] >= 0xD800 && cps[pos] <= 0xDFFF) {
            cps[pos] = 'T';
            break;
        }
    }
    for (char32_t c : cps)
        if (c >= 0xD800 && c <= 0xDFFF)
            throw invalid();
    const std::string buffer = encode(cps);
    const char* const s = buffer.c_str();
    const auto len = static_cast<long>(buffer.size());

    const long sep = find_separator(s, len);
    if (sep < 0)
        throw invalid();
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, micro = 0;
    int tz_seconds = 0, tz_micro = 0;
    int rv = parse_date(s, static_cast<std::size_t>(sep), year, month, day);
    if (rv == 0 && len > sep) {
        // Step over the separator, whatever character it is.
        const char* p = s + sep;
        const auto lead = static_cast<unsigned char>(*p);
        p += (lead & 0x80) == 0 ? 1 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF0) == 0xF0 ? 4 : 2;
        rv = parse_time(p, static_cast<std::size_t>(len - (p - s)), hour, minute, second, micro,
                        tz_seconds, tz_micro);
    }
    if (rv < 0)
        throw invalid();

    std::optional<microseconds> offset;
    if (rv == 1) {
        // A zero offset in whole seconds is UTC even with a fraction.
        const std::int64_t total = tz_seconds == 0 ? 0 : std::int64_t{tz_seconds} * 1'000'000 + tz_micro;
        if (total <= -86'400'000'000 || total >= 86'400'000'000)
            throw IsoTimeError("offset must be a timedelta strictly between -timedelta(hours=24) and "
                               "timedelta(hours=24), not "
                               + timedelta_repr(total) + ".");
        offset = microseconds(total);
    }

    if (year < 1 || year > 9999)
        throw IsoTimeError("year " + std::to_string(year) + " is out of range");
    if (month < 1 || month > 12)
        throw IsoTimeError("month must be in 1..12");
    if (day < 1 || day > days_in_month(year, month))
        throw IsoTimeError("day is out of range for month");
    if (hour < 0 || hour > 23)
        throw IsoTimeError("hour must be in 0..23");
    if (minute < 0 || minute > 59)
        throw IsoTimeError("minute must be in 0..59");
    if (second < 0 || second > 59)
        throw IsoTimeError("second must be in 0..59");

    const sys_days date{std::chrono::year(year) / month / day};
    const sys_time<microseconds> local = date + hours(hour) + minutes(minute) + seconds(second)
        + microseconds(micro);
    ParsedTime out{local, std::nullopt};
    if (offset) {
        out.utc = local - *offset;
        out.offset = duration_cast<seconds>(*offset);
    }
    return out;
}

double monotonic_seconds()
{
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double time_seconds()
{
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Epoch milliseconds of a parsed ISO time. An aware time counts whole
// microseconds from the epoch; a naive one is wall time in the local zone.
double iso_epoch_ms(const ParsedTime& parsed)
{
    const std::int64_t us = parsed.utc.time_since_epoch().count();
    if (parsed.offset) {
        // Dividing in extended precision keeps times far from 1970, whose
        // microsecond counts exceed a double's exact range, on the nearest
        // value.
        const auto seconds = static_cast<long double>(us) / 1e6L;
        return static_cast<double>(seconds) * 1000.0;
    }
    std::int64_t secs = us / 1'000'000;
    std::int64_t frac = us % 1'000'000;
    if (frac < 0) {
        frac += 1'000'000;
        secs -= 1;
    }
    const auto wall = static_cast<std::time_t>(secs);
    std::tm fields{};
    if (::gmtime_r(&wall, &fields) == nullptr)
        return static_cast<double>(us) / 1e6 * 1000.0;
    fields.tm_isdst = -1;
    const std::time_t local = std::mktime(&fields);
    return (static_cast<double>(local) + static_cast<double>(frac) / 1e6) * 1000.0;
}

} // namespace

std::optional<double> parse_ts_ms(const boost::json::value& raw)
{
    switch (raw.kind()) {
    case boost::json::kind::bool_:
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
        const double v = py_float(raw);
        return v > TS_MS_BOUND ? v : v * 1000.0;
    }
    case boost::json::kind::string: {
        std::string text(strip_view(raw.get_string()));
        if (text.empty())
            return std::nullopt;
        for (std::size_t pos = 0; (pos = text.find('Z', pos)) != std::string::npos; pos += 6)
            text.replace(pos, 1, "+00:00");
        try {
            return iso_epoch_ms(fromisoformat(text));
        } catch (const IsoTimeError&) {
            return std::nullopt;
        }
    }
    case boost::json::kind::object: {
        const auto& obj = raw.get_object();
        const auto* seconds = obj.if_contains("seconds");
        if (seconds == nullptr || seconds->is_null())
            return std::nullopt;
        const double secs = py_float(*seconds);
        const auto* nanos_value = obj.if_contains("nanos");
        const std::int64_t nanos =
            nanos_value != nullptr && py_truthy(*nanos_value) ? py_int(*nanos_value) : 0;
        return secs * 1000.0 + static_cast<double>(nanos) / 1e6;
    }
    case boost::json::kind::null:
    case boost::json::kind::array:
        break;
    }
    return std::nullopt;
}

} // namespace quorv_ai_agent_vyn::common
