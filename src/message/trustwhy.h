// Why a key is not known to belong to its user ID, and what to do about it:
// the lines that follow the warning about a key of less than complete
// legitimacy.
#pragma once

namespace vek {

// Prints on message_stream, for the key at `key_position` of
// `public_keyring` and its user ID `user_id` (matched exactly), what the
// trust data says: how many certifications the user ID has and how many of
// them are by signers trusted completely (or ultimately) and marginally,
// against COMPLETES_NEEDED and MARGINALS_NEEDED; the nearest certification
// path from one of the user's own (ultimately trusted) keys, or that there
// is none; and the next step: compare the fingerprint with the key's
// owner, then certify the key with "vek -ks". Nothing when the keyring
// cannot be read. The working precision is restored.
void explain_legitimacy(const char* public_keyring, long key_position, const char* user_id);

}  // namespace vek
