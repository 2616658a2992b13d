/*
 * Checks the date reader and writer against known epoch values. A table covers the accepted
 * layouts, zones and refusals, while separate tests cover three-digit years, far years and the
 * round trip under another locale.
 */
#include "quorv_ai_agent_vyn/common/net/http_date.hpp"

#include <clocale>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace vc = quorv_ai_agent_vyn::common;

namespace {

// One input and its expected result; nullopt marks text the parser must refuse.
struct DateCase {
    const char* text;
    std::optional<std::int64_t> seconds;
};

// 784111777 is Sun, 06 Nov 1994 08:49:37 GMT.
constexpr DateCase DATE_CASES[] = {
    {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
    {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},   // RFC 850
    {"Sun Nov  6 08:49:37 1994", 784111777},         // asctime
    {"06 Nov 1994 08:49:37 GMT", 784111777},         // no day name
    {"Sun, 06 Nov 1994 08:49:37", 784111777},        // no zone: UTC
    {"Sun, 06 Nov 1994 08:49:37 +0000", 784111777},
    {"Sun, 06 Nov 1994 09:49:37 +0100", 784111777},
    {"Sun, 06 Nov 1994 03:49:37 EST", 784111777},
    {"Sun, 06 Nov 1994 04:49:37 EDT", 784111777},
    {"Sun, 06 Nov 1994 00:49:37 PST", 784111777},
    {"Sun, 06 Nov 1994 08:49:37 UT", 784111777},
    {"Sun, 06 Nov 1994 08:49:37 A", 784111777},      // military zone: UTC
    {"Sun, 06 Nov 1994 08:49 GMT", 784111740},       // no seconds
    {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
    {"Thu, 01 Jan 70 00:00:00 GMT", 0},              // 50-99: 19xx
    {"Sat, 01 Jan 00 00:00:00 GMT", 946684800},      // 00-49: 20xx
    {"never", std::nullopt},
    {"", std::nullopt},
    {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 24:49:37 GMT", std::nullopt},
    {"Sun, 06 Nov 1994 GMT", std::nullopt},
};

} // namespace

TEST(HttpDate, ReadsTheFormsAndZones)
{
    for (const DateCase& c : DATE_CASES) {
        // Comparing optionals checks refusal and value in one step, and the streamed text names
        // the failing row.
        EXPECT_EQ(vc::parse_http_date(c.text), c.seconds) << c.text;
    }
}

TEST(HttpDate, ThreeDigitYearsCountFrom1900)
{
    // The leading zero matters: read by value, 49 would fall under the two-digit rule and become
    // 2049.
    EXPECT_EQ(vc::parse_http_date("Fri, 01 Jan 049 00:00:00 GMT"), vc::parse_http_date("Fri, 01 Jan 1949 00:00:00 GMT"));
    EXPECT_EQ(vc::parse_http_date("01 Jan 110 00:00:00 GMT"), vc::parse_http_date("01 Jan 2010 00:00:00 GMT"));
}

TEST(HttpDate, FarYearsStayInOrder)
{
    const auto far = vc::parse_http_date("Fri, 02 Jan 99999 00:00:00 GMT");
    const auto old = vc::parse_http_date("Fri, 02 Jan 0210 00:00:00 GMT");
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(far && old);
    EXPECT_GT(*far, 4102444800);
    // Year 210 lies about 55.5 billion seconds before 1970. Had "0210" been taken as a three-digit
    // year, it would be 2110 and positive.
    EXPECT_LT(*old, -50000000000);
}

TEST(HttpDate, WritesTheFixedFormInEnglishAndReadsItBack)
{
    const std::pair<std::int64_t, const char*> cases[] = {
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1798761600, "Fri, 01 Jan 2027 00:00:00 GMT"},
    };
    // The names do not follow the process's locale.
    (void)std::setlocale(LC_TIME, "ru_RU.UTF-8");
    // Each pair runs both ways while the changed locale is in force. If setlocale cannot find that
    // locale it changes nothing, and the expected text is the same. The locale belongs to the
    // whole process, so "C" is put back afterwards for other tests.
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(vc::format_http_date(seconds), text);
        EXPECT_EQ(vc::parse_http_date(text), seconds) << text;
    }
    (void)std::setlocale(LC_TIME, "C");
}
