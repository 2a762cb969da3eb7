// Usage marks and expiry dates in user IDs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "packet/usage.h"

namespace {

// Sets TZ for the lifetime of the object.
struct time_zone {
    std::string saved;
    bool had;
    explicit time_zone(const char* tz) {
        const char* old = std::getenv("TZ");
        had = old != nullptr;
        if (had) saved = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~time_zone() {
        if (had)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

constexpr std::uint32_t DAY = 86400;
constexpr std::uint32_t JAN_1_2000_UTC = 946684800;

}  // namespace

TEST(KeyUsage, MarksInTheUsageText) {
    struct {
        const char* user_id;
        int expected;
    } cases[] = {
        {"Alice (ENCR)", 1},
        {"Alice (SIGN)", 2},
        {"Alice (ENCR SIGN)", 0},
        {"Alice", 0},
        {"", 0},
        {"Alice (work (ENCR))", 1},  // usage text "work (ENCR))"
        {"Alice (ENCR) (work)", 0},  // only the last comment counts
        {"Alice (ENCR", 0},          // no closing parenthesis
        {"Alice ENCR)", 0},          // no opening one
        {"(ENCR)", 0},               // a '(' in the first position is never taken
        {"A(ENCR)", 1},
        {"Alice (encr)", 0},            // marks are case-sensitive
        {"Alice (ENCRYPT-ONLY)", 1},    // plain substring search
        {"Alice <a@b> (ENCR) x", 0},    // the comment must end the user ID
        {"usage@example.org SIGN", 2},  // the prefix makes the whole user ID the text
        {"usage@example.org (ENCR", 1},
        {"Usage@example.org SIGN", 0},
        {"Bob <usage@example.org> SIGN", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        EXPECT_EQ(vek::check_key_usage(c.user_id, nullptr, nullptr, nullptr), c.expected);
    }
}

TEST(KeyUsage, ExpiryDatesAtLocalMidnightAndStoredValidity) {
    time_zone utc("UTC");
    const std::uint32_t created = JAN_1_2000_UTC;  // local midnight of 2000-01-01
    struct {
        const char* user_id;
        std::uint16_t stored;  // validity given in
        std::uint32_t when;    // time judged
        int expected;
        std::uint16_t validity_out;
    } cases[] = {
        {"A (EXPIRE:2000-01-31)", 0, created + 14 * DAY, 0, 31},
        {"A (EXPIRE:2000-01-31)", 0, created + 31 * DAY, 0, 31},  // the whole last day counts
        {"A (EXPIRE:2000-01-31)", 0, created + 31 * DAY + 1, -3, 31},
        {"A (EXPIRE:2000-01-31)", 0, created + 45 * DAY, -3, 31},       // 2000-02-15
        {"A (SIGN EXPIRE:2000-01-31)", 0, created + 45 * DAY, -3, 31},  // expiry before the usage mark
        {"A (ENCR EXPIRE:2000-01-31)", 0, created + 1, 1, 31},
        {"A (EXPIRE:2000-01-31)", 0, created - 1, -2, 31},  // before the key was made
        {"A (EXPIRE:1999-12-31)", 0, created, -3, 0},       // expires before creation
        {"A (EXPIRE:1999-12-31)", 0, created + 400 * DAY, -3, 0},
        {"A (EXPIRE:2000-12-31)", 10, created + 11 * DAY, -3, 10},  // the stored period wins
        {"A (EXPIRE:2000-12-31)", 10, created + 5 * DAY, 0, 10},
        {"A (EXPIRE:2000-13-01)", 0, created + 5000 * DAY, 0, 0},  // not a date: ignored
        {"A (EXPIRE:soon)", 0, created + 5000 * DAY, 0, 0},
        {"A (EXPIRE 2000-01-31)", 0, created + 5000 * DAY, 0, 0},
        {"A EXPIRE:2000-01-31", 0, created + 5000 * DAY, 0, 0},  // not in the usage text
        {"usage@x EXPIRE:2000-01-31", 0, created + 45 * DAY, -3, 31},
        {"A (EXPIRE:2200-01-01)", 0, created + 5000 * DAY, 0, 65535},  // clamped to the field,
        {"A", 3, created + 3 * DAY + 1, -3, 3},
        {"A", 0, 0xFFFFFFFFu, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user_id) + " at +" + std::to_string(static_cast<long>(c.when) - created));
        std::uint16_t validity = c.stored;
        EXPECT_EQ(vek::check_key_usage(c.user_id, &c.when, &created, &validity), c.expected);
        EXPECT_EQ(validity, c.validity_out);
    }
    // Without a creation time nothing is judged by time.
    const std::uint32_t late = created + 9999 * DAY;
    EXPECT_EQ(vek::check_key_usage("A (ENCR EXPIRE:1990-01-01)", &late, nullptr, nullptr), 1);
    // The validity may be left out; the dates still apply.
    EXPECT_EQ(vek::check_key_usage("A (EXPIRE:2000-01-31)", &late, &created, nullptr), -3);
}

TEST(KeyUsage, TimeZoneDecidesWhereTheExpiryDayStarts) {
    // Created at 02:00 UTC on 2000-01-02. Midnight of that day is before it
    // in UTC, but 05:00 UTC in a zone five hours west.
    const std::uint32_t created = JAN_1_2000_UTC + DAY + 2 * 3600;
    const std::uint32_t when = created + 60;
    {
        time_zone utc("UTC");
        std::uint16_t validity = 0;
        EXPECT_EQ(vek::check_key_usage("A (EXPIRE:2000-01-02)", &when, &created, &validity), -3);
    }
    {
        time_zone west("EST5");
        std::uint16_t validity = 0;
        EXPECT_EQ(vek::check_key_usage("A (EXPIRE:2000-01-02)", &when, &created, &validity), 0);
        EXPECT_EQ(validity, 1);
    }
}

TEST(KeyUsage, UserIdsLongerThan255BytesAreCut) {
    // The closing parenthesis beyond byte 255 is not seen.
    const std::string long_id = "A (ENCR" + std::string(300, 'x') + ")";
    EXPECT_EQ(vek::check_key_usage(long_id.c_str(), nullptr, nullptr, nullptr), 0);
    const std::string fits = "A (" + std::string(240, 'x') + " ENCR)";
    EXPECT_EQ(vek::check_key_usage(fits.c_str(), nullptr, nullptr, nullptr), 1);
}

// A new key's EXPIRE option must name a day that exists; reading keys stays
// lenient (a date mktime rejects is ignored there).
TEST(KeyUsage, ExpiryOptionOfANewKeyMustBeARealDay) {
    struct {
        const char* user_id;
        int expected;
    } cases[] = {
        {"A", vek::EXPIRY_ABSENT},
        {"A (SIGN)", vek::EXPIRY_ABSENT},
        {"A EXPIRE:2020-13-45", vek::EXPIRY_ABSENT},  // not in the usage text: no option
        {"A (EXPIRE:2030-06-15)", vek::EXPIRY_DATE},
        {"A (SIGN EXPIRE:2001-01-01)", vek::EXPIRY_DATE},  // passed, but a real day
        {"A (EXPIRE:2024-02-29)", vek::EXPIRY_DATE},       // leap year
        {"A (EXPIRE:2000-02-29)", vek::EXPIRY_DATE},       // divisible by 400
        {"A (EXPIRE:2030-1-5)", vek::EXPIRY_DATE},
        {"A (EXPIRE:2020-13-45)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:2020-00-10)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:2021-02-29)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:2100-02-29)", vek::EXPIRY_GARBLED},  // not a leap year
        {"A (EXPIRE:2030-04-31)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:2030-06-00)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:99-06-15)", vek::EXPIRY_GARBLED},  // the year has four digits
        {"A (EXPIRE:soon)", vek::EXPIRY_GARBLED},
        {"A (EXPIRE:2030-06)", vek::EXPIRY_GARBLED},
        {"usage@x EXPIRE:2030-02-30", vek::EXPIRY_GARBLED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_id);
        EXPECT_EQ(vek::check_expiry_option(c.user_id), c.expected);
    }
}
