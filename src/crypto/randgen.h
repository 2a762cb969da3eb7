// The deterministic random byte generator that IDEA drives, beside the
// random pool that feeds it. Its fresh input comes from the pool, handed in
// by the caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/idea.h"

namespace vek {

// The random byte generator's state. The system keeps one, in the random
// module.
struct rand_gen {
    std::uint8_t output[IDEA_BLOCK_SIZE];  // current output block
    idea_schedule schedule;
    std::int32_t left;                   // bytes of `output` not handed out yet
    std::uint8_t seed[IDEA_BLOCK_SIZE];  // running state
};

// Where rand_gen_byte gets fresh bytes from: fills `length` bytes of
// `buffer`. In the program this is the random pool's pool_take.
using rand_gen_input = void (*)(std::uint8_t* buffer, std::size_t length);

// Keys the generator: expands `key`, copies the 8-byte `seed`, sets left to 0
// so that the first byte makes a new block.
void rand_gen_start(rand_gen& gen, const std::uint8_t key[IDEA_KEY_SIZE], const std::uint8_t seed[IDEA_BLOCK_SIZE]);

// The next generator byte. When the block is used up a new one is made from
// 8 bytes T drawn through `take`: output = IDEA(seed ^ T), then
// seed = IDEA(output ^ T); T is wiped. Bytes of a block are handed out from
// the last to the first.
std::uint8_t rand_gen_byte(rand_gen& gen, rand_gen_input take);

// Overwrites the whole generator with zeros.
void rand_gen_end(rand_gen& gen);

}  // namespace vek
