// Checking the certifications of a keyring and recording the results in
// their trust bytes.
#pragma once

namespace vek {

// Modes of dokeycheck.
inline constexpr int KEYCHECK_LIST = 0x00;       // the -kc command
inline constexpr int KEYCHECK_AFTER_ADD = 0x01;  // over the merged copy of a key addition

// Checks the signatures of the keyring `keyring` (a public one: signatures
// without a trust packet after them, such as compromise certificates, are
// passed over) and prints one line for each. KEYCHECK_LIST: every
// signature under the user IDs that `search` selects (null or empty: all),
// under the listing lines of their keys; KEYCHECK_AFTER_ADD: only
// signatures not checked before whose signer the user lookup table knows
// (the caller has built it), under "Checking signatures...". A signer
// missing from `keyring` is looked for in the PUBRING keyring too. A good
// signature gets SIG_CHECKED in its trust byte; a failed one trust 2
// without SIG_CHECKED; one by an unknown signer SIG_CHECKED and trust 0.
// Changed trust bytes are patched in place. Bad signatures (every failure
// but an unknown signer or an oversized key) are offered for removal
// ("Remove bad signatures (Y/n)?", yes in BATCHMODE), which rewrites the
// keyring through a copy, keeping a backup. KEYCHECK_LIST holds the
// keyring's lock throughout (the caller must not); with KEYCHECK_AFTER_ADD
// the file is the caller's own copy, not locked here. Returns 0 (also when
// the user keeps the bad signatures), -1 (cannot open, damaged keyring,
// lock or write failure), or the reader code that stopped the walk.
[[nodiscard]] int dokeycheck(const char* search, const char* keyring, int mode);

}  // namespace vek
