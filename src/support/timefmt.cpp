#include "support/timefmt.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "support/globals.h"

namespace vek {

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// Proleptic Gregorian date of a day count since 1970-01-01. Between 1972 and
// 2099 this agrees with counting four-year cycles of 1461 days; unlike that
// count it also gets 2100 (not a leap year) right.
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;  // shift the epoch to 0000-03-01
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;                                    // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March first
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

}  // namespace

char* date_string(std::uint32_t timestamp, char (&out)[DATE_TEXT_SIZE]) {
    if (timestamp == 0) {
        std::memset(out, ' ', DATE_TEXT_SIZE - 1);
        out[DATE_TEXT_SIZE - 1] = '\0';
        return out;
    }
    int year = 0, month = 0, day = 0;
    civil_from_days(timestamp / SECONDS_PER_DAY, year, month, day);
    // A 32-bit timestamp ends in 2106, so each field fits its width. The
    // digits are laid out by hand ("%4u/%02u/%02u"): listings print one
    // date per key.
    const unsigned y = static_cast<unsigned>(year) % 10000u;
    const unsigned m = static_cast<unsigned>(month) % 100u;
    const unsigned d = static_cast<unsigned>(day) % 100u;
    out[0] = y >= 1000 ? static_cast<char>('0' + y / 1000) : ' ';
    out[1] = y >= 100 ? static_cast<char>('0' + y / 100 % 10) : ' ';
    out[2] = y >= 10 ? static_cast<char>('0' + y / 10 % 10) : ' ';
    out[3] = static_cast<char>('0' + y % 10);
    out[4] = '/';
    out[5] = static_cast<char>('0' + m / 10);
    out[6] = static_cast<char>('0' + m % 10);
    out[7] = '/';
    out[8] = static_cast<char>('0' + d / 10);
    out[9] = static_cast<char>('0' + d % 10);
    out[10] = '\0';
    return out;
}

char* format_time(std::uint32_t timestamp, char (&out)[TIME_TEXT_SIZE]) {
    char date[DATE_TEXT_SIZE];
    date_string(timestamp, date);
    const std::uint32_t minutes = (timestamp % SECONDS_PER_DAY + 30) / 60;
    std::snprintf(out, TIME_TEXT_SIZE, "%s %02u:%02u GMT", date, static_cast<unsigned>(minutes / 60),
                  static_cast<unsigned>(minutes % 60));
    return out;
}

std::uint32_t current_timestamp() {
    const std::int64_t now = static_cast<std::int64_t>(calendar_time()) + settings.TZFIX;
    return static_cast<std::uint32_t>(now);
}

}  // namespace vek
