// Editing a key: for one's own key, ultimate trust, a new user ID (primary
// or not) and a new pass phrase; for anyone else's, the owner trust.
#pragma once

#include <cstddef>

namespace vek {

// Writes a copy of the public keyring `keyring` with a user ID packet for
// `user_id` and a trust packet 0x03 inserted at the file offset `position`,
// and installs it with a backup. The caller holds the keyring's lock.
// Returns 0 or -1.
[[nodiscard]] int insert_user_id(const char* keyring, const char* user_id, long position);

// The -ke command on the key that `search` selects in the keyring `keyring`
// (a buffer of `capacity` bytes; a secret keyring is replaced by PUBRING,
// ".vek" added where the name does not exist). Holds the locks of both
// keyrings while it changes them. Returns 0 or -1.
[[nodiscard]] int edit_key(const char* search, char* keyring, std::size_t capacity);

}  // namespace vek
