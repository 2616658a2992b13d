/*
 * Turns date text of several layouts into epoch seconds, and epoch seconds back into one fixed
 * layout. Reading cuts the text into tokens, drops a leading day name, splits a dashed date, then
 * tells from the first two tokens whether the month or the day leads. Digits and lengths are
 * checked before conversion; the date then becomes a day count, and time of day and zone offset
 * are applied last. A failed check gives nullopt, except in the zone, which falls back to UTC.
 */
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <cstdio>
#include <string>
#include <vector>

namespace quorv_ai_agent_vyn::common {

namespace {

std::string ascii_lower(std::string_view s)
{
    std::string out(s);
    // tolower is defined only for unsigned char values and EOF, so each byte is cast before the
    // call.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool all_digits(std::string_view s)
{
    // An empty piece is no number: "08:49:" leaves an empty third part, which parse_time refuses
    // through this test.
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Checks neither digits nor overflow: callers pass the text through all_digits and cap its length
// first, at five digits for a year.
std::int64_t to_int(std::string_view s)
{
    std::int64_t v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v;
}

// Compares the first three letters without regard to case, so "Nov" and "November" both give 11;
// -1 means no month.
int month_of(std::string_view token)
{
    static constexpr std::array<std::string_view, 12> months{"jan", "feb", "mar", "apr", "may", "jun",
                                                             "jul", "aug", "sep", "oct", "nov", "dec"};
    const std::string t = ascii_lower(token.substr(0, 3));
    if (token.size() < 3)
        return -1;
    for (std::size_t i = 0; i < months.size(); ++i)
        if (t == months[i])
            return static_cast<int>(i) + 1;
    return -1;
}

// A prefix match, so "Sunday" passes like "Sun". The name is never compared with the date it
// precedes.
bool is_day_name(std::string_view token)
{
    static constexpr std::array<std::string_view, 7> days{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
    if (token.size() < 3)
        return false;
    const std::string t = ascii_lower(token);
    for (std::string_view d : days)
        if (t.compare(0, 3, d) == 0)
            return true;
    return false;
}

// Offset east of UTC in seconds; nullopt for a token that is no zone.
std::optional<std::int64_t> zone_offset(std::string_view token)
{
    // Reads token[0], so the token must not be empty. "+0100" gives 3600.
    if ((token[0] == '+' || token[0] == '-') && token.size() == 5 && all_digits(token.substr(1))) {
        const std::int64_t hh = to_int(token.substr(1, 2));
        const std::int64_t mm = to_int(token.substr(3, 2));
        if (mm > 59)
            return std::nullopt;
        const std::int64_t offset = hh * 3600 + mm * 60;
        return token[0] == '-' ? -offset : offset;
    }
    struct Named {
        std::string_view name;
        int hours;
    };
    static constexpr std::array<Named, 12> named{{{"ut", 0}, {"utc", 0}, {"gmt", 0}, {"z", 0},
                                                  {"est", -5}, {"edt", -4}, {"cst", -6}, {"cdt", -5},
                                                  {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}}};
    const std::string t = ascii_lower(token);
    // The whole word has to match here, unlike month and day names; "EST" gives -18000.
    for (const Named& n : named)
        if (t == n.name)
            return std::int64_t{n.hours} * 3600;
    // Military zones carry no usable meaning (their signs were published
    // reversed); like any other unknown zone they count as UTC.
    return 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // The year is taken to start in March, which puts the leap day at its end; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years too, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March. For m > 2 the -3 wraps in unsigned arithmetic and the sum still comes
    // out right: March gives 0, January 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days. For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and
    // 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool parse_time(std::string_view token, int& hh, int& mm, int& ss)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = token.find(':', start);
        parts.push_back(token.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Two parts mean the seconds were left out and count as 0.
    if (parts.size() < 2 || parts.size() > 3)
        return false;
    for (std::string_view p : parts)
        if (!all_digits(p) || p.size() > 2)
            return false;
    hh = static_cast<int>(to_int(parts[0]));
    mm = static_cast<int>(to_int(parts[1]));
    ss = parts.size() == 3 ? static_cast<int>(to_int(parts[2])) : 0;
    // Second 60 is accepted for leap seconds.
    return hh <= 23 && mm <= 59 && ss <= 60;
}

} // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text)
{
    // Tokens split at blanks and commas; the dashes of the RFC 850 form
    // separate day, month and year as blanks do.
    std::vector<std::string> tokens;
    std::string current;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',' || c == '\r' || c == '\n') {
            // Runs of separators add no empty tokens, which zone_offset relies on. The clear below
            // gives the moved-from string a known state.
            if (!current.empty())
                tokens.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    // Has to come before the dash split, which looks at the first token only: "Sunday, 06-Nov-94"
    // must have shrunk to "06-Nov-94" by then.
    if (!tokens.empty() && is_day_name(tokens[0]) && month_of(tokens[0]) < 0)
        tokens.erase(tokens.begin());
    if (!tokens.empty() && tokens[0].find('-') != std::string::npos) {
        std::vector<std::string> split;
        std::string_view first = tokens[0];
        std::size_t start = 0;
        for (;;) {
            const std::size_t dash = first.find('-', start);
            // Copies each piece, because the erase below destroys the string that first views.
            split.emplace_back(first.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
            if (dash == std::string_view::npos)
                break;
            start = dash + 1;
        }
        tokens.erase(tokens.begin());
        tokens.insert(tokens.begin(), split.begin(), split.end());
    }
    if (tokens.size() < 4)
        return std::nullopt;

    // These view strings inside tokens, so tokens must not change from here on.
    std::string_view day_t, month_t, year_t, time_t_, zone_t;
    if (month_of(tokens[0]) > 0 && all_digits(tokens[1])) {
        // asctime: month day time year [zone]
        month_t = tokens[0];
        day_t = tokens[1];
        time_t_ = tokens[2];
        year_t = tokens[3];
        if (tokens.size() > 4)
            zone_t = tokens[4];
    } else {
        day_t = tokens[0];
        month_t = tokens[1];
        year_t = tokens[2];
        time_t_ = tokens[3];
        if (tokens.size() > 4)
            zone_t = tokens[4];
    }
    // The length limits keep to_int in range and leave the year's digit count to pick the century.
    if (!all_digits(day_t) || day_t.size() > 2 || !all_digits(year_t) || year_t.size() < 2 || year_t.size() > 5)
        return std::nullopt;
    const int month = month_of(month_t);
    if (month < 0)
        return std::nullopt;
    const std::int64_t day = to_int(day_t);
    std::int64_t year = to_int(year_t);
    // Digit count decides, not value: "49" is 2049, "049" is 1949, and "0210" stays 210.
    if (year_t.size() == 2)
        year += year < 50 ? 2000 : 1900;
    else if (year_t.size() == 3)
        year += 1900;
    int hh = 0, mm = 0, ss = 0;
    if (!parse_time(time_t_, hh, mm, ss))
        return std::nullopt;
    static constexpr std::array<int, 12> month_days{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // month is 1 to 12 here, so the index stays inside the table.
    if (day < 1 || day > month_days[static_cast<std::size_t>(month - 1)])
        return std::nullopt;
    std::int64_t offset = 0;
    if (!zone_t.empty())
        offset = zone_offset(zone_t).value_or(0);
    const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is east of UTC, so it is subtracted: 03:49:37 EST minus -18000 is 08:49:37 UTC.
    // For 6 Nov 1994, 9075 * 86400 + 31777 = 784111777.
    return days * 86400 + hh * 3600 + mm * 60 + ss - offset;
}

std::string format_http_date(std::int64_t seconds)
{
    // Own name tables, since strftime would take the names from the locale. Sunday comes first
    // because tm_wday counts from it.
    static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                                months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // A negative n reports a formatting error and gives an empty string.
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

} // namespace quorv_ai_agent_vyn::common
