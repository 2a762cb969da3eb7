// The trust listing: owner trust, validity and signature trust of every key
// of a public keyring, in aligned columns.
#pragma once

namespace vek {

// Lists the trust of every key of `keyring` on message_stream. Signers are
// named through the user lookup table (built here from the keyring list,
// with `keyring` added, and closed afterwards). Returns 0; -1 after "Can't
// open key ring file"; -7 when a key or user ID lacks its trust packet; or
// the reader code (-2, -3) that stopped the walk.
[[nodiscard]] int list_trust(const char* keyring);

}  // namespace vek
