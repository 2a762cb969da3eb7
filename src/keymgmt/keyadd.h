// Adding the keys of a key file to a keyring: new keys are copied in, and
// keys the keyring holds already are merged (a compromise certificate, new
// user IDs, new and newer certifications). The work is done on a temporary
// copy that replaces the keyring at the end, the old one kept as ".bak",
// all under the keyring's rewrite lock.
#pragma once

#include <cstdint>

#include "packet/keys.h"

namespace vek {

// What one addition brought in.
struct add_counters {
    int keys = 0;
    int signatures = 0;
    int user_ids = 0;
    int revocations = 0;
};

// Adds the key file `keyfile` to the keyring `ring` (public or secret; made
// when it does not exist). The first pass copies the keys the keyring lacks
// (in INTERACTIVE mode after a description and a question; a key without
// user ID never), each key, user ID and signature of a public key followed
// by a trust packet 0; the second merges the keys both files hold. A key
// whose key ID the keyring holds with another modulus is reported as
// suspicious and left out. Nothing new: "No new keys or signatures in
// keyfile." and the keyring is not touched. Returns 0 (also for nothing
// new) or -1: the key file cannot be opened (message) or does not begin
// with a key certificate (silent), holds one key twice ("Key file contains
// duplicate keys"), a file cannot be read or written, or the keyring
// cannot be locked or replaced. On failure the keyring is as it was.
[[nodiscard]] int addto_keyring(const char* keyfile, const char* ring);

// The counters of the last addto_keyring.
[[nodiscard]] const add_counters& last_add_counters();

// addto_keyring on `keyfile` and, when that fails and the file holds
// armor, on each armored section in turn. Returns 0 when any succeeded;
// else -1, after "No keys found in '<keyfile>'." when no key certificate
// was found at all.
[[nodiscard]] int add_keys_from_file(const char* keyfile, const char* ring);

}  // namespace vek
