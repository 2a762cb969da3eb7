// Conventionally encrypted data (the CTB_CKE packet): 0xA6 and the true
// 4-byte body length, then the body under IDEA in cipher feedback: a 10-byte
// check prefix (eight random bytes, then the 7th and 8th again), a
// resynchronisation, and the payload (a compressed packet when compression
// applied, else the packets as they came). Used with a pass-phrase key
// here, and with a random session key by public-key encryption.
#pragma once

#include <cstdint>
#include <cstdio>

#include "crypto/cfb.h"

namespace vek {

// Results of idea_decryptfile, encrypt_data_packet and idea_encryptfile.
inline constexpr int CKE_DECRYPTED = 1;            // the output holds the next layer
inline constexpr int CKE_FAILED = -1;              // files, header, no pass phrase, write error
inline constexpr int CKE_BAD_KEY = CFB_WRONG_KEY;  // -2: every key tried was wrong
inline constexpr int CKE_DAMAGED = CFB_TRUNCATED;  // -3: body cut short or not writable

// Writes one complete CTB_CKE packet at the current position of `out`,
// holding the whole of `in` (rewound first), compressed into a compressed
// packet first when `compress` is on (through a wiped temporary file in the
// TMP directory; when none can be made the data goes in uncompressed);
// `input_name` is the name the diagnostics show for the data.
// `key_block` is the 24-byte key material: bytes 0-15 the IDEA key, 16-23
// the random prefix bytes. The header is written as 0xA6 with a zero length
// and patched with the true body length afterwards; `out` is left at the
// packet's end. Returns 0, or CKE_FAILED when writing failed (message
// printed) or the body exceeds 4 GiB - 1. The key block is not cleared.
[[nodiscard]] int encrypt_data_packet(const std::uint8_t key_block[CFB_KEY_MATERIAL_SIZE], std::FILE* in,
                                      std::FILE* out, bool compress, const char* input_name);

// Encrypts the file `infile` into `outfile` under a pass-phrase key: the
// first given key (passphrase_take_given), or else a
// phrase typed twice (ask_passphrase); BATCHMODE without a listed key fails
// at once, and the empty phrase, listed or typed (or no input to type it
// from), is refused with a message. Random prefix bytes come from
// make_session_key; `input_name` is passed to encrypt_data_packet. Prints
// its own messages. Returns 0 or CKE_FAILED; every key buffer is wiped.
[[nodiscard]] int idea_encryptfile(const char* infile, const char* outfile, bool compress, const char* input_name);

// Decrypts the CTB_CKE packet at the start of `infile` into `outfile`.
// Candidate keys are the given keys in order (passphrase_use::message: one
// that fails stays on the list; the one that works is used up);
// then up to two typed phrases, each failure printing "\n\aError:  Bad
// pass phrase.\n". A key is wrong unless the check prefix repeats and the
// first payload byte begins a packet the decoder knows (is_known_packet).
// In BATCHMODE nothing is asked. A length code 3 packet
// is read to the end of the file. Returns CKE_DECRYPTED; CKE_FAILED (files,
// bad header, no or empty phrase, write error); CKE_BAD_KEY or CKE_DAMAGED,
// after which `outfile` is removed (scrubbed when it is a temporary file).
[[nodiscard]] int idea_decryptfile(const char* infile, const char* outfile);

}  // namespace vek
