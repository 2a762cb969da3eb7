// The maintenance pass: recomputing the trust bytes of a public keyring
// from the keyring itself and the user's secret keyring.
//
// Pass 1 reads the public keyring into records and decides which keys are
// the user's own (ultimately trusted); pass 2 walks outwards from them along
// checked signatures, up to CERT_DEPTH steps, giving each signature its
// signer's owner trust and asking for the owner trust of keys that become
// completely valid; pass 3 (maint_final) recomputes each user ID's
// validity and rewrites in place only the trust bytes that changed. Pass 1
// keeps each trust byte as read and where its packet stands, so pass 3
// needs no second reading of the file, except where the file holds what
// the records cannot show (it then walks the file in step with them, and
// reports where they disagree). In check-only form nothing is written and
// nothing asked: the pass counts what would change and the questions it
// would ask.
#pragma once

#include <cstdint>
#include <cstdio>

#include "packet/ringreader.h"

#include "packet/keys.h"

namespace vek {

// One key ID of the keys that an addition copied in, newest first.
struct new_key_node {
    std::uint8_t key_id[KEYFRAGSIZE];
    new_key_node* next;
};

// Results of the pass besides a count of 0 or more and the keyring reader's
// codes (-2, -3).
inline constexpr int MAINT_ERROR = -1;          // cannot open, duplicate key, internal inconsistency
inline constexpr int MAINT_MISSING_TRUST = -7;  // a packet lacks its trust packet: not a public keyring

// Flags of check_and_update_trust.
inline constexpr int TRUST_CHECK_ONLY = 0x01;   // check, list, do not offer to update
inline constexpr int TRUST_SHOW_PASSES = 0x02;  // show what the passes find

// Runs the three passes over the public keyring `keyring`. Keys on
// `new_keys` that are also in the secret keyring are offered as ultimately
// trusted introducers. With `update` the changed trust bytes are written in
// place (holding the keyring's lock: the caller must not hold it) and
// questions may be asked; without, nothing is written or asked. With `show`
// the passes print what they find. Returns the number of trust bytes changed
// (or that would change) plus the owner-trust questions not asked, or
// MAINT_ERROR, MAINT_MISSING_TRUST, or a reader code. The keyring list and
// the user lookup table are closed at the end.
[[nodiscard]] int maintenance_pass(const char* keyring, const new_key_node* new_keys, bool update, bool show);

// The pass after a change to `keyring`: updating, not showing.
[[nodiscard]] int maint_update(const char* keyring, const new_key_node* new_keys);

// Decides whether the key at `key_position` of the open public keyring
// `ring`, with trust byte `trust`, may be ultimately trusted: it must be in
// the open secret keyring `secret` with the same n and e; a key not yet
// axiomatic is confirmed only when the user says so (never in BATCHMODE);
// and when `backup` (the BAKRING keyring, `backup_name`) is open the secret
// certificate must match the one there byte for byte. Returns 0 when
// confirmed, nonzero otherwise. The offset of `ring` is restored.
[[nodiscard]] int confirm_own_key(keyring_reader& ring, long key_position, std::uint8_t trust, keyring_reader* secret,
                                  keyring_reader* backup, const char* backup_name);

// The -km command (and the trust check after -kc): a check-only pass over
// `keyring`; with nothing to change, the trust listing. Otherwise the
// pending questions are reported; unless TRUST_CHECK_ONLY (or the user
// declines to continue) the pass runs again, asking and updating, on a
// copy, whose listing is shown; the copy replaces the keyring (with a
// backup) when the user agrees. With TRUST_SHOW_PASSES the first pass
// shows its work. The BAKRING setting names the backup secret keyring that
// own keys are compared against. Returns as maintenance_pass.
[[nodiscard]] int check_and_update_trust(const char* keyring, int flags);

}  // namespace vek
