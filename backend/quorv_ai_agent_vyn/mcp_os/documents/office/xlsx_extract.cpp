/*
 * Turns the bytes of an OOXML spreadsheet into rows of cell texts, with each sheet's size and a
 * mark where something was left out. extract_xlsx_sheets reads the workbook and its cell styles
 * first, because SheetStream needs the styles while it streams a sheet to tell dates and durations
 * from plain numbers. Shared strings are noted by index alone and fetched afterwards in a single
 * pass by StringsStream, once the cells to be shown have named theirs. build_record then joins
 * both into trimmed, padded rows, and ExtentStream measures the sheets that were not read.
 * format_xlsx_sheets_text lays the result out as tab-separated text.
 */
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_extract.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "quorv_ai_agent_vyn/common/text/text.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/binary_detect.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/doc_seam.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/libzip_api.hpp"
#include "quorv_ai_agent_vyn/mcp_os/documents/office/xlsx_workbook.hpp"

namespace quorv_ai_agent_vyn::mcp_os {

bool is_xlsx_bytes(std::string_view data)
{
    // Looks for the workbook part and not just for a zip, since other Office documents are zip
    // archives as well.
    return zip_lists_member(data, "xl/workbook.xml");
}

bool is_xlsx_path(std::string_view path)
{
    return path_has_suffix(path, ".xlsx") || path_has_suffix(path, ".xlsm");
}

namespace {
namespace xlsx_read {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t US_PER_SECOND = 1000000;

std::string two(int v)
{
    // Pads to two digits at least: 7 gives "07", while a longer number stays whole.
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::string date_text(const XlsxDate& d)
{
    std::string y = std::to_string(d.year);
    // Pads the year to four digits to keep the ISO form: year 987 in May begins "0987-05-".
    while (y.size() < 4)
        y.insert(y.begin(), '0');
    return y + "-" + two(d.month) + "-" + two(d.day);
}

std::string micro_text(std::int64_t us)
{
    // Expects 1 to 999999; the callers leave out a zero fraction altogether. The padding goes in
    // front because the digits count millionths: 1000 gives ".001000".
    std::string s = std::to_string(us);
    while (s.size() < 6)
        s.insert(s.begin(), '0');
    return "." + s;
}

std::string time_text(const XlsxTime& t)
{
    std::string out = two(t.hour) + ":" + two(t.minute) + ":" + two(t.second);
    if (t.microsecond != 0)
        out += micro_text(t.microsecond);
    return out;
}

std::string duration_text(const XlsxDuration& d)
{
    std::string out;
    // The sign lives in days alone; seconds are expected within 0 to 86399, as
    // xlsx_serial_to_duration leaves them. A quarter day below zero is therefore days -1 and
    // seconds 64800, written "-1 day, 18:00:00". The hours are not padded.
    if (d.days != 0)
        out = std::to_string(d.days) + (d.days == 1 || d.days == -1 ? " day, " : " days, ");
    const std::int64_t h = d.seconds / 3600;
    const std::int64_t m = d.seconds / 60 % 60;
    const std::int64_t s = d.seconds % 60;
    out += std::to_string(h) + ":" + two(static_cast<int>(m)) + ":" + two(static_cast<int>(s));
    if (d.microseconds != 0)
        out += micro_text(d.microseconds);
    return out;
}

// The shortest text that reads back as `v`, in plain notation from 0.0001
// up and scientific below (1e-05, 1.5e-07).
std::string float_text(double v)
{
    if (std::isnan(v))
        return "nan";
    if (std::isinf(v))
        return v < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double. The
    // scientific form has one digit before the point, so digits and exponent come apart easily:
    // 1234.5 is "1.2345e+03", which leaves digits "12345" and exp 3.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative)
        sci.remove_prefix(1);
    const auto e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.')
            digits += c;
    int exp = 0;
    // from_chars accepts a minus sign but not a plus, so the plus of "e+03" is stepped over first.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    std::string out = negative ? "-" : "";
    if (exp < -4 || exp >= 16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1)
            out += "." + digits.substr(1);
        const int a = exp < 0 ? -exp : exp;
        out += std::string("e") + (exp < 0 ? "-" : "+") + (a < 10 ? "0" : "") + std::to_string(a);
    } else if (exp < 0) {
        // The point stands before the digits, with -exp - 1 zeros between: 0.0025 has digits "25"
        // and exp -3, hence two zeros.
        out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        // The number of digits before the point: exp 3 puts it after the fourth, so "12345"
        // becomes "1234.5". Too few digits are filled up with zeros and get ".0", so that the text
        // still reads as a float.
        const auto point = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= point)
            out += digits + std::string(point - digits.size(), '0') + ".0";
        else
            out += digits.substr(0, point) + "." + digits.substr(point);
    }
    return out;
}

// The exact integer a whole double is.
std::string whole_text(double v)
{
    // Also catches negative zero, which to_chars would write as "-0".
    if (v == 0)
        return "0";
    // Expects a finite value. The largest double takes 309 digits and a sign in fixed notation, so
    // the buffer cannot run out and r.ec needs no test.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the very end of a year; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    // An era is 400 years, after which the calendar repeats. Integer division rounds toward zero,
    // so 399 is taken off a negative year first to round down, which keeps yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // The days before a month, counted from March, without a table: April is month 1 and gives
    // (153 + 2) / 5 = 31, the length of March.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the distance from 1 March of year 0 to 1 January 1970.
    // For 30 December 1899 the result is -25569.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

XlsxDate civil_from_days(std::int64_t z)
{
    // Undoes days_from_civil step by step: back to days since 1 March of year 0, then the era, the
    // year, the month and the day.
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days gathered so far before dividing by 365, so that the last day of a
    // leap year is not counted into the next one.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February go back from the March-based year to the civil one.
    return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

XlsxTime time_of(std::int64_t us_of_day)
{
    // Expects a time within one day, from 0 up to but not including 86400000000; a full day would
    // come out as hour 24.
    const std::int64_t s = us_of_day / US_PER_SECOND;
    return {static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60), static_cast<int>(s % 60),
            static_cast<int>(us_of_day % US_PER_SECOND)};
}

// --- Number formats ------------------------------------------------------------------

// The first section of a format code with its quoted texts, escaped
// characters and bracketed parts (colours, locales, conditions) removed;
// the elapsed-time brackets [h], [mm], [ss] stay.
std::string plain_section(std::string_view code)
{
    std::string out;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        // The first section alone decides the kind; those for negative numbers, zero and text
        // follow the semicolons.
        if (c == ';')
            break;
        if (c == '"') {
            const auto close = code.find('"', i + 1);
            // An unclosed quote takes the rest of the code with it: i goes to the end and the loop
            // stops.
            i = close == std::string_view::npos ? code.size() : close;
        } else if (c == '\\' || c == '_' || c == '*') {
            // These three take the next character with them, as an escape, a space of its width or
            // a fill. Left in, the d of "\d" would make a number format look like a date.
            ++i;
        } else if (c == '[') {
            const auto close = code.find(']', i + 1);
            const std::string_view inner =
                code.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
            // Holds when the bracket repeats one of the letters h, m or s, in either case: "[hh]"
            // stays, "[Red]" and "[$-409]" go. Setting bit 0x20 lowers an ASCII letter.
            const bool elapsed = !inner.empty() && std::all_of(inner.begin(), inner.end(), [&](char k) {
                const char l = static_cast<char>(k | 0x20);
                return l == static_cast<char>(inner[0] | 0x20) && (l == 'h' || l == 'm' || l == 's');
            });
            if (elapsed)
                out += "[" + std::string(inner) + "]";
            i = close == std::string_view::npos ? code.size() : close;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace xlsx_read
} // namespace

XlsxNumberFormat xlsx_format_kind(std::string_view code)
{
    const std::string plain = xlsx_read::plain_section(code);
    bool date = false;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const char l = static_cast<char>(plain[i] | 0x20);
        // The brackets that plain_section leaves are those of elapsed time, so one of them settles
        // the kind even after date letters. "[h]:mm" is a Duration, "yyyy-mm-dd" a Date and
        // "0.00E+00" Plain.
        if (plain[i] == '[' && i + 1 < plain.size())
            return XlsxNumberFormat::Duration;
        if (l == 'd' || l == 'm' || l == 'h' || l == 'y' || l == 's')
            date = true;
    }
    // "General" holds letters of none of those kinds.
    return date ? XlsxNumberFormat::Date : XlsxNumberFormat::Plain;
}

XlsxNumberFormat xlsx_builtin_format_kind(std::int64_t id)
{
    // Must come before the ranges, since 45 to 47 takes in 46 as well.
    if (id == 46)
        return XlsxNumberFormat::Duration;
    if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58))
        return XlsxNumberFormat::Date;
    return XlsxNumberFormat::Plain;
}

XlsxCellValue xlsx_serial_to_datetime(double serial, bool date1904)
{
    using namespace xlsx_read;
    // The last day of 9999 is serial 2958465, so the bound turns no usable date away. It also
    // keeps the microseconds below, about 2.6e17 at most, well inside 64 bits. What fails comes
    // back as the plain number.
    if (!std::isfinite(serial) || std::fabs(serial) > 3.0e6)
        return serial;
    // Rounds down, not toward zero, so that the fraction is a time of day for negative serials
    // too: -1.25 is day -2 and 0.75 of a day.
    double day = std::floor(serial);
    // Milliseconds of the day, rounded half to even as the stored serials
    // carry no more.
    const auto ms = static_cast<std::int64_t>(std::nearbyint((serial - day) * SECONDS_PER_DAY * 1000));
    const std::int64_t us = ms * 1000;
    // A serial below one is a bare time: 0.5 gives 12:00:00. When rounding has filled up the whole
    // day, as for 0.9999999999, the value goes on to the date path, where the extra day is carried
    // over.
    if (serial >= 0 && serial < 1 && us < SECONDS_PER_DAY * US_PER_SECOND)
        return time_of(us);
    // The 1900 system counts a 29 February 1900 that never was: serials
    // before it stand one day later from the epoch than those after.
    if (!date1904 && serial > 0 && serial < 60)
        day += 1;
    // The epoch lies two days before 1 January 1900, which makes serials from March 1900 on come
    // out right as they are: 61 is 1 March 1900. Serial 1 becomes day 2 through the step above and
    // so 1 January 1900.
    const std::int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
    const std::int64_t total_us = static_cast<std::int64_t>(day) * SECONDS_PER_DAY * US_PER_SECOND + us;
    std::int64_t days = total_us / (SECONDS_PER_DAY * US_PER_SECOND);
    std::int64_t rest = total_us % (SECONDS_PER_DAY * US_PER_SECOND);
    // Division rounds toward zero and leaves a negative rest before the epoch; a day is borrowed,
    // since time_of needs a time of day that is not negative.
    if (rest < 0) {
        rest += SECONDS_PER_DAY * US_PER_SECOND;
        --days;
    }
    const XlsxDate date = civil_from_days(epoch + days);
    // A date outside the years 1 to 9999 stays a number, and the cell shows its serial.
    if (date.year < 1 || date.year > 9999)
        return serial;
    return XlsxDateTime{date, time_of(rest)};
}

XlsxCellValue xlsx_serial_to_duration(double serial)
{
    using namespace xlsx_read;
    // 1.0e8 days are 8.64e18 microseconds, just within a signed 64-bit integer. A larger bound
    // would overflow the conversion below.
    if (!std::isfinite(serial) || std::fabs(serial) > 1.0e8)
        return serial;
    auto total = static_cast<std::int64_t>(std::nearbyint(serial * SECONDS_PER_DAY * US_PER_SECOND));
    std::int64_t secs = total / US_PER_SECOND;
    std::int64_t us = total % US_PER_SECOND;
    // Borrows a second, so that the fraction is never negative and the rounding to milliseconds
    // works alike on both sides of zero.
    if (us < 0) {
        us += US_PER_SECOND;
        --secs;
    }
    if (us != 0) {
        // Stored serials carry milliseconds at best; rounded half to even.
        std::int64_t ms = us / 1000;
        const std::int64_t below = us % 1000;
        // An exact half goes to the even millisecond: 1500 microseconds become 2 ms, and so do
        // 2500.
        if (below > 500 || (below == 500 && ms % 2 == 1))
            ++ms;
        // ms may have reached 1000 here. Building the total anew from seconds and fraction carries
        // that over into the next second.
        us = ms * 1000;
        total = secs * US_PER_SECOND + us;
    }
    XlsxDuration d;
    d.days = total / (SECONDS_PER_DAY * US_PER_SECOND);
    std::int64_t rest = total % (SECONDS_PER_DAY * US_PER_SECOND);
    // The sign moves into days alone, as duration_text expects: a serial of -0.25 becomes days -1
    // and seconds 64800. A serial of 1.5 needs no borrowing and gives days 1 and seconds 43200.
    if (rest < 0) {
        rest += SECONDS_PER_DAY * US_PER_SECOND;
        --d.days;
    }
    d.seconds = rest / US_PER_SECOND;
    d.microseconds = rest % US_PER_SECOND;
    return d;
}

std::string _cell_to_str(const XlsxCellValue& value)
{
    using namespace xlsx_read;
    struct Visit {
        std::string operator()(std::monostate) const { return {}; }
        std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
        // Integers are kept as digit text, so a long number such as a card or order number loses
        // no digits on a trip through a double.
        std::string operator()(const XlsxInteger& i) const { return i.digits; }
        std::string operator()(double d) const
        {
            // An infinity equals its own floor, hence the finite test, which sends it to
            // float_text. A whole double shows without a point: 2.0 gives "2", 2.5 stays "2.5".
            if (std::isfinite(d) && d == std::floor(d))
                return whole_text(d);
            return float_text(d);
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const XlsxDate& d) const { return date_text(d); }
        std::string operator()(const XlsxTime& t) const { return time_text(t); }
        std::string operator()(const XlsxDateTime& dt) const { return date_text(dt.date) + " " + time_text(dt.time); }
        std::string operator()(const XlsxDuration& d) const { return duration_text(d); }
    };
    return std::visit(Visit{}, value);
}

std::string _formula_display(const XlsxCellValue& form_val, const XlsxCellValue& data_val)
{
    // A stored result wins over the formula. An empty string is a result too, so such a cell shows
    // empty and not its formula.
    if (!std::holds_alternative<std::monostate>(data_val))
        return _cell_to_str(data_val);
    if (std::holds_alternative<std::monostate>(form_val))
        return {};
    if (const auto* s = std::get_if<std::string>(&form_val); s != nullptr && s->starts_with('='))
        return *s;
    // A formula value that came without its "=" gets one; an empty text stays empty.
    std::string s = _cell_to_str(form_val);
    if (s.empty() || s.starts_with('='))
        return s;
    return "=" + s;
}

// --- Formula translation ---------------------------------------------------------------

std::string xlsx_translate_formula(std::string_view f, std::int64_t drow, std::int64_t dcol)
{
    // Walks the formula once from left to right, moves the relative parts of references and copies
    // the rest. With drow 1 and dcol 2, "A1+$B2*SUM(C:C)" becomes "C2+$B3*SUM(E:E)". The text is
    // given without its leading "=".
    const auto is_alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_word = [&](char c) {
        // Bytes from 0x80 up belong to letters in UTF-8, so the tail of a name with such letters
        // is not taken for a reference.
        return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    };
    // One part of a reference: "$"? letters, or "$"? digits.
    struct Piece {
        bool absolute = false;
        std::int64_t value = 0;
        // The index just past the piece, where the next one starts.
        std::size_t end = 0;
    };
    const auto letters_at = [&](std::size_t i) -> std::optional<Piece> {
        Piece p;
        if (i < f.size() && f[i] == '$') {
            p.absolute = true;
            ++i;
        }
        const std::size_t start = i;
        // Stops after four letters, one more than the column XFD has, so a long name is not
        // scanned in full here.
        while (i < f.size() && is_alpha(f[i]) && i - start < 4)
            ++i;
        const std::int64_t col = xlsx::column_number(f.substr(start, i - start));
        // A column number of 0 means that the letters name no column; real ones count from 1.
        if (col == 0)
            return std::nullopt;
        p.value = col;
        p.end = i;
        return p;
    };
    const auto digits_at = [&](std::size_t i) -> std::optional<Piece> {
        Piece p;
        if (i < f.size() && f[i] == '$') {
            p.absolute = true;
            ++i;
        }
        const std::size_t start = i;
        std::int64_t row = 0;
        while (i < f.size() && is_digit(f[i])) {
            // Held at one past the last row: a long run of digits cannot overflow and still fails
            // the range test below.
            row = std::min<std::int64_t>(row * 10 + (f[i] - '0'), xlsx::MAX_ROW + 1);
            ++i;
        }
        if (i == start || row < 1 || row > xlsx::MAX_ROW)
            return std::nullopt;
        p.value = row;
        p.end = i;
        return p;
    };
    // A part marked "$" stays put. A relative one that would leave the sheet has no value, and the
    // caller writes "#REF!": A1 moved one row up is such a case.
    const auto shifted = [](const Piece& p, std::int64_t by, std::int64_t max) -> std::optional<std::int64_t> {
        if (p.absolute)
            return p.value;
        const std::int64_t v = p.value + by;
        if (v < 1 || v > max)
            return std::nullopt;
        return v;
    };
    const auto col_text = [](const Piece& p, std::int64_t v) { return (p.absolute ? "$" : "") + xlsx::column_letters(v); };
    const auto row_text = [](const Piece& p, std::int64_t v) { return (p.absolute ? "$" : "") + std::to_string(v); };
    // Tells a reference from a name that merely looks like one: LOG10( is a function and Q1! a
    // sheet, though both begin as letters and digits.
    const auto ends_token = [&](std::size_t i) { return i >= f.size() || !(is_word(f[i]) || f[i] == '(' || f[i] == '!'); };

    std::string out;
    std::size_t i = 0;
    while (i < f.size()) {
        const char c = f[i];
        if (c == '"' || c == '\'' || c == '[') {
            // Texts, quoted sheet names and structured references as they stand.
            const char close = c == '[' ? ']' : c;
            std::size_t j = i + 1;
            // depth matters for square brackets alone, which nest as in Table[[#All],[Sum]]; a
            // quoted text ends at its first single closing mark.
            for (int depth = 1; j < f.size(); ++j) {
                if (c == '[' && f[j] == '[') {
                    ++depth;
                } else if (f[j] == close) {
                    // A doubled mark inside a quoted text stands for the mark itself, so both are
                    // stepped over and the text goes on.
                    if (c != '[' && j + 1 < f.size() && f[j + 1] == close) {
                        ++j;
                        continue;
                    }
                    if (c != '[' || --depth == 0)
                        break;
                }
            }
            // Takes in the closing mark, or stops at the end of the formula when there is none.
            j = std::min(j + 1, f.size());
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        // A reference can begin only where no word is under way; otherwise the B2 in "my_B2" would
        // be moved.
        const bool starts = (i == 0 || !is_word(f[i - 1])) && (c == '$' || is_alpha(c) || is_digit(c));
        if (starts) {
            if (const auto col = letters_at(i)) {
                // Both parts must be there and the token must end after them. If not, nothing has
                // been written yet and the other forms are tried from the same i.
                if (const auto row = digits_at(col->end); row && ends_token(row->end)) {
                    const auto nc = shifted(*col, dcol, xlsx::MAX_COL);
                    const auto nr = shifted(*row, drow, xlsx::MAX_ROW);
                    // One part off the sheet spoils the whole reference, so a half-moved one is
                    // never written.
                    out += nc && nr ? col_text(*col, *nc) + row_text(*row, *nr) : "#REF!";
                    i = row->end;
                    continue;
                }
                // A column range: A:C.
                if (col->end < f.size() && f[col->end] == ':') {
                    if (const auto col2 = letters_at(col->end + 1); col2 && ends_token(col2->end) &&
                                                                      !(col2->end < f.size() && is_digit(f[col2->end]))) {
                        const auto a = shifted(*col, dcol, xlsx::MAX_COL);
                        const auto b = shifted(*col2, dcol, xlsx::MAX_COL);
                        out += a && b ? col_text(*col, *a) + ":" + col_text(*col2, *b) : "#REF!";
                        i = col2->end;
                        continue;
                    }
                }
            } else if (const auto row = digits_at(i); row && row->end < f.size() && f[row->end] == ':') {
                // A row range: 2:5.
                if (const auto row2 = digits_at(row->end + 1); row2 && ends_token(row2->end)) {
                    const auto a = shifted(*row, drow, xlsx::MAX_ROW);
                    const auto b = shifted(*row2, drow, xlsx::MAX_ROW);
                    out += a && b ? row_text(*row, *a) + ":" + row_text(*row2, *b) : "#REF!";
                    i = row2->end;
                    continue;
                }
            }
            // A name, a function or a number: copied whole, so that its
            // tail is never read as a reference.
            std::size_t j = i;
            // "$" is no word character, so the loop below would stop on it at once.
            if (f[j] == '$')
                ++j;
            while (j < f.size() && is_word(f[j]))
                ++j;
            // The whole word goes at once: in "1.5E3" the E3 would otherwise be read as a cell. At
            // least one character is taken, so the outer loop moves on.
            out.append(f.substr(i, std::max<std::size_t>(j - i, 1)));
            i += std::max<std::size_t>(j - i, 1);
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

namespace {
namespace xlsx_read {

// --- Styles ------------------------------------------------------------------------

// What each cell style (an index into cellXfs) makes of a number.
std::vector<XlsxNumberFormat> read_styles(OoxmlPackage& package, const std::string& part)
{
    std::vector<XlsxNumberFormat> kinds;
    // A workbook without a styles part gives an empty list, and cached_value then treats its
    // numbers as Plain.
    if (part.empty())
        return kinds;
    pugi::xml_document doc;
    package.read_xml(part, doc);
    const pugi::xml_node root = doc.document_element();
    std::unordered_map<std::int64_t, XlsxNumberFormat> custom;
    const auto children = [](pugi::xml_node n, std::string_view local) {
        std::vector<pugi::xml_node> out;
        // Compares local names, so a file that writes its elements with a namespace prefix is read
        // alike.
        for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && XmlNames::local_of(c) == local)
                out.push_back(c);
        return out;
    };
    // The custom formats are gathered first, because the cell styles below refer to them by id.
    // One without an id lands under -1.
    for (const pugi::xml_node fmts : children(root, "numFmts"))
        for (const pugi::xml_node fmt : children(fmts, "numFmt"))
            custom[fmt.attribute("numFmtId").as_llong(-1)] = xlsx_format_kind(fmt.attribute("formatCode").value());
    for (const pugi::xml_node xfs : children(root, "cellXfs")) {
        for (const pugi::xml_node xf : children(xfs, "xf")) {
            const std::int64_t id = xf.attribute("numFmtId").as_llong(0);
            const auto it = custom.find(id);
            // A format the file defines itself wins over the built-in meaning of the same id. One
            // entry is pushed per xf, since a cell's "s" attribute is a position in this list.
            kinds.push_back(it != custom.end() ? it->second : xlsx_builtin_format_kind(id));
        }
        // Stops after the first cellXfs; entries from a second one would be appended at positions
        // that cells do not mean.
        break;
    }
    return kinds;
}

// The escapes "_xHHHH_" by which producers store characters XML cannot
// carry, decoded.
void unescape_x(std::string& s)
{
    if (s.find("_x") == std::string::npos)
        return;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The escape is seven characters long and needs its closing underscore: "_x0041_" becomes
        // "A", while "_x41_" stays as it is.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned v = 0;
            const auto r = std::from_chars(s.data() + i + 2, s.data() + i + 6, v, 16);
            // The four characters must be hex digits to the last; otherwise the underscore is
            // copied and the scan goes on behind it.
            if (r.ec == std::errc{} && r.ptr == s.data() + i + 6) {
                // Writes the code point as UTF-8 in one, two or three bytes; four hex digits never
                // need a fourth.
                if (v < 0x80) {
                    out += static_cast<char>(v);
                } else if (v < 0x800) {
                    out += static_cast<char>(0xc0 | (v >> 6));
                    out += static_cast<char>(0x80 | (v & 0x3f));
                } else if (v < 0xd800 || v > 0xdfff) {
                    out += static_cast<char>(0xe0 | (v >> 12));
                    out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
                    out += static_cast<char>(0x80 | (v & 0x3f));
                } else {
                    // Half of a surrogate pair has no UTF-8 form of its own, so its escape stays
                    // as text.
                    out.append(s, i, 7);
                }
                // Skips six of the seven characters; the loop's own step takes the last.
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    s = std::move(out);
}

// --- Sheets ------------------------------------------------------------------------

// One cell in both views: a formula cell reads as "=" + its formula in the
// formula view and as its stored result (possibly none) in the other; any
// other cell reads as its value in both.
struct Cell {
    // Counted from 1, so column A is 1.
    std::int64_t col = 0;
    bool is_formula = false;
    std::string formula;                 ///< without its "="
    XlsxCellValue cached;                ///< the stored value or result
    std::optional<std::uint64_t> shared; ///< the stored value is this shared string, resolved later
};

// A row does not hold its number: its place in SheetRead::rows gives it, with index 0 for the
// window's first row.
struct Row {
    std::vector<Cell> cells;   ///< those within the column cap
    std::int64_t width = 0;    ///< the last column holding a value in either view
};

// What a pass over one sheet leaves for build_record. The dimension is the file's own claim about
// its size, the other fields come from the rows met, and the two may disagree. For a chart sheet
// the defaults stand.
struct SheetRead {
    std::optional<std::int64_t> dimension_last_row;
    std::int64_t dimension_last_col = 0;
    std::vector<Row> rows; ///< rows read, from the window's first row
    std::int64_t stopped_at = 0; ///< the row past the cap the reader stopped at (0: read to the end)
    std::int64_t above_rows = 0;  ///< the last row above the window holding a value
    std::int64_t above_width = 0; ///< the last column holding a value in those rows
};

XlsxCellValue number_of(std::string_view v)
{
    // Digits alone, with or without a sign, stay an exact integer; other numbers become a double,
    // and a text that is no number comes back unchanged. "007" gives 7, "1.50" gives 1.5 and "abc"
    // stays "abc".
    std::size_t i = 0;
    if (i < v.size() && (v[i] == '-' || v[i] == '+'))
        ++i;
    const bool integer =
        i < v.size() && std::all_of(v.begin() + static_cast<std::ptrdiff_t>(i), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (integer) {
        std::size_t first = i;
        // Leaves the last digit in place, so "000" becomes "0" and not an empty text.
        while (first + 1 < v.size() && v[first] == '0')
            ++first;
        const std::string digits(v.substr(first));
        // A plus sign is dropped, and so is the minus of "-0".
        return XlsxInteger{(v[0] == '-' && digits != "0" ? "-" : "") + digits};
    }
    double d = 0;
    const char* begin = v.data() + (!v.empty() && v[0] == '+' ? 1 : 0);
    const auto r = std::from_chars(begin, v.data() + v.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
        // Past the double's range: as the reader of a number text would, an
        // infinity or a zero of that sign.
        const bool tiny = v.find_first_of("eE") != std::string_view::npos &&
                          v.substr(v.find_first_of("eE") + 1).starts_with('-');
        const bool negative = !v.empty() && v[0] == '-';
        return tiny ? (negative ? -0.0 : 0.0)
                    : (negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    // Characters left over after the number make the whole a text, as in "1.5x".
    if (r.ec != std::errc{} || r.ptr != v.data() + v.size())
        return std::string(v);
    return d;
}

double as_double(const XlsxCellValue& v)
{
    if (const auto* d = std::get_if<double>(&v))
        return *d;
    if (const auto* i = std::get_if<XlsxInteger>(&v)) {
        double d = 0;
        std::from_chars(i->digits.data(), i->digits.data() + i->digits.size(), d);
        return d;
    }
    // Reached for values that are no number. Both serial functions hand a NaN back unchanged.
    return std::nan("");
}

// An ISO 8601 date cell ("2024-03-05T14:30:00").
XlsxCellValue iso_of(std::string_view v)
{
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    const auto num = [&](std::size_t at, std::size_t len, int& out) {
        // Checks the length before touching the characters, and the number must fill its field to
        // the end.
        return at + len <= v.size() &&
               std::from_chars(v.data() + at, v.data() + at + len, out).ptr == v.data() + at + len;
    };
    if (!(num(0, 4, y) && v.size() >= 10 && v[4] == '-' && num(5, 2, mo) && v[7] == '-' && num(8, 2, d)) || mo < 1 ||
        mo > 12 || d < 1 || d > 31 || y < 1)
        return std::string(v);
    // What follows the seconds, such as a fraction or a zone, is passed over:
    // "2024-03-05T14:30:00Z" gives 14:30:00.
    if (v.size() >= 19 && v[10] == 'T' && num(11, 2, h) && num(14, 2, mi) && num(17, 2, s) && h < 24 && mi < 60 && s < 60)
        return XlsxDateTime{{y, mo, d}, {h, mi, s, 0}};
    if (v.size() == 10)
        return XlsxDate{y, mo, d};
    // Other forms, for instance a time without a date, are shown as they stand.
    return std::string(v);
}

// Gathers one sheet's cells from the XML events. on_start resets and opens a buffer, on_text fills
// the open one, and end_cell turns the buffers into a Cell when "c" closes. take moves the result
// out, so it belongs after the run and is called once.
class SheetStream final : public xlsx::XmlStream {
public:
    // A first_row below 1 counts as 1. The cap lies one row past the window: with first_row 1 and
    // max_rows 100, row 101 is still read, and its presence is what tells build_record that more
    // follows. styles is held by reference and must outlive the stream.
    SheetStream(const std::vector<XlsxNumberFormat>& styles, bool date1904, std::int64_t max_rows, std::int64_t max_cols,
                std::int64_t first_row = 1)
        : styles_(styles), date1904_(date1904), first_row_(std::max<std::int64_t>(first_row, 1)),
          row_cap_(first_row_ + max_rows), max_cols_(max_cols)
    {
    }

    SheetRead take() { return std::move(read_); }

protected:
    void on_start(std::string_view ns, std::string_view local, const char** attrs) override
    {
        if (!xlsx::is_sml(ns))
            return;
        if (local == "c") {
            start_cell(attrs);
        } else if (in_cell_) {
            if (local == "v") {
                in_v_ = true;
                // Kept apart from the text, because an empty "v" is still there: a cell of type
                // "str" then holds an empty string and not nothing.
                has_v_ = true;
                v_.clear();
            } else if (local == "f") {
                in_f_ = true;
                has_f_ = true;
                f_.clear();
                f_type_ = attr(attrs, "t");
                f_si_ = attr(attrs, "si");
            } else if (local == "is") {
                in_is_ = true;
                has_is_ = true;
            } else if (local == "rPh") {
                // Phonetic runs give the reading of a text, not the text, so their "t" elements
                // must not reach is_. A counter serves, as on_end steps it back.
                ++in_phonetic_;
            } else if (local == "t" && in_is_ && in_phonetic_ == 0) {
                in_t_ = true;
            }
        } else if (local == "row") {
            start_row(attrs);
        } else if (local == "dimension") {
            const std::string_view ref = attr(attrs, "ref");
            const auto colon = ref.find(':');
            // Takes the far corner of the area: "A1:F20" gives row 20 and column 6. A dimension of
            // a single cell has no colon and is its own corner.
            const auto [row, col] = xlsx::split_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1));
            if (row > 0) {
                read_.dimension_last_row = row;
                read_.dimension_last_col = col;
            }
        }
    }

    void on_end(std::string_view ns, std::string_view local) override
    {
        if (!xlsx::is_sml(ns))
            return;
        if (local == "c" && in_cell_) {
            end_cell();
        } else if (local == "v") {
            in_v_ = false;
        } else if (local == "f") {
            in_f_ = false;
        } else if (local == "is") {
            in_is_ = false;
        } else if (local == "rPh") {
            in_phonetic_ = std::max(0, in_phonetic_ - 1);
        } else if (local == "t") {
            in_t_ = false;
        }
    }

    void on_text(std::string_view text) override
    {
        // Appends, so that a text handed over in several pieces is joined.
        if (in_v_)
            v_ += text;
        else if (in_f_)
            f_ += text;
        else if (in_t_)
            is_ += text;
    }

private:
    void start_row(const char** attrs)
    {
        const std::string_view r = attr(attrs, "r");
        // A row without a number follows the one before it.
        std::int64_t number = row_ + 1;
        if (!r.empty()) {
            number = 0;
            for (const char c : r) {
                if (c < '0' || c > '9') {
                    fail("invalid row number '" + std::string(r) + "'");
                    return;
                }
                // Saturates: a row number of forty digits is past every cap.
                number = std::min<std::int64_t>(number * 10 + (c - '0'), xlsx::MAX_ROW + 1);
            }
        }
        if (number > row_cap_) {
            // Tells build_record that the sheet goes on at least to this row. A number past
            // MAX_ROW is no real row and leaves stopped_at at 0.
            if (number <= xlsx::MAX_ROW)
                read_.stopped_at = number;
            stop(); // the reader leaves the sheet after row max_rows + 1
            return;
        }
        if (number < 1 || number > xlsx::MAX_ROW) {
            fail("invalid row number '" + std::string(r) + "'");
            return;
        }
        row_ = number;
        col_ = 0;
        // Grows the list up to this row, so rows the file leaves out become empty ones: after row
        // 1, row 4 makes the size 4. It never shrinks, and a row that comes out of order finds its
        // place.
        if (row_ >= first_row_ && static_cast<std::int64_t>(read_.rows.size()) < row_ - first_row_ + 1)
            read_.rows.resize(static_cast<std::size_t>(row_ - first_row_ + 1));
    }

    void start_cell(const char** attrs)
    {
        in_cell_ = true;
        // Clears what the cell before left behind; without it, a cell without "v" or "f" would
        // take over its neighbour's.
        has_v_ = has_f_ = has_is_ = false;
        v_.clear();
        f_.clear();
        is_.clear();
        f_type_ = {};
        f_si_ = {};
        in_phonetic_ = 0;
        type_ = attr(attrs, "t");
        const std::string_view ref = attr(attrs, "r");
        if (row_ == 0) {
            // A cell outside any row element: the row's place is the first.
            row_ = 1;
            if (read_.rows.empty() && first_row_ == 1)
                read_.rows.resize(1);
        }
        if (ref.empty()) {
            // A cell without a reference stands right after the one before it; start_row has set
            // col_ to 0 for the first.
            ++col_;
        } else {
            // The letters alone are used: the column comes from the cell's reference, the row from
            // the enclosing row element.
            std::size_t n = 0;
            while (n < ref.size() && ((ref[n] >= 'A' && ref[n] <= 'Z') || (ref[n] >= 'a' && ref[n] <= 'z')))
                ++n;
            const std::int64_t col = xlsx::column_number(ref.substr(0, n));
            if (col == 0) {
                fail("invalid cell reference '" + std::string(ref) + "'");
                return;
            }
            col_ = col;
        }
        if (col_ > xlsx::MAX_COL) {
            fail("a cell lies past column XFD");
            return;
        }
        // from_chars leaves its target alone when there is no number, so the default style must be
        // set first.
        style_ = 0;
        const std::string_view s = attr(attrs, "s");
        std::from_chars(s.data(), s.data() + s.size(), style_);
    }

    XlsxCellValue cached_value(std::optional<std::uint64_t>& shared)
    {
        // Yields the stored value, or, for a shared string, nothing plus the index in shared,
        // which build_record resolves. Inline text is tried first, since it lies in is_ and not in
        // v_.
        if (type_ == "inlineStr" || (has_is_ && !has_v_)) {
            if (!has_is_)
                return has_v_ ? XlsxCellValue{v_} : XlsxCellValue{};
            unescape_x(is_);
            return is_;
        }
        if (!has_v_)
            return std::monostate{};
        if (type_ == "s") {
            std::uint64_t index = 0;
            const auto r = std::from_chars(v_.data(), v_.data() + v_.size(), index);
            if (r.ec != std::errc{} || r.ptr != v_.data() + v_.size()) {
                fail("invalid shared string index '" + v_ + "'");
                return std::monostate{};
            }
            shared = index;
            return std::monostate{};
        }
        // A formula's text result, or an error such as "#N/A", which is shown as its text.
        if (type_ == "str" || type_ == "e") {
            unescape_x(v_);
            return v_;
        }
        if (type_ == "b")
            return v_ != "0" && v_ != "false";
        if (type_ == "d")
            return iso_of(v_);
        if (v_.empty())
            return std::monostate{};
        XlsxCellValue number = number_of(v_);
        if (std::holds_alternative<std::string>(number))
            return number;
        // Only now does the style matter: it can turn a number into a date or duration, but no
        // text or boolean. A style number past the table counts as Plain.
        const XlsxNumberFormat kind =
            style_ < styles_.size() ? styles_[static_cast<std::size_t>(style_)] : XlsxNumberFormat::Plain;
        if (kind == XlsxNumberFormat::Date)
            return xlsx_serial_to_datetime(as_double(number), date1904_);
        if (kind == XlsxNumberFormat::Duration)
            return xlsx_serial_to_duration(as_double(number));
        return number;
    }

    // The formula the cell holds, "" when none: a shared formula's follower
    // reads its leader's formula moved to its own place.
    std::string formula_text()
    {
        if (!has_f_ || f_type_ == "dataTable")
            return {};
        if (f_type_ == "shared" && !f_si_.empty()) {
            const std::string si(f_si_);
            // The cell that carries the text leads the group. It is stored with its place, since
            // the followers' shift is measured from there.
            if (!f_.empty()) {
                shared_formulas_[si] = {row_, col_, f_};
                return f_;
            }
            const auto it = shared_formulas_.find(si);
            // A follower whose leader has not been met has no formula text and shows its stored
            // value, if it has one.
            if (it == shared_formulas_.end())
                return {};
            // With "A2*2" stored for B2, a follower in B5 lies three rows down and reads "A5*2".
            return xlsx_translate_formula(it->second.text, row_ - it->second.row, col_ - it->second.col);
        }
        return f_;
    }

    void end_cell()
    {
        in_cell_ = in_v_ = in_f_ = in_is_ = in_t_ = false;
        std::optional<std::uint64_t> shared;
        XlsxCellValue cached = cached_value(shared);
        const std::string formula = formula_text();
        // A shared string counts as a value although cached is still empty at this point.
        const bool has_cached = shared.has_value() || !std::holds_alternative<std::monostate>(cached);
        if (formula.empty() && !has_cached)
            return; // a cell of style alone holds no value
        // A row above the window is passed over; its shared formulas were
        // kept above, for the cells below that follow them.
        if (row_ < first_row_) {
            read_.above_rows = std::max(read_.above_rows, row_);
            read_.above_width = std::max(read_.above_width, col_);
            return;
        }
        // start_row, or start_cell for a cell outside a row element, has already grown the list to
        // hold this row, so the index is in range.
        Row& row = read_.rows[static_cast<std::size_t>(row_ - first_row_)];
        // Set before the column cap is applied, so that build_record learns of values further
        // right and marks the sheet truncated.
        row.width = std::max(row.width, col_);
        if (col_ > max_cols_)
            return;
        Cell cell;
        cell.col = col_;
        cell.is_formula = !formula.empty();
        cell.formula = formula;
        cell.cached = std::move(cached);
        cell.shared = shared;
        // A second cell of the same place replaces the first.
        for (Cell& c : row.cells)
            if (c.col == col_) {
                c = std::move(cell);
                return;
            }
        row.cells.push_back(std::move(cell));
    }

    // The leader of a shared formula: its place and its text, kept under the group's "si" value.
    struct SharedFormula {
        std::int64_t row = 0;
        std::int64_t col = 0;
        std::string text;
    };

    const std::vector<XlsxNumberFormat>& styles_;
    bool date1904_;
    // Must stay declared before row_cap_, whose initial value is computed from it.
    std::int64_t first_row_;
    std::int64_t row_cap_;
    std::int64_t max_cols_;
    SheetRead read_;
    std::int64_t row_ = 0;
    std::int64_t col_ = 0;
    bool in_cell_ = false, in_v_ = false, in_f_ = false, in_is_ = false, in_t_ = false;
    bool has_v_ = false, has_f_ = false, has_is_ = false;
    int in_phonetic_ = 0;
    std::string v_, f_, is_;
    std::string type_;
    std::string f_type_, f_si_;
    std::uint64_t style_ = 0;
    std::unordered_map<std::string, SharedFormula> shared_formulas_;
};

// The size of a sheet that is not read: its dimension, or, for a sheet
// without one, its last row and widest cell, passing over every value.
class ExtentStream final : public xlsx::XmlStream {
public:
    [[nodiscard]] std::int64_t rows() const { return rows_; }
    [[nodiscard]] std::int64_t cols() const { return cols_; }

protected:
    void on_start(std::string_view ns, std::string_view local, const char** attrs) override
    {
        if (!xlsx::is_sml(ns))
            return;
        if (local == "dimension") {
            const std::string_view ref = attr(attrs, "ref");
            const auto colon = ref.find(':');
            const auto [row, col] = xlsx::split_ref(colon == std::string_view::npos ? ref : ref.substr(colon + 1));
            if (row > 0) {
                rows_ = row;
                cols_ = col;
                // A usable dimension ends the pass at once, which spares reading the rows that
                // follow. Without one, the stream runs on and counts rows and cells.
                stop();
            }
        } else if (local == "row") {
            const std::string_view r = attr(attrs, "r");
            std::int64_t number = row_ + 1;
            if (!r.empty()) {
                // Gentler than SheetStream: other characters are skipped and not refused, since
                // this sheet is only measured.
                number = 0;
                for (const char c : r)
                    number = c >= '0' && c <= '9' ? std::min<std::int64_t>(number * 10 + (c - '0'), xlsx::MAX_ROW) : number;
            }
            row_ = number;
            col_ = 0;
            rows_ = std::max(rows_, row_);
        } else if (local == "c") {
            const std::string_view ref = attr(attrs, "r");
            std::size_t n = 0;
            while (n < ref.size() && ((ref[n] >= 'A' && ref[n] <= 'Z') || (ref[n] >= 'a' && ref[n] <= 'z')))
                ++n;
            const std::int64_t col = n > 0 ? xlsx::column_number(ref.substr(0, n)) : 0;
            // A cell without a usable reference is taken to stand after the one before.
            col_ = col > 0 ? col : col_ + 1;
            cols_ = std::max(cols_, col_);
        }
    }
    void on_end(std::string_view, std::string_view) override {}
    void on_text(std::string_view) override {}

private:
    std::int64_t row_ = 0;
    std::int64_t col_ = 0;
    std::int64_t rows_ = 0;
    std::int64_t cols_ = 0;
};

// The sheet `wanted` names: the one of that name, else of that case-folded
// name, else of that 1-based number.
std::optional<std::size_t> find_sheet(const std::vector<xlsx::SheetEntry>& sheets, std::string_view wanted)
{
    // An exact name goes before all else, so a sheet called "2" is found by that name even if it
    // is not the second one.
    for (std::size_t i = 0; i < sheets.size(); ++i)
        if (sheets[i].name == wanted)
            return i;
    const std::string folded = common::lower(wanted);
    for (std::size_t i = 0; i < sheets.size(); ++i)
        if (common::lower(sheets[i].name) == folded)
            return i;
    std::size_t number = 0;
    const auto r = std::from_chars(wanted.data(), wanted.data() + wanted.size(), number);
    // The whole text must be a number within 1 to the count of sheets: "2nd" finds nothing.
    if (r.ec == std::errc{} && r.ptr == wanted.data() + wanted.size() && number >= 1 && number <= sheets.size())
        return number - 1;
    return std::nullopt;
}

// The shared strings at `wanted` (sorted, distinct), read in one pass that
// stops past the largest: rich text runs joined, phonetic runs left out.
class StringsStream final : public xlsx::XmlStream {
public:
    explicit StringsStream(const std::vector<std::uint64_t>& wanted) : wanted_(wanted) {}

    std::unordered_map<std::uint64_t, std::string> take() { return std::move(found_); }
    [[nodiscard]] std::uint64_t count() const { return index_; }

protected:
    void on_start(std::string_view ns, std::string_view local, const char**) override
    {
        if (!xlsx::is_sml(ns))
            return;
        if (local == "si") {
            in_si_ = true;
            // next_ moves through wanted in step with the table, so one comparison per string is
            // enough. This relies on wanted being sorted and free of duplicates: a repeated index
            // would never match again and would hold up those after it.
            keep_ = next_ < wanted_.size() && wanted_[next_] == index_;
            text_.clear();
        } else if (local == "rPh") {
            ++phonetic_;
        } else if (local == "t" && in_si_ && phonetic_ == 0) {
            in_t_ = true;
        }
    }

    void on_end(std::string_view ns, std::string_view local) override
    {
        if (!xlsx::is_sml(ns))
            return;
        if (local == "si" && in_si_) {
            in_si_ = false;
            if (keep_) {
                unescape_x(text_);
                found_.emplace(index_, std::move(text_));
                ++next_;
            }
            // Strings that are not wanted count too, since the index is the place in the table.
            // With 2 and 5 wanted, the pass ends after the sixth string.
            ++index_;
            if (next_ >= wanted_.size())
                stop();
        } else if (local == "rPh") {
            phonetic_ = std::max(0, phonetic_ - 1);
        } else if (local == "t") {
            in_t_ = false;
        }
    }

    void on_text(std::string_view text) override
    {
        if (in_t_ && keep_)
            text_ += text;
    }

private:
    // A reference: the list must outlive the stream and stay unchanged during the run.
    const std::vector<std::uint64_t>& wanted_;
    std::unordered_map<std::uint64_t, std::string> found_;
    std::size_t next_ = 0;
    std::uint64_t index_ = 0;
    bool in_si_ = false, in_t_ = false, keep_ = false;
    int phonetic_ = 0;
    std::string text_;
};

// Steps 11 to 16 of a sheet: the visited rows as texts, trimmed and padded.
XlsxSheet build_record(const std::string& name, const SheetRead& read,
                       const std::unordered_map<std::uint64_t, std::string>& strings, const XlsxLimits& limits)
{
    XlsxSheet sheet;
    sheet.name = name;
    sheet.first_row = std::max<std::int64_t>(limits.first_row, 1);
    const std::int64_t above = sheet.first_row - 1; // rows passed over
    const auto rows_read = static_cast<std::int64_t>(read.rows.size());
    // The largest of three: the row the dimension claims, the last row read, and the last row
    // above the window that holds a value.
    sheet.total_rows = std::max({read.dimension_last_row.value_or(0), rows_read > 0 ? above + rows_read : 0,
                                 read.above_rows});
    sheet.total_cols = read.above_width;
    // A sheet the reader left early reaches at least the row it stopped at;
    // its dimension gives the end only when it reaches that far.
    if (read.stopped_at > 0 && read.dimension_last_row.value_or(0) < read.stopped_at) {
        // With max_rows 100 and a stop at row 250, a dimension ending at 200 is disproved and the
        // total becomes "at least 250". A dimension ending at 900 would stand.
        sheet.total_rows = read.stopped_at;
        sheet.total_known = false;
    }
    // A window that starts below row 1 leaves out the rows above it and so counts as truncated
    // whatever follows.
    sheet.truncated = sheet.total_rows > above + limits.max_rows || above > 0;
    // With 120 rows in all, 100 passed over and a limit of 50, 20 rows are visited. The extra row
    // that the reader took in past the window falls away here.
    const std::int64_t visit = std::max<std::int64_t>(0, std::min(sheet.total_rows - above, limits.max_rows));
    const auto cached_of = [&](const Cell& c) -> XlsxCellValue {
        if (c.shared) {
            const auto it = strings.find(*c.shared);
            return it == strings.end() ? XlsxCellValue{} : XlsxCellValue{it->second};
        }
        return c.cached;
    };
    for (std::int64_t i = 0; i < visit; ++i) {
        std::vector<std::string> texts;
        // The dimension may reach past the last row read; such rows are added empty and trimmed
        // again below.
        if (i < rows_read) {
            const Row& row = read.rows[static_cast<std::size_t>(i)];
            std::int64_t width = row.width;
            // Takes the full width, before the cap below cuts it down.
            sheet.total_cols = std::max(sheet.total_cols, width);
            if (width > limits.max_cols) {
                sheet.truncated = true;
                width = limits.max_cols;
            }
            texts.assign(static_cast<std::size_t>(std::max<std::int64_t>(width, 0)), std::string{});
            for (const Cell& c : row.cells) {
                if (c.col > width)
                    continue;
                // A formula shows its stored result, else its text; a
                // constant its value, the same in both views.
                const XlsxCellValue cached = cached_of(c);
                // Columns count from 1, the texts from 0. The formula gets its "=" back here, so
                // _formula_display returns it unchanged when there is no stored result.
                texts[static_cast<std::size_t>(c.col - 1)] =
                    c.is_formula ? _formula_display(XlsxCellValue{"=" + c.formula}, cached) : _cell_to_str(cached);
            }
        }
        sheet.rows.push_back(std::move(texts));
    }
    // Drops empty rows from the end alone; those between filled rows stay, so that the position of
    // a row still tells its number. total_rows keeps counting what is dropped.
    while (!sheet.rows.empty() &&
           std::all_of(sheet.rows.back().begin(), sheet.rows.back().end(), [](const std::string& s) { return s.empty(); }))
        sheet.rows.pop_back();
    std::size_t longest = 0;
    for (const auto& row : sheet.rows)
        longest = std::max(longest, row.size());
    // The rows are brought to one common width, that of the longest left after trimming.
    sheet.shown_cols = std::min(static_cast<std::int64_t>(longest), std::max<std::int64_t>(limits.max_cols, 0));
    if (sheet.shown_cols > 0)
        for (auto& row : sheet.rows)
            row.resize(static_cast<std::size_t>(sheet.shown_cols));
    // Rows not visited may be wider than those that were: the dimension
    // says how wide the sheet is.
    if (sheet.total_known && read.dimension_last_row && (above > 0 || sheet.total_rows > above + visit))
        sheet.total_cols = std::max(sheet.total_cols, read.dimension_last_col);
    // Tested once more, since total_cols may have come from rows above the window or from the
    // dimension and not from a row shown.
    if (sheet.total_cols > limits.max_cols)
        sheet.truncated = true;
    sheet.shown_rows = static_cast<std::int64_t>(sheet.rows.size());
    return sheet;
}

} // namespace xlsx_read
} // namespace

XlsxSheets extract_xlsx_sheets(std::string_view data, const XlsxLimits& limits)
{
    using namespace xlsx_read;
    if (data.empty())
        throw XlsxExtractError("empty", "XLSX file is empty");
    if (!is_xlsx_bytes(data))
        throw XlsxExtractError("corrupted", "File is not a valid XLSX (expected OOXML zip)");
    try {
        (void)libzip_api();
    } catch (const std::runtime_error& e) {
        throw XlsxExtractError("unavailable", std::string("XLSX workbook reader is not installed (") + e.what() + ")");
    }
    XlsxSheets out;
    try {
        OoxmlPackage package(data);
        pugi::xml_document workbook_doc;
        const xlsx::Workbook book = xlsx::read_workbook(package, workbook_doc);
        const std::vector<XlsxNumberFormat> styles = read_styles(package, book.styles_part);
        // The sheets read, as places in the workbook.
        std::vector<std::size_t> kept;
        if (!limits.sheet.empty()) {
            // A sheet asked for by name or number is read wherever it stands; max_sheets plays no
            // part then.
            const std::optional<std::size_t> at = find_sheet(book.sheets, limits.sheet);
            if (!at) {
                std::string names;
                // Lists the sheets with their numbers, because find_sheet accepts either.
                for (std::size_t i = 0; i < book.sheets.size(); ++i)
                    names += (i > 0 ? ", " : "") + std::to_string(i + 1) + " " + common::py_repr(book.sheets[i].name);
                throw XlsxExtractError("range", "sheet " + common::py_repr(limits.sheet) +
                                                    " not found; the workbook's sheets: " + names);
            }
            kept.push_back(*at);
        } else {
            const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(limits.max_sheets, 0));
            for (std::size_t i = 0; i < book.sheets.size() && i < cap; ++i)
                kept.push_back(i);
            if (book.sheets.size() > cap)
                out.notes.push_back("showing first " + std::to_string(limits.max_sheets) + " of " +
                                    std::to_string(book.sheets.size()) + " sheets");
        }
        std::vector<SheetRead> reads;
        std::vector<std::uint64_t> wanted;
        for (const std::size_t k : kept) {
            const xlsx::SheetEntry& entry = book.sheets[k];
            if (entry.chart) {
                // A chart sheet has no cells, yet gets its empty entry: reads and kept are walked
                // with the same index below.
                reads.emplace_back();
                continue;
            }
            SheetStream stream(styles, book.date1904, std::max<std::int64_t>(limits.max_rows, 0),
                               std::max<std::int64_t>(limits.max_cols, 0), limits.first_row);
            stream.run(package, entry.part);
            reads.push_back(stream.take());
            const std::int64_t visit = std::max<std::int64_t>(limits.max_rows, 0);
            // Strings of the extra row past the window are not asked for, as build_record does not
            // show that row.
            for (std::size_t i = 0; i < reads.back().rows.size() && static_cast<std::int64_t>(i) < visit; ++i)
                for (const Cell& c : reads.back().rows[i].cells)
                    if (c.shared)
                        wanted.push_back(*c.shared);
        }
        // StringsStream needs the indexes in rising order and each one once.
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        std::unordered_map<std::uint64_t, std::string> strings;
        if (!wanted.empty()) {
            const std::string part = book.shared_strings_part.empty() ? "xl/sharedStrings.xml" : book.shared_strings_part;
            // The usual part name above serves this message alone.
            if (book.shared_strings_part.empty())
                throw OoxmlError(part + ": no such part, yet cells name shared strings");
            StringsStream stream(wanted);
            stream.run(package, part);
            strings = stream.take();
            // Fewer strings than wanted means that the table ended early. The largest index is
            // then surely among the missing ones, and count covers the whole table, as the stream
            // was not stopped.
            if (strings.size() < wanted.size())
                throw OoxmlError(part + ": a cell names string " + std::to_string(wanted.back()) + " of a table of " +
                                 std::to_string(stream.count()));
        }
        for (std::size_t i = 0; i < kept.size(); ++i) {
            out.sheets.push_back(build_record(book.sheets[kept[i]].name, reads[i], strings, limits));
            out.sheets.back().number = static_cast<std::int64_t>(kept[i]) + 1;
        }
        // Every sheet's size: those read from their records, the others
        // from their dimension (or their rows).
        for (std::size_t i = 0, next = 0; i < book.sheets.size(); ++i) {
            const xlsx::SheetEntry& entry = book.sheets[i];
            XlsxSheetExtent extent{entry.name, static_cast<std::int64_t>(i) + 1, entry.chart};
            // kept rises, so a single step through it matches the sheets that were read with their
            // records.
            if (next < kept.size() && kept[next] == i) {
                const XlsxSheet& sheet = out.sheets[next++];
                extent.total_rows = sheet.total_rows;
                extent.total_cols = sheet.total_cols;
                extent.total_known = sheet.total_known;
            } else if (!entry.chart) {
                ExtentStream stream;
                // Runs even for sheets past max_sheets, so that the caller learns the size of what
                // was left out. For a chart sheet the sizes keep their defaults.
                stream.run(package, entry.part);
                extent.total_rows = stream.rows();
                extent.total_cols = stream.cols();
            }
            out.extents.push_back(std::move(extent));
        }
    } catch (const OoxmlError& e) {
        // Trouble inside the package comes out as the one error type that callers handle.
        throw XlsxExtractError("corrupted", std::string("Failed to open XLSX: ") + e.what());
    }
    return out;
}

std::string format_xlsx_sheets_text(const std::vector<XlsxSheet>& sheets)
{
    // Puts a blank line between sheets, a line break before each row and a tab between cells. Tabs
    // and line breaks inside a cell's text are written as they are.
    std::string out;
    for (std::size_t b = 0; b < sheets.size(); ++b) {
        const XlsxSheet& sheet = sheets[b];
        if (b > 0)
            out += "\n\n";
        const std::string name = sheet.name.value_or("");
        out += "=== sheet: " + (name.empty() ? std::string("Sheet") : name) + " ===";
        for (const auto& row : sheet.rows) {
            out += '\n';
            for (std::size_t c = 0; c < row.size(); ++c) {
                if (c > 0)
                    out += '\t';
                out += row[c];
            }
        }
        if (sheet.truncated) {
            // Gives, for example, "showing 100 rows × 20 cols of 5000 rows × 30 cols". A window
            // that starts at row 201 and shows 50 rows reads "rows 201-250".
            out += "\n[truncated: showing ";
            if (sheet.first_row <= 1)
                out += std::to_string(sheet.shown_rows) + " rows";
            else if (sheet.shown_rows > 0)
                out += "rows " + std::to_string(sheet.first_row) + "-" +
                       std::to_string(sheet.first_row + sheet.shown_rows - 1);
            else
                out += "no rows from row " + std::to_string(sheet.first_row);
            out += " \u00d7 " + std::to_string(sheet.shown_cols) + " cols of ";
            if (sheet.total_known)
                out += std::to_string(sheet.total_rows) + " rows \u00d7 " + std::to_string(sheet.total_cols) + " cols]";
            else
                out += "at least " + std::to_string(sheet.total_rows) + " rows]";
        }
    }
    return out;
}

} // namespace quorv_ai_agent_vyn::mcp_os
