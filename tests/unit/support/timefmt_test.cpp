/*
 * Checks the date and time texts made from unsigned 32-bit timestamps, and the clock correction
 * applied to the current time. A table of fixed cases covers rounding, leap years and the blank
 * date of timestamp 0. A sweep over every day up to 2106 then compares date_string with the C
 * library through library_date. The last test changes the global settings, so it resets them
 * before and after.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/globals.h"
#include "support/timefmt.h"

namespace {

struct TimeCase {
    std::uint32_t timestamp;
    const char* shown;  // format_time; its first ten characters are date_string
    const char* what;
};

// The time is rounded to the nearest minute, but the date comes from the timestamp before
// rounding. So 86370, which is 23:59:30, shows hour 24 of 1970/01/01 and not 00:00 of the next
// day.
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

// What the C library makes of a timestamp: "%Y/%m/%d" of gmtime.
std::string library_date(std::uint32_t timestamp) {
    // Stamps above 2147483647 need a time_t wider than 32 bits; a signed 32-bit one would make
    // them negative.
    const std::time_t t = timestamp;
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return "gmtime failed";
    char text[32];
    // strftime returns the length without the terminator, and a date with a four-digit year takes
    // ten characters. A failure text matches no date, so the caller counts it as a mismatch.
    return std::strftime(text, sizeof text, "%Y/%m/%d", &tm) == 10 ? text : "strftime failed";
}

TEST(TimeFormat, DatesAgreeWithTheLibraryOverTheWholeRange) {
    // Edge seconds: the first and last of the 32-bit range, the signed
    // 32-bit limit (2038), leap days, century years, and the first and last
    // second of every day from 1970 to 2106, each with its neighbours.
    std::vector<std::uint32_t> stamps = {1,           2,           59,          86399,       86400,       68169600,
                                         68255999,    951782400,   951868799,   978307199,   978307200,   2147483647u,
                                         2147483648u, 4107456000u, 4107542399u, 4107542400u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    // The counter has 64 bits so that the product cannot wrap and keep the loop running. The last
    // day is 49710, which starts at 4294944000.
    for (std::uint64_t day = 0; day * 86400 <= 0xFFFFFFFFu; ++day) {
        const auto start = static_cast<std::uint32_t>(day * 86400);
        // Timestamp 0 is left out because date_string gives blanks for it, where the library gives
        // 1970/01/01.
        if (start != 0) stamps.push_back(start);
        // This is 12:00:10. The last day ends at 06:28:15, so neither this stamp nor the one below
        // exists for it.
        if (day * 86400 + 43210 <= 0xFFFFFFFFu) stamps.push_back(static_cast<std::uint32_t>(day * 86400 + 43210));
        if (day * 86400 + 86399 <= 0xFFFFFFFFu) stamps.push_back(static_cast<std::uint32_t>(day * 86400 + 86399));
    }
    int wrong = 0;
    for (const std::uint32_t t : stamps) {
        char date[vek::DATE_TEXT_SIZE];
        const std::string ours = vek::date_string(t, date);
        const std::string theirs = library_date(t);
        // Every mismatch is counted, but only the first ten are printed.
        if (ours != theirs && ++wrong <= 10) ADD_FAILURE() << t << ": " << ours << " against " << theirs;
    }
    EXPECT_EQ(wrong, 0) << "of " << stamps.size() << " timestamps";
    EXPECT_GT(stamps.size(), 3u * 49710u);
}

TEST(TimeFormat, CurrentTimestampAddsTheClockCorrection) {
    vek::reset_settings();
    vek::settings.TZFIX = -2 * 3600;
    const std::uint32_t before = vek::calendar_time();
    const std::uint32_t stamp = vek::current_timestamp();
    // Reading the clock on both sides of the call keeps the test right when a second passes in
    // between.
    const std::uint32_t after = vek::calendar_time();
    EXPECT_GE(stamp, before - 7200);
    EXPECT_LE(stamp, after - 7200);
    vek::reset_settings();
}

}  // namespace
