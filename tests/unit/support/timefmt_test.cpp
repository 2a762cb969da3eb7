#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "support/globals.h"
#include "support/timefmt.h"

namespace {

struct TimeCase {
    std::uint32_t timestamp;
    const char* shown;  // format_time; its first ten characters are date_string
    const char* what;
};

const TimeCase time_cases[] = {
    {0, "           00:00 GMT", "zero timestamp: no date, ten blanks"},
    {1, "1970/01/01 00:00 GMT", "first second"},
    {86369, "1970/01/01 23:59 GMT", "23:59:29 rounds down"},
    {86370, "1970/01/01 24:00 GMT", "23:59:30 rounds to hour 24 on the same date"},
    {86399, "1970/01/01 24:00 GMT", "last second of the day"},
    {86400 + 89, "1970/01/02 00:01 GMT", "00:01:29 rounds down"},
    {86400 + 90, "1970/01/02 00:02 GMT", "00:01:30 rounds up"},
    {68169600, "1972/02/29 00:00 GMT", "first leap day after the epoch"},
    {662716799, "1991/01/01 08:00 GMT", "07:59:59 rounds to 08:00"},
    {946598400 + 43200, "1999/12/31 12:00 GMT", "end of a century year before a leap year"},
    {951782400, "2000/02/29 00:00 GMT", "2000 is a leap year"},
    {4107456000, "2100/02/28 00:00 GMT", "2100/02/28"},
    {4107542400, "2100/03/01 00:00 GMT", "2100 has no 29 February"},
    {0xFFFFFFFFu, "2106/02/07 06:28 GMT", "last 32-bit second"},
};

TEST(TimeFormat, DatesAndRoundedTimes) {
    for (const TimeCase& c : time_cases) {
        SCOPED_TRACE(c.what);
        char full[vek::TIME_TEXT_SIZE];
        char date[vek::DATE_TEXT_SIZE];
        EXPECT_STREQ(vek::format_time(c.timestamp, full), c.shown);
        EXPECT_EQ(std::string(vek::date_string(c.timestamp, date)), std::string(c.shown, 10));
    }
}

TEST(TimeFormat, CurrentTimestampAddsTheClockCorrection) {
    vek::reset_settings();
    vek::settings.TZFIX = -2 * 3600;
    const std::uint32_t before = vek::calendar_time();
    const std::uint32_t stamp = vek::current_timestamp();
    const std::uint32_t after = vek::calendar_time();
    EXPECT_GE(stamp, before - 7200);
    EXPECT_LE(stamp, after - 7200);
    vek::reset_settings();
}

}  // namespace
