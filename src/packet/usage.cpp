#include "packet/usage.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/timefmt.h"

namespace vek {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::uint16_t MAX_VALIDITY_DAYS = 0xFFFF;

// The usage text inside `buffer` (the user ID, terminated after `length`
// bytes), or nullptr when the user ID has none.
const char* usage_text(const char* buffer, std::size_t length) {
    if (length >= 2 && buffer[length - 1] == ')') {
        int level = 1;
        // Never looks at the first byte: a '(' there is not taken.
        for (std::size_t i = length - 2; i >= 1; --i) {
            if (buffer[i] == ')') {
                ++level;
            } else if (buffer[i] == '(' && --level == 0) {
                return buffer + i + 1;
            }
        }
    }
    if (buffer[0] == usage_prefix[0] && std::strncmp(buffer, usage_prefix, sizeof usage_prefix - 1) == 0) return buffer;
    return nullptr;
}

// The three numbers after "EXPIRE:" in `usage`; false when there is no
// mark or it is not followed by three numbers separated by '-'.
bool expiry_numbers(const char* usage, int* year, int* month, int* day) {
    const char* mark = std::strstr(usage, "EXPIRE:");
    return mark != nullptr && std::sscanf(mark + 7, "%d-%d-%d", year, month, day) == 3;
}

bool is_calendar_date(int year, int month, int day) {
    static constexpr int days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days_in_month[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The local midnight starting the day of an "EXPIRE:" date, in seconds since
// 1970, or false when there is no readable date.
bool expiry_time(const char* usage, std::int64_t* out) {
    int year = 0, month = 0, day = 0;
    if (!expiry_numbers(usage, &year, &month, &day)) return false;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    const std::time_t converted = std::mktime(&t);
    if (converted == static_cast<std::time_t>(-1)) return false;
    *out = static_cast<std::int64_t>(converted);
    return true;
}

}  // namespace

int check_expiry_option(const char* user_id) {
    char buffer[256] = {};
    std::strncpy(buffer, user_id != nullptr ? user_id : "", sizeof buffer - 1);
    const char* usage = usage_text(buffer, std::strlen(buffer));
    if (usage == nullptr || std::strstr(usage, "EXPIRE:") == nullptr) return EXPIRY_ABSENT;
    int year = 0, month = 0, day = 0;
    std::int64_t expiry = 0;
    if (!expiry_numbers(usage, &year, &month, &day) || !is_calendar_date(year, month, day) ||
        !expiry_time(usage, &expiry))
        return EXPIRY_GARBLED;
    return EXPIRY_DATE;
}

int check_key_usage(const char* user_id, const std::uint32_t* when, const std::uint32_t* key_created,
                    std::uint16_t* validity_days) {
    const char* text = user_id != nullptr ? user_id : "";
    return check_key_usage_of(text, strnlen(text, 256), when, key_created, validity_days);
}

int check_key_usage_of(const char* user_id, std::size_t length, const std::uint32_t* when,
                       const std::uint32_t* key_created, std::uint16_t* validity_days) {
    // The user ID as far as its first 255 bytes: a longer one is cut in a
    // copy, a shorter one (every one a keyring holds) is read in place.
    char buffer[256];
    const char* text = user_id;
    if (length >= sizeof buffer) {
        length = sizeof buffer - 1;
        std::memcpy(buffer, text, length);
        buffer[length] = '\0';
        text = buffer;
    }
    std::uint16_t validity = validity_days != nullptr ? *validity_days : 0;
    const char* usage = usage_text(text, length);

    if (key_created != nullptr) {
        const std::uint32_t judged = when != nullptr ? *when : current_timestamp();
        const std::uint32_t created = *key_created;
        std::int64_t expiry = 0;
        if (usage != nullptr && validity == 0 && expiry_time(usage, &expiry)) {
            if (expiry < static_cast<std::int64_t>(created)) return USAGE_EXPIRED;
            const std::int64_t days = (expiry - created) / SECONDS_PER_DAY + 1;
            validity = days > MAX_VALIDITY_DAYS ? MAX_VALIDITY_DAYS : static_cast<std::uint16_t>(days);
            if (validity_days != nullptr) *validity_days = validity;
        }
        if (judged < created) return USAGE_NOT_YET_VALID;
        if (validity != 0 &&
            static_cast<std::int64_t>(judged) > static_cast<std::int64_t>(created) + validity * SECONDS_PER_DAY)
            return USAGE_EXPIRED;
    }
    const bool encr = usage != nullptr && std::strstr(usage, "ENCR") != nullptr;
    const bool sign = usage != nullptr && std::strstr(usage, "SIGN") != nullptr;
    if (encr && !sign) return USAGE_ENCRYPT_ONLY;
    if (sign && !encr) return USAGE_SIGN_ONLY;
    return USAGE_BOTH;
}

}  // namespace vek
