// Usage marks and expiry dates carried in user IDs.
//
// The usage text of a user ID is its trailing parenthesised comment (from
// the '(' that matches the final ')', nesting counted, to the end), or the
// whole user ID when it begins with `usage_prefix`. In it, "ENCR" restricts
// the key to encryption, "SIGN" to signing (both: no restriction), and
// "EXPIRE:yyyy-mm-dd" gives the last day of use, taken at local midnight
// (mktime, so TZ applies). A validity period stored in the key wins over
// the comment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

// A user ID that begins with this mailbox prefix is its own usage text.
inline constexpr char usage_prefix[] = "usage@";

// Results of check_key_usage.
inline constexpr int USAGE_BOTH = 0;
inline constexpr int USAGE_ENCRYPT_ONLY = 1;
inline constexpr int USAGE_SIGN_ONLY = 2;
inline constexpr int USAGE_NOT_YET_VALID = -2;
inline constexpr int USAGE_EXPIRED = -3;

// Judges the key of `user_id` (terminated text; bytes after the 255th are
// ignored) at time `*when`, or now plus TZFIX when `when` is null. Without
// `key_created` no time checks are made. `validity_days` (may be null) is
// the key's stored validity; when it is 0 an "EXPIRE:" date sets it to the
// whole days from creation to the expiry date, plus one. Time checks come
// first: -3 for an expiry date before creation or a time after the end of
// the validity, -2 for a time before creation; then 1, 2 or 0 by the marks.
[[nodiscard]] int check_key_usage(const char* user_id, const std::uint32_t* when, const std::uint32_t* key_created,
                                  std::uint16_t* validity_days);

// The same for a user ID whose length (up to its terminator) the caller
// knows: `length` bytes, terminated after them.
[[nodiscard]] int check_key_usage_of(const char* user_id, std::size_t length, const std::uint32_t* when,
                                     const std::uint32_t* key_created, std::uint16_t* validity_days);

// Results of check_expiry_option.
inline constexpr int EXPIRY_ABSENT = 0;    // no "EXPIRE:" in the usage text
inline constexpr int EXPIRY_DATE = 1;      // followed by a real calendar day
inline constexpr int EXPIRY_GARBLED = -1;  // followed by anything else

// Judges the "EXPIRE:" mark in the usage text of a user ID about to be put
// on a new key, more strictly than check_key_usage reads one: the date must
// be a day that exists (year 1000 to 9999, the month's true length, leap
// years counted), not just three numbers. Whether it lies in the past is
// left to check_key_usage.
[[nodiscard]] int check_expiry_option(const char* user_id);

}  // namespace vek
