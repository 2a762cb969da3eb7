// The keyring listing: one line per key whose user IDs match a search
// string, its other matching user IDs, and as asked its fingerprint and the
// certifications on its user IDs.
#pragma once

#include <cstdio>

#include "packet/ringreader.h"

namespace vek {

// Exit statuses of list_keyring for a search string (without one: 0).
inline constexpr int LIST_ONE_MATCH = 0;
inline constexpr int LIST_SEVERAL_MATCHES = 1;
inline constexpr int LIST_NO_MATCH = 67;

// The name of the signer `signer` (8-byte key ID), searched for directly
// (no lookup table): the first user ID of that key in the keyring `ring` or,
// failing that, in the PUBRING keyring, copied into `name` (USER_ID_BUFFER
// bytes) without control characters. False when neither holds the key (or
// it has no user ID).
[[nodiscard]] bool listed_signer_name(const char* ring, const unsigned char* signer, char* name);

// Lists the keys of the open keyring `f` (named `ring` in messages) whose
// user IDs contain `search` (any case; "0x" and hex digits search the key
// IDs; null or empty matches every key) on `out`:
//   pub  1024/ABCD1234 2026/12/23 Alice <a@example.org>
// with the marker "? " (unreadable), "- " (disabled), "< " (not yet valid),
// "> " (expired) after the type; "*** KEY REVOKED ***" for a revoked key;
// further matching user IDs indented; an "Expire:" or "no expire" line for
// keys with an expiry date or one use only; with `fingerprints` the
// fingerprint line; with `signatures` one line per certification under a
// matching user ID ("sig"/"rev", the identification mark, the signer's key
// ID and name from the user lookup table, or from the keyrings of the
// keyring list when it is not built; unknown signers only with
// UNKNOWN_CERTS). Adds the number of keys listed to `*count`. Returns 0 at
// the end of the file, or the reader code (-2, -3) of a packet that is no
// keyring packet after "Could not read key from file". A long keyring is
// listed in spans side by side (with `signatures` only for every key, when
// the table can be made at once): the lines are the same, and the reader's
// offset is then left anywhere.
[[nodiscard]] int list_matching_keys(keyring_reader& f, std::FILE* out, const char* search, const char* ring,
                                     bool signatures, bool fingerprints, int* count);

// The -kv command: lists the keys of the keyring `ring` that match `search`
// (null or empty: all) on standard output, under the ring's name and the
// header line, and ends with the count. With `signatures` the signers are
// named from `ring` and PUBRING through the user lookup table. Returns LIST_ONE_MATCH,
// LIST_SEVERAL_MATCHES or LIST_NO_MATCH for a search string (0 without
// one); -1 after "Can't open key ring file" when the ring cannot be read;
// the reader code of list_matching_keys when the listing stopped.
[[nodiscard]] int list_keyring(const char* search, const char* ring, bool signatures, bool fingerprints);

}  // namespace vek
