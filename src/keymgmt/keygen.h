// Generating a new RSA key pair and putting it at the front of the secret
// and public keyrings.
#pragma once

#include <cstdint>

namespace vek {

// Smallest and largest modulus the dialogue makes; menu choices 1, 2 and 3
// stand for 1024, 1535 and 2048 bits.
inline constexpr int KEYGEN_SMALLEST_MODULUS = 384;
inline constexpr int KEYGEN_LARGEST_MODULUS = 8192;

inline constexpr int KEYGEN_FAILED = -1;

// The modulus size that `text` asks for: its leading decimal digits (0 when
// there are none), 1/2/3 taken as menu choices, then clamped to 384..8192.
// 0 means no usable answer.
[[nodiscard]] int keygen_modulus_bits(const char* text);

// The key generation dialogue. First makes sure that new files can be made
// beside both keyrings, then asks for what is missing: the modulus size when
// `size_text` is empty (a menu), the user ID when `user_id` is null, and a
// pass phrase (typed twice; an empty one, said so, leaves the secret key
// unprotected). An "EXPIRE:" date that is no real day is garbled; one that has
// passed is reported and a typed user ID asked for again. `exponent_text`
// gives the public exponent's size in bits (empty: the default); the four
// numbers are the low-bit patterns of the primes. Writes the secret and public
// certificates to the front of the SECRING and PUBRING keyrings (the old ones
// kept as ".bak"), holding both keyrings' locks from the first read to the
// last rename (support/rewritelock.h: it waits for a run that holds them and
// gives up after LOCK_TIMEOUT_SECONDS). Returns 0, or KEYGEN_FAILED when a
// keyring's directory cannot be written, an answer was empty, the options
// garbled or expired (given with -u), the end of input came at the pass phrase
// (quietly or with a message), generation failed, or a keyring could not be
// updated.
[[nodiscard]] int keygen_dialogue(const char* size_text, const char* exponent_text, std::uint32_t p_value,
                                  std::uint32_t q_value, std::uint32_t p_mask, std::uint32_t q_mask,
                                  const char* user_id);

// The "-kg" command on its operands: [size [exponent size [p value [q value [p
// mask [q mask]]]]]]. The two sizes are cut to 5 characters; without a p value
// all four numbers are 1, with one the q value defaults to 1 and the masks to
// all ones. With -u and a non-empty MYNAME that is the user ID. Returns the
// exit status EXIT_OK, or EXIT_INVALID_ARGUMENTS in filter mode or BATCHMODE,
// where nothing may be asked; or KEYGEN_FAILED after "\aKeygen error. " with
// settings.pending_exit_code set to EXIT_KEYGEN_ERROR, so the run ends with
// the usage hint.
[[nodiscard]] int key_command_generate(const char* const* operands, int count);

}  // namespace vek
