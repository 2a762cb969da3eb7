/*
 * Stretches a key, a seed and caller-supplied input into a byte stream, one block per refill;
 * rand_gen_start must come before the first rand_gen_byte.
 */
#include "crypto/randgen.h"

#include "platform/wipe.h"

namespace vek {

void rand_gen_start(rand_gen& gen, const std::uint8_t key[IDEA_KEY_SIZE], const std::uint8_t seed[IDEA_BLOCK_SIZE]) {
    idea_expand_key(gen.schedule, key);
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) gen.seed[i] = seed[i];
    gen.left = 0;
}

std::uint8_t rand_gen_byte(rand_gen& gen, rand_gen_input take) {
    if (gen.left <= 0) {
        std::uint8_t t[IDEA_BLOCK_SIZE];
        take(t, sizeof t);
        for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) gen.output[i] = gen.seed[i] ^ t[i];
        idea_block(gen.output, gen.output, gen.schedule);
        // Needs the already encrypted output and the same t, so t is wiped only afterwards.
        for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) gen.seed[i] = gen.output[i] ^ t[i];
        idea_block(gen.seed, gen.seed, gen.schedule);
        wipe(t, sizeof t);
        gen.left = IDEA_BLOCK_SIZE;
    }
    // After a refill left is 8, so output[7] goes out first and output[0] last.
    return gen.output[--gen.left];
}

// Also zeroes the schedule, so rand_gen_start must run again before further use.
void rand_gen_end(rand_gen& gen) { wipe(&gen, sizeof gen); }

}  // namespace vek
