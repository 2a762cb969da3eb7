// The IDEA block cipher (64-bit block, 128-bit key, 8 rounds and an output
// transformation), encryption direction only: cipher feedback decrypts with
// the encryption schedule. Blocks and keys are read and written as 16-bit
// words, most significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::size_t IDEA_KEY_SIZE = 16;
inline constexpr std::size_t IDEA_BLOCK_SIZE = 8;
inline constexpr int IDEA_ROUNDS = 8;
inline constexpr int IDEA_SUBKEYS = 6 * IDEA_ROUNDS + 4;  // 52

// The 52 encryption subkeys. Each further group of eight is taken from the
// key rotated left by 25 bits.
struct idea_schedule {
    std::uint16_t subkey[IDEA_SUBKEYS];
};

// Expands a 16-byte key into `schedule`.
void idea_expand_key(idea_schedule& schedule, const std::uint8_t key[IDEA_KEY_SIZE]);

// Encrypts one 8-byte block from `in` to `out`; they may be the same buffer.
void idea_block(const std::uint8_t in[IDEA_BLOCK_SIZE], std::uint8_t out[IDEA_BLOCK_SIZE],
                const idea_schedule& schedule);

// The same on a block held as one 64-bit number whose most significant byte
// is the block's first byte. The stream routines keep blocks in this form.
std::uint64_t idea_block64(std::uint64_t block, const idea_schedule& schedule);

// Encrypts `count` independent blocks in the form of idea_block64, from
// in[0..count) to out[0..count) (which may be the same array), several at a
// time: eight interleaved in portable code, 16 or 32 in the 16-bit lanes of
// AVX2 or AVX-512BW where the processor has them. Same results as
// idea_block64 on each block.
void idea_blocks64(const std::uint64_t* in, std::uint64_t* out, std::size_t count, const idea_schedule& schedule);

// The paths of idea_blocks64. At start the widest the processor has is
// chosen, or the one the build names with VEK_CIPHER_PATH when the processor
// has it.
inline constexpr int IDEA_PATH_PORTABLE = 0;
inline constexpr int IDEA_PATH_AVX2 = 1;
inline constexpr int IDEA_PATH_AVX512 = 2;

// Whether this build and processor can run `path`.
bool idea_path_available(int path);

// Makes `path` the one in use. Returns 0, or -1 (nothing changed) when it is
// not available.
[[nodiscard]] int idea_select_path(int path);

// The path in use.
int idea_current_path();

}  // namespace vek
