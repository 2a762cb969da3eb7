// Public-key encryption: one random IDEA session key, one CTB_RSA_SESSKEY
// packet per distinct recipient key holding it under that key's RSA public
// key, then one CTB_CKE packet holding the data under the session key.
//
// Session key block (the RSA plaintext, 19 bytes): cipher 1 (IDEA), the 16
// key bytes, and checksum16 of the key bytes, most significant byte first.
//
// CTB_RSA_SESSKEY body (header with the smallest length field that fits):
//   version (packet_version), the recipient's 8-byte key ID, algorithm 1
//   (RSA), the encrypted block as a wire-form integer.
// So the body length is 12 + the integer's magnitude bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "packet/keys.h"

namespace vek {

inline constexpr int SESSION_CIPHER_IDEA = 1;
inline constexpr int SESSION_ALGORITHM_RSA = 1;
inline constexpr std::size_t SESSION_BLOCK_SIZE = 19;  // cipher byte, 16 key bytes, checksum
// Smallest recipient modulus, in bytes (256 bits).
inline constexpr int RECIPIENT_MODULUS_MIN_BYTES = 32;
inline constexpr int ENCRYPT_FAILED = -1;  // encryptfile's failure code

// Key IDs that already have a packet in this message, so that a key named
// twice is encrypted to once. `ids` has room for `capacity` IDs.
struct used_key_ids {
    std::uint8_t (*ids)[KEYFRAGSIZE] = nullptr;
    int capacity = 0;
    int count = 0;
};

// Writes one CTB_RSA_SESSKEY packet for the key that `user_id` selects in
// the keyring `public_keyring` (a search string as keyring_find_key takes
// it; quietly when settings.quiet), holding `session_block` encrypted to it.
// A signing-only key found for a user ID that contains "SIGN" is replaced by
// the key found for that user ID with its first "SIGN" turned into "ENCR".
// A key whose ID is already in `used` is passed over silently; otherwise its
// ID is recorded. Keys not found, out of their validity, refused by the
// trust checks (trust_warnings), shorter than 256 bits or failing the RSA
// step are skipped with a message naming the recipient text. Returns
// `count` + 1 when a packet was written, else `count`. Integer buffers are
// wiped.
[[nodiscard]] int encrypt_to_recipient(std::FILE* out, const char* user_id,
                                       const std::uint8_t session_block[SESSION_BLOCK_SIZE], const char* public_keyring,
                                       used_key_ids& used, int count);

// Encrypts `infile` into `outfile` for the recipients (user ID search
// strings, ending at a null or empty entry), in their order, and with
// ENCRYPTTOSELF the user's own key last: MYETSID, or when that is empty the
// user ID of the default key of the secret keyring (kept in MYETSID for the
// rest of the run). `randomizer` is the 16-byte digest a preceding signing
// step kept; when null the MD5 of the first 4096 bytes of the input is used.
// The data is compressed first when `compress` is on; `input_name` is the
// name the diagnostics show for it. Returns 0, or
// ENCRYPT_FAILED when the list is empty, a file cannot be opened or created
// ("\n\aCan't open plaintext file '%s'\n", "\n\aCan't create ciphertext
// file '%s'\n"), no recipient could be used, or writing failed. The session key block and the
// key material are wiped on every return.
[[nodiscard]] int encryptfile(const char* const* recipients, const char* infile, const char* outfile, bool compress,
                              const char* input_name, const std::uint8_t* randomizer = nullptr);

}  // namespace vek
