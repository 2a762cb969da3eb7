// Taking things out of a keyring: a whole key or one of its user IDs (-kr),
// and chosen certifications under one user ID (-krs). Both rewrite the
// keyring through a temporary copy under its rewrite lock, keeping the old
// one as ".bak".
#pragma once

#include <cstddef>

namespace vek {

// Removes the key that `search` selects from the keyring `ring` (a buffer of
// `capacity` bytes; ".vek" is added to a name without extension): the whole
// key, or, for a key with several user IDs when the user says so, one user
// ID with its signatures. Asks before removing unless FORCE. With
// `also_secret` (no keyring was named), then offers to do the same in the
// SECRING keyring when the key is there too. Returns 0 (also after "Key not
// found in key ring"), or -1: no search string, the keyring cannot be read
// or rewritten, the user declined, or no user ID was chosen.
[[nodiscard]] int remove_key_or_user_id(const char* search, char* ring, std::size_t capacity, bool also_secret);

// Lists the certifications under the user ID that `search` selects in
// `ring` and removes those the user chooses, each with its trust packet.
// Returns 0 (also for a key not found or without signatures), or -1: no
// search string, or the keyring cannot be read or rewritten.
[[nodiscard]] int prune_signatures(const char* search, char* ring, std::size_t capacity);

}  // namespace vek
