// Warnings about a public key before it is used: revoked by its owner, or
// not tied to its user ID with complete confidence.
//
// The confidence is the user ID's trust byte in the public keyring: bits
// 0-1 its legitimacy (0 undefined, 1 untrusted, 2 marginal, 3 complete) and
// bit 7 the user's earlier approval of the key anyway.
#pragma once

#include <cstdint>

namespace vek {

inline constexpr std::uint8_t USER_ID_LEGITIMACY_MASK = 0x03;
inline constexpr std::uint8_t USER_ID_LEGITIMACY_COMPLETE = 0x03;
inline constexpr std::uint8_t USER_ID_APPROVED = 0x80;

// Results of trust_warnings.
inline constexpr int TRUST_GO_AHEAD = 0;
inline constexpr int TRUST_REVOKED_SIGNER = 1;  // revoked, but only a signature is being checked
inline constexpr int TRUST_REFUSED = -1;        // revoked, or the user said no

// Judges the key at `key_position` of the keyring `public_keyring` for
// `user_id` (one of its user IDs, matched exactly; its trust byte is the
// one read). A revoked key prints its listing line and the revocation
// warning: TRUST_REVOKED_SIGNER when `checking_signature`, else
// TRUST_REFUSED. A key of less than complete legitimacy is warned about;
// unless it was approved before, when checking a signature, in filter mode
// or in BATCHMODE, "Are you sure you want to use this public key (y/N)? " is
// asked: no gives TRUST_REFUSED, yes sets the approval bit of the trust byte
// in the keyring file in place. Otherwise TRUST_GO_AHEAD.
[[nodiscard]] int trust_warnings(const char* public_keyring, long key_position, const char* user_id,
                                 bool checking_signature);

}  // namespace vek
