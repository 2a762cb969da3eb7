// Certifying other people's keys, withdrawing certifications, revoking
// one's own key and disabling keys on the public keyring.
//
// Every signature is made with the user's own secret key and inserted into a
// copy of the keyring that then replaces it (the old one kept as ".bak"),
// under the keyring's lock. The caller runs the maintenance pass afterwards.
#pragma once

#include <cstdint>

#include "packet/keys.h"

namespace vek {

// Certifies the key whose user ID `target` selects in `keyring` with the
// user's key named by `signer` (a user ID search string; empty: the first
// key of the secret keyring). Checks the signer is on `keyring` and usable
// for signing (an ENCR name is retried as SIGN), shows the target with its
// fingerprint, refuses expired or future keys, then add_certification in
// batch form when BATCHMODE is on. Returns 0 or -1.
[[nodiscard]] int certify_key(const char* target, const char* signer, const char* keyring);

// Adds a certification by the key `signer_id` (named `signer_name`) to the
// user ID that `target` selects in the key at `key_position`
// (`key_length` bytes) of `keyring`. Refuses a user ID the signer has
// signed (or revoked) already. Unless `batch`, asks whether the user is
// certain and how the identity was checked (classes 0x11-0x13, else 0x10;
// batch: 0x10). The signer's secret key is unlocked (asking for the pass
// phrase even when a remembered one works, except in batch form). The
// certification goes in as the first signature under the user ID with a
// trust packet 0xC7. Returns 0 or -1.
[[nodiscard]] int add_certification(const char* keyring, long key_position, long key_length, const char* target,
                                    const std::uint8_t signer_id[KEYFRAGSIZE], const char* signer_name, bool batch);

// Withdraws the user's certification of the key whose user ID `target`
// selects in `keyring`, signing with the key named `signer`: checks as
// certify_key (a key that is not yet valid may be handled, an expired one
// not), then write_certification_revocation. Returns 0 or -1.
[[nodiscard]] int revoke_certification(const char* target, const char* signer, const char* keyring);

// Writes a class 0x30 signature by `signer_id` under the user ID `target` of
// the key at `key_position` of `keyring`, which the signer must have
// certified. Unless `batch`, asks first. The signer's earlier certification
// stays beside it; the revocation goes in first under the user ID with a
// trust packet 0x00. Returns 0 or -1.
[[nodiscard]] int write_certification_revocation(const char* keyring, long key_position, long key_length,
                                                 const char* target, const std::uint8_t signer_id[KEYFRAGSIZE],
                                                 const char* signer_name, bool batch);

// Revokes the user's own key `key_id` for good: a class 0x20 signature by
// the key itself, placed right after its certificate and trust packet in
// `keyring` (no trust packet of its own). Refuses a key revoked already;
// an expired or future key only after "Revoke anyway? (y/N)". Returns 0 or
// -1.
[[nodiscard]] int issue_compromise_certificate(const std::uint8_t key_id[KEYFRAGSIZE], const char* keyring);

// The -kd command: for a key whose secret key the user has, offers to
// revoke it (issue_compromise_certificate); otherwise, or when declined,
// offers to disable the key (or enable it again when disabled) by patching
// the disabled bit of its trust byte in place. Returns 0, or -1 when not
// found, declined, or `keyring` is not a public keyring.
[[nodiscard]] int disable_or_revoke_key(const char* search, const char* keyring);

}  // namespace vek
