// User ID tests of the keyring sorter: the name a key is sorted under, and
// the test for user IDs that look bogus.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veksort {

// Longest user ID text (in bytes) that is shown and normalised; the rest of a
// longer packet is ignored there (the bogus test still sees all of it).
inline constexpr size_t MAX_USER_ID = 255;

// A user ID longer than this many characters counts as bogus.
inline constexpr size_t BOGUS_USER_ID_LENGTH = 150;

// Mail domain reserved for made-up addresses; a user ID with an address in it
// counts as bogus.
inline constexpr std::string_view BOGUS_MAIL_DOMAIN = "@example.invalid";

// Normalises a user ID into the text it is sorted under: the leading run of
// letters, white space, '.' and '-' (when not empty), without trailing
// blanks, '>' and '-', in upper case, without a leading '<', without one
// closing " I", " II", " III", " JR." or " M.D.", and with the word after the
// last space moved to the front ("John Q. Public <jqp@x>" -> "PUBLICJOHN Q.").
// The text ends at its first NUL byte. The result is not cut to any length.
[[nodiscard]] std::string sort_name_of(std::string_view user_id);

// True when the user ID holds one of the fixed suspicious substrings
// (compared case-sensitively, BOGUS_MAIL_DOMAIN among them) or is longer than
// BOGUS_USER_ID_LENGTH.
[[nodiscard]] bool is_bogus_user_id(std::string_view user_id);

}  // namespace veksort
