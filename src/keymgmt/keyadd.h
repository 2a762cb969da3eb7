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

// Whether the first question of the offers to certify has been asked.
struct offer_state {
    bool asked = false;
};

// Offers the user to certify the new key `key_id` of the keyring `ring`
// (the addition's own copy) with the user's own key (MYNAME, else the first
// key of the secret keyring), unless it is revoked, a secret key, or its
// first user ID is completely valid already. The first offer of an
// addition asks whether to certify any at all. A certification made is
// followed by the maintenance pass over `ring`. Returns 0 (go on with the
// next key), 1 (the user wants to certify none) or -1.
[[nodiscard]] int offer_certification(const std::uint8_t key_id[KEYFRAGSIZE], const char* ring, offer_state& state);

// The counters of the last addto_keyring.
[[nodiscard]] const add_counters& last_add_counters();

// addto_keyring on `keyfile` and, when that fails and the file holds
// armor, on each armored section in turn. Returns 0 when any succeeded;
// else -1, after "No keys found in '<keyfile>'." when no key certificate
// was found at all.
[[nodiscard]] int add_keys_from_file(const char* keyfile, const char* ring);

}  // namespace vek
