// IDEA in 64-bit cipher feedback mode with a zero initial vector, as a byte
// stream that continues across calls, and the message body form built on it
// (a 10-byte check prefix, a resynchronisation, then the data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/idea.h"

namespace vek {

struct cfb_context {
    // The register as it was before the most recent block encryption: the
    // eight ciphertext bytes before the current block.
    std::uint8_t last_register[IDEA_BLOCK_SIZE];
    // The feedback register: keystream after a block encryption; each byte is
    // replaced by the ciphertext byte made from it.
    std::uint8_t register_[IDEA_BLOCK_SIZE];
    idea_schedule schedule;
    // Keystream bytes of register_ not used yet (0 to 8); the next one is at
    // position 8 - pending.
    std::int32_t pending;
};

// Expands the 16-byte key, clears the register (the initial vector is always
// zero) and sets pending to 0.
void cfb_start(cfb_context& ctx, const std::uint8_t key[IDEA_KEY_SIZE]);

// Encrypt or decrypt `length` bytes from `in` to `out`, continuing the stream
// of earlier calls. `in` and `out` may be the same buffer (or not overlap).
void cfb_encrypt(cfb_context& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t length);
void cfb_decrypt(cfb_context& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t length);

// Realigns the stream on the last eight ciphertext bytes, so that the next
// byte starts a fresh block. Changes nothing right after a multiple of 8.
void cfb_resync(cfb_context& ctx);

// Overwrites the whole context with zeros.
void cfb_end(cfb_context& ctx);

// Size of the key material of cfb_transform_body: the 16-byte key followed
// by 8 random bytes for the check prefix.
inline constexpr std::size_t CFB_KEY_MATERIAL_SIZE = IDEA_KEY_SIZE + 8;
inline constexpr std::size_t CFB_PREFIX_SIZE = 10;

// Codes of cfb_transform_body.
inline constexpr int CFB_WRONG_KEY = -2;
inline constexpr int CFB_TRUNCATED = -3;

// Moves a message body through the cipher under key material bytes 0-15.
// Encrypting: writes the 10-byte prefix (material bytes 16-23, then 22 and 23
// again) encrypted, resynchronises, then encrypts `length` bytes of `in`.
// Decrypting: `length` counts the prefix too; reads and decrypts the prefix,
// gives CFB_WRONG_KEY without writing anything when its last two bytes do
// not repeat the two before, resynchronises, then decrypts the rest.
// A negative `length` means: up to the end of `in`. Returns 0; CFB_TRUNCATED
// when `in` ends before the count (a prefix shorter than 10 bytes included)
// or a write to `out` falls short. The context and buffer are wiped.
[[nodiscard]] int cfb_transform_body(const std::uint8_t material[CFB_KEY_MATERIAL_SIZE], bool decrypt, std::FILE* in,
                                     std::FILE* out, long length);

}  // namespace vek
