/*
 * Tests the ISO 8601 parser, the formatter, the clocks and the timestamp reader, taking Python's
 * datetime as the reference for much of it. For the comparisons, a test builds a list of cases,
 * hands the whole list to one Python run through run_python_lines, and compares the answers line
 * by line, so case i and line i must stay paired. outcome() puts a C++ result into the same text
 * form that the first Python script writes. Fixed tables beside these comparisons pin exact
 * values, error messages and exception types without running Python.
 */
#include "quorv_ai_agent_vyn/common/text/iso_time.hpp"

#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorv_ai_agent_vyn/common/text/json_text.hpp"
#include "quorv_ai_agent_vyn/common/testing/python_oracle.hpp"
#include "quorv_ai_agent_vyn/common/text/text.hpp"

namespace vc = quorv_ai_agent_vyn::common;
using namespace std::chrono;

namespace {

using quorv_ai_agent_vyn::common::testing::run_python_lines;
using quorv_ai_agent_vyn::common::testing::to_hex;

// Strings around everything fromisoformat distinguishes: each date form,
// separators of every UTF-8 length, time and offset forms, values just in
// and out of range, and the quirks of the grammar.
std::vector<std::string> iso_corpus()
{
    // The week dates sit on calendar limits: 2020 and 2026 have a week 53 and 2021 has none, while
    // 9999-W52-5 is 9999-12-31, so 9999-W52-6 falls past the last year that datetime can hold.
    const std::vector<std::string> dates = {
        "2026-01-02", "20260102", "2026-W01", "2026W01", "2026-W01-3", "2026W013", "2020-W53-7",
        "2026-W53-1", "2021-W53", "2021W537", "0001-01-01", "9999-12-31", "9999-W52-5", "9999-W52-6",
        "0000-01-01", "2026-13-01", "2026-02-29", "2024-02-29", "2026-00-10", "2026-01-32",
        "2026-W00-1", "2026-W01-0", "2026-W01-8", "0000-W01-1", "0000W011", "2026-1-01", "2026-0102",
        "202601-02", "2026/01/02", "2026-W1-1", "2026W01-1", "2026-W011",
    };
    // The separators "5" and "-" could also be read as a continuation of the date, so they test
    // how the parser decides where the date ends.
    const std::vector<std::string> separators = {
        "T", " ", "t", "x", "5", "-", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
    };
    const std::vector<std::string> times = {
        "", "10", "1005", "10:05", "100530", "10:05:30", "10:05:30.1", "10:05:30.123456",
        "10:05:30.1234567", "10:05:30,5", "10:05:30.", "24:00", "23:59:59.999999", "10:60",
        "10:05:61", "1:05", "10:5", "10:05:30:123", "1005301", "10:0530", "100530.25", "10.5",
        "10:05.5", "1", "10:05:30.12a", "10:05:30.999999999999",
    };
    // The explicit length 3 keeps the NUL and the "x" behind it; built from the bare literal, the
    // string would end after "Z".
    const std::vector<std::string> offsets = {
        "", "Z", "z", "+00:00", "-00:00", "+05", "+0530", "+05:30", "-05:30", "+05:30:15", "+053015",
        "+05:30:15.123", "+053015.5", "+00:00:00.5", "-23:59:59.999999", "+23:59:59.9999999",
        "+24:00", "-24:00", "+23:59", "+1", "+123", "+05:3", "Z ", std::string("Z\0x", 3), "+05:30Z",
        "+05:99", "-00:00:00.000001",
    };
    // Fixed cases that the random combinations below do not form: dates cut short, an embedded
    // NUL, a trailing newline, and quotes that change how the error message quotes its input. The
    // last literal is split because the digit 2 would otherwise be taken into the hex escape
    // before it.
    std::vector<std::string> out = {
        "", "2026", "2026-01", "202601", "2026-01-02T", "2026-01-02T10:00+", std::string("2026-01-02\0T10", 13),
        "2026-01-02T10:00:00.123\xc3\xa9", "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96" "-01-02",
        "2026-01-02T10:00:00+05:30\n", "'2026'-01-02", "\"x'2026-01-02", "2026-W01-", "\xed\xa0\x80-01-02T10:00",
        "2026-01-02\xed\xa0\x80\xed\xa0\x80", "\xff\xfe" "2026-01-02",
    };
    for (const auto& d : dates)
        out.push_back(d);
    // The fixed seed makes a build draw the same strings on each run, so a case number from a
    // failure can be looked up again.
    std::mt19937_64 rng(11);
    const auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
        return v[rng() % v.size()];
    };
    for (int i = 0; i < 2500; ++i) {
        const std::string& t = pick(times);
        std::string s = pick(dates);
        // An empty time leaves the date on its own, with no separator or offset behind it.
        if (!t.empty())
            s += pick(separators) + t + pick(offsets);
        out.push_back(s);
    }
    // Single edits of well-formed strings.
    static const char edits[] = {'0', '9', ':', '-', '+', 'Z', 'W', 'T', '.', ',', ' ', '\0'};
    // Each round makes one random edit: a removal, an insertion or a replacement. A replacement
    // may draw the character that is already there, which leaves the string well formed, so this
    // group yields accepted cases too.
    for (int i = 0; i < 800; ++i) {
        std::string s = "2026-01-02T10:05:30.123+05:30";
        // The position is below s.size(), which keeps the erase and the replacement inside the
        // string. An insertion therefore goes before an existing character and never after the
        // last one.
        const auto at = rng() % s.size();
        switch (rng() % 3) {
        case 0:
            s.erase(at, 1);
            break;
        case 1:
            s.insert(at, 1, edits[rng() % sizeof edits]);
            break;
        default:
            s[at] = edits[rng() % sizeof edits];
            break;
        }
        out.push_back(s);
    }
    return out;
}

// Gives "OK <microseconds> <offset seconds>", with N for a time without offset, or "E <hex of the
// message>". The form must match the Python script below character for character. An exception
// other than IsoTimeError is not turned into text and fails the test.
std::string outcome(const std::string& text)
{
    try {
        const vc::ParsedTime t = vc::fromisoformat(text);
        // N and 0 are different results: "2026-01-02T10:05" has no offset, while the same text
        // with "Z" has an offset of zero.
        return "OK " + std::to_string(t.utc.time_since_epoch().count()) + " "
            + (t.offset ? std::to_string(t.offset->count()) : std::string("N"));
    } catch (const vc::IsoTimeError& e) {
        // Hex keeps a message that quotes a newline or a NUL on a single line, so the line count
        // still matches the case count.
        return "E " + to_hex(e.what());
    }
}

} // namespace

TEST(IsoTimeFromisoformat, MatchesPython)
{
    const auto cases = iso_corpus();
    // The script decodes each case from hex and writes one line for it. Input with a 0xff byte,
    // which valid UTF-8 never contains, is decoded with surrogateescape so that the bad bytes
    // survive; the rest uses surrogatepass, which lets encoded surrogates through. Offsets are cut
    // to whole seconds toward zero: -00:00:00.000001 is -1 microsecond and gives 0, where a plain
    // floor division would give -1.
    const auto lines = run_python_lines(R"PY(
import sys
from datetime import datetime, timezone, timedelta
EPOCH = datetime(1970, 1, 1)
US = timedelta(microseconds=1)
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        raw = bytes.fromhex(line.strip())
        s = raw.decode('utf-8', 'surrogateescape' if b'\xff' in raw else 'surrogatepass')
        try:
            dt = datetime.fromisoformat(s)
        except ValueError as e:
            out.write('E ' + str(e).encode('utf-8', 'surrogatepass').hex() + '\n')
            continue
        if dt.tzinfo is None:
            out.write('OK %d N\n' % ((dt - EPOCH) // US))
        else:
            off = dt.utcoffset() // US
            secs = off // 10**6 if off >= 0 else -((-off) // 10**6)
            out.write('OK %d %d\n' % ((dt - EPOCH.replace(tzinfo=timezone.utc)) // US, secs))
)PY",
                                  cases);
    // Stops the test here on a mismatch, since the loop indexes both lists with the same i.
    ASSERT_EQ(lines.size(), cases.size());
    int accepted = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(outcome(cases[i]), lines[i]) << "case " << i << ": " << cases[i];
        // rfind with position 0 can match only at the start, so this adds 1 for a line that begins
        // with "OK" and 0 otherwise.
        accepted += lines[i].rfind("OK", 0) == 0;
    }
    // The corpus must exercise both sides.
    EXPECT_GT(accepted, 500);
    EXPECT_GT(static_cast<int>(cases.size()) - accepted, 500);
}

TEST(IsoTimeFromisoformat, KnownValuesAndMessages)
{
    // 03:04:05.000120 at +01:30 is 01:34:05.000120 UTC, and 90 minutes are 5400 seconds.
    const auto t = vc::fromisoformat("2026-01-02T03:04:05.000120+01:30");
    EXPECT_EQ(t.utc, sys_days(2026y / 1 / 2) + 1h + 34min + 5s + 120us);
    EXPECT_EQ(t.offset, seconds(5400));
    EXPECT_FALSE(vc::fromisoformat("20260102T030405").offset.has_value());
    EXPECT_EQ(vc::fromisoformat("2026-01-02T03:04Z").offset, seconds(0));

    // The messages follow Python's repr: single quotes normally, double quotes when the text
    // itself contains a single quote, and an escape for a control character.
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"2026-01-0", "Invalid isoformat string: '2026-01-0'"},
        {"it's", "Invalid isoformat string: \"it's\""},
        {"2026-01-02T10:00\x01", "Invalid isoformat string: '2026-01-02T10:00\\x01'"},
        {"2026-01-01T24:00", "hour must be in 0..23"},
        {"2026-02-29", "day is out of range for month"},
        {"0000-01-01", "year 0 is out of range"},
        {"2026-01-01T10:00+24:00",
         "offset must be a timedelta strictly between -timedelta(hours=24) and "
         "timedelta(hours=24), not datetime.timedelta(days=1)."},
    };
    for (const auto& c : cases) {
        try {
            // The call has to throw. If it returns, the next line records a failure and the loop
            // goes on with the remaining cases.
            vc::fromisoformat(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const vc::IsoTimeError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(IsoTimeIsoformat, MatchesPythonAndRoundTrips)
{
    std::mt19937_64 rng(5);
    std::vector<std::string> cases;
    // Results are kept until the loop is done, so that one Python run can check all of them.
    std::vector<std::string> ours;
    // system_clock counts nanoseconds: about 1678 to 2262.
    const std::int64_t min_us = (sys_days(1700y / 1 / 1) - sys_days(1970y / 1 / 1)).count() * 86'400'000'000LL;
    const std::int64_t max_us = (sys_days(2200y / 1 / 1) - sys_days(1970y / 1 / 1)).count() * 86'400'000'000LL;
    for (int i = 0; i < 1000; ++i) {
        // The span of 500 years is about 1.6e16 microseconds, so the unsigned remainder fits a
        // signed 64-bit value. Adding it to the negative min_us gives times on both sides of 1970.
        std::int64_t us = min_us + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(max_us - min_us));
        // The remainder has the sign of us, so a time before 1970 moves toward zero: -1'500'000
        // becomes -1'000'000.
        if (i % 4 == 0)
            us -= us % 1'000'000; // whole seconds: no fraction is written
        // The remainder runs from 0 to 2878, which gives offsets from -1439 to 1439 minutes, or
        // -23:59 to +23:59. A full 24 hours is refused, as the end of this test checks.
        const int off = static_cast<int>(rng() % (2 * 1439 + 1)) - 1439;
        const system_clock::time_point tp{duration_cast<system_clock::duration>(microseconds(us))};
        const std::string text = vc::isoformat(tp, minutes(off));
        ours.push_back(text);
        cases.push_back(std::to_string(us) + " " + std::to_string(off));
        // Parsing our own output must give back both the instant and the offset, independently of
        // what Python says about the text.
        const auto back = vc::fromisoformat(text);
        EXPECT_EQ(back.utc.time_since_epoch().count(), us) << text;
        EXPECT_EQ(back.offset, minutes(off)) << text;
    }
    // Python rebuilds the instant from integer microseconds, so no floating-point rounding can
    // enter the expected text.
    const auto lines = run_python_lines(R"PY(
import sys
from datetime import datetime, timezone, timedelta
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
with open(sys.argv[2], 'w') as out:
    for line in open(sys.argv[1]):
        us, off = map(int, bytes.fromhex(line.strip()).decode().split())
        tz = timezone(timedelta(minutes=off))
        out.write((EPOCH + timedelta(microseconds=us)).astimezone(tz).isoformat() + '\n')
)PY",
                                  cases);
    ASSERT_EQ(lines.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(ours[i], lines[i]);

    EXPECT_EQ(vc::isoformat(sys_days(2026y / 1 / 2) + 3h + 4min + 5s + 120us),
              "2026-01-02T03:04:05.000120+00:00");
    // Midnight minus 330 minutes is 18:30 on the day before, so the date has to change with the
    // offset.
    EXPECT_EQ(vc::isoformat(sys_days(2026y / 1 / 2), -330min), "2026-01-01T18:30:00-05:30");
    // Time before the epoch rounds down, as datetime does.
    EXPECT_EQ(vc::isoformat(system_clock::time_point(-1ns)), "1969-12-31T23:59:59.999999+00:00");
    // The limit is strict: exactly 24 hours is already too much.
    EXPECT_THROW(vc::isoformat(system_clock::now(), 24h), vc::IsoTimeError);
}

TEST(IsoTimeClocks, NowAndClocksAgree)
{
    const double wall = vc::time_seconds();
    const std::string now = vc::now_iso();
    // "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00"
    const std::string shape = now.size() == 25 ? "dddd-dd-ddTdd:dd:dd+00:00" : "dddd-dd-ddTdd:dd:dd.dddddd+00:00";
    ASSERT_EQ(now.size(), shape.size()) << now;
    for (std::size_t i = 0; i < shape.size(); ++i)
        EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(now[i])) != 0 : now[i] == shape[i])
            << now;
    const auto parsed = vc::fromisoformat(now);
    const double parsed_s = duration<double>(parsed.utc.time_since_epoch()).count();
    // Both read the same clock moments apart; a minute allows for any stall.
    EXPECT_LT(std::abs(parsed_s - wall), 60.0);
    // Two readings in a row may be equal when the clock has not ticked between them, hence "not
    // greater" rather than "less".
    const double a = vc::monotonic_seconds();
    const double b = vc::monotonic_seconds();
    EXPECT_LE(a, b);
}

TEST(IsoTimeTimestampMs, ParseTimestampTable)
{
    struct Case {
        const char* raw;
        std::optional<double> want;
    };
    // A number up to 1000000000000 counts as seconds and is multiplied by 1000, and a larger one
    // is taken as milliseconds already. Text must be a date, so "1700000000" gives nothing. Two
    // seconds past midnight at +01:00 is 2 - 3600 = -3598 seconds. In a map, nanos is cut to an
    // integer: 1.9 becomes 1, which adds 0.000001 ms.
    const Case cases[] = {
        {"1", 1000.0},
        {"1000000000000", 1e15},
        {"1000000000001", 1000000000001.0},
        {"0", 0.0},
        {"-5", -5000.0},
        {"1.5", 1500.0},
        {"true", 1000.0},
        {"false", 0.0},
        {R"("1970-01-01T00:00:01Z")", 1000.0},
        {R"("1970-01-01T00:00:01.5+00:00")", 1500.0},
        {R"("  1970-01-01T00:00:02+01:00  ")", -3598000.0},
        {R"("   ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("1700000000")", std::nullopt},
        {R"("not a date")", std::nullopt},
        {R"({"seconds": 1, "nanos": 500000000})", 1500.0},
        {R"({"seconds": "1"})", 1000.0},
        {R"({"seconds": " 1_0.5 "})", 10500.0},
        {R"({"seconds": 2, "nanos": 0})", 2000.0},
        {R"({"seconds": 2, "nanos": false})", 2000.0},
        {R"({"seconds": 2, "nanos": 1.9})", 2000.000001},
        {R"({"seconds": null})", std::nullopt},
        {R"({"nanos": 5})", std::nullopt},
        {R"({"seconds": 0})", 0.0},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = vc::parse_ts_ms(vc::loads(c.raw));
        // An assertion, because *got below needs a value whenever c.want has one.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.raw;
        if (c.want) {
            EXPECT_DOUBLE_EQ(*got, *c.want) << c.raw;
        }
    }
}

TEST(IsoTimeTimestampMsIntegration, TextTimestampsMatchPython)
{
    // Years 1, 1600, 2300 and 9999 lie outside what a nanosecond system_clock can hold, so they
    // check that the result does not pass through that type.
    const std::vector<std::string> cases = {
        "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.123456+05:30", " 2024-01-02 ", "2024-01-02T03:04",
        "20240102T030405Z", "2024-W01-1", "1969-12-31T23:59:59.999999Z", "0001-01-01T00:00:00Z",
        "9999-12-31T23:59:59.999999Z", "2024-01-02 03:04:05", "2024-13-01", "garbage", "2024-01-02T03:04:05ZZ",
        "2300-06-01T12:00:00.000001Z", "1600-01-01T00:00:00.5Z", "2024-07-01T12:00:00.25", "1970-01-01T00:00:00-00:01",
        "", "  ", "1700000000",
    };
    // Python reads a time without offset as local time in timestamp(), so for those texts the
    // expected value depends on the zone the interpreter runs in. Replacing each Z makes "ZZ" a
    // doubled offset, which is refused.
    const char* script = R"PY(
import sys
from datetime import datetime
def ms(t):
    t = t.strip()
    if not t:
        return None
    try:
        dt = datetime.fromisoformat(t.replace("Z", "+00:00"))
    except ValueError:
        return None
    return dt.timestamp() * 1000.0
out = []
for line in open(sys.argv[1]):
    v = ms(bytes.fromhex(line.strip()).decode("utf-8"))
    out.append("None" if v is None else repr(v))
open(sys.argv[2], "w").write("\n".join(out) + "\n")
)PY";
    const auto lines = run_python_lines(script, cases);
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto got = vc::parse_ts_ms(boost::json::value(cases[i]));
        // repr writes the shortest digits that read back as the same double, so unequal doubles
        // give unequal text and this comparison is exact, with no tolerance.
        EXPECT_EQ(got ? vc::py_float_repr(*got) : "None", lines[i]) << cases[i];
    }
}

// A text that is no date gives an empty result, but a map whose seconds or nanos cannot be
// converted throws.
TEST(IsoTimeTimestampMs, UnreadableTimestampMapsRaiseConversionErrors)
{
    EXPECT_THROW((void)vc::parse_ts_ms(vc::loads(R"({"seconds": "abc"})")), vc::PyValueError);
    // A single underscore between digits is accepted, as "1_0.5" in the table above shows; a
    // doubled one is not.
    EXPECT_THROW((void)vc::parse_ts_ms(vc::loads(R"({"seconds": "1__0"})")), vc::PyValueError);
    EXPECT_THROW((void)vc::parse_ts_ms(vc::loads(R"({"seconds": [1]})")), vc::PyTypeError);
    // nanos is read as an integer, so the text "1.5" is refused although the number 1.9 is
    // truncated.
    EXPECT_THROW((void)vc::parse_ts_ms(vc::loads(R"({"seconds": 1, "nanos": "1.5"})")), vc::PyValueError);
    EXPECT_THROW((void)vc::parse_ts_ms(vc::loads(R"({"seconds": 1, "nanos": {"a": 1}})")), vc::PyTypeError);
}
