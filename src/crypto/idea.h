// The IDEA block cipher (64-bit block, 128-bit key, 8 rounds and an output
// transformation), encryption direction only: cipher feedback decrypts with
// the encryption schedule. Blocks and keys are read and written as 16-bit
// words, most significant byte first.
//
// Also here: the deterministic random byte generator that IDEA drives. Its
// fresh input comes from the random pool, handed in by the caller.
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

// The random byte generator's state. The system keeps one, in the random
// module.
struct rand_gen {
    std::uint8_t output[IDEA_BLOCK_SIZE];  // current output block
    idea_schedule schedule;
    std::int32_t left;                     // bytes of `output` not handed out yet
    std::uint8_t seed[IDEA_BLOCK_SIZE];    // running state
};

// Where rand_gen_byte gets fresh bytes from: fills `length` bytes of
// `buffer`. In the program this is the random pool's pool_take.
using rand_gen_input = void (*)(std::uint8_t* buffer, std::size_t length);

// Keys the generator: expands `key`, copies the 8-byte `seed`, sets left to 0
// so that the first byte makes a new block.
void rand_gen_start(rand_gen& gen, const std::uint8_t key[IDEA_KEY_SIZE],
                    const std::uint8_t seed[IDEA_BLOCK_SIZE]);

// The next generator byte. When the block is used up a new one is made from
// 8 bytes T drawn through `take`: output = IDEA(seed ^ T), then
// seed = IDEA(output ^ T); T is wiped. Bytes of a block are handed out from
// the last to the first.
std::uint8_t rand_gen_byte(rand_gen& gen, rand_gen_input take);

// Overwrites the whole generator with zeros.
void rand_gen_end(rand_gen& gen);

}  // namespace vek
