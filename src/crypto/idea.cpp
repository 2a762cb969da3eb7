#include "crypto/idea.h"

#include <string.h>  // explicit_bzero

namespace vek {

namespace {

// Multiplication modulo 2^16 + 1, where the operand 0 stands for 2^16. With
// p = a * b = hi * 2^16 + lo and 2^16 = -1 (mod 2^16 + 1), p = lo - hi; the
// borrow when lo < hi is made good by adding 1. A zero operand gives
// 2^16 * b = -b, so the result is 1 - a - b taken modulo 2^16.
inline std::uint16_t mul(std::uint32_t a, std::uint32_t b) {
    std::uint32_t p = a * b;
    if (p != 0) {
        std::uint32_t lo = p & 0xffffu;
        std::uint32_t hi = p >> 16;
        return static_cast<std::uint16_t>(lo - hi + (lo < hi));
    }
    return static_cast<std::uint16_t>(1 - a - b);
}

}  // namespace

void idea_expand_key(idea_schedule& schedule, const std::uint8_t key[IDEA_KEY_SIZE]) {
    // The key as one 128-bit number in two halves, rotated 25 bits left after
    // each group of eight subkeys.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | key[i];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | key[i];
    int n = 0;
    while (true) {
        for (int i = 0; i < 8 && n < IDEA_SUBKEYS; ++i, ++n) {
            std::uint64_t half = i < 4 ? hi : lo;
            schedule.subkey[n] = static_cast<std::uint16_t>(half >> (48 - 16 * (i & 3)));
        }
        if (n == IDEA_SUBKEYS) break;
        std::uint64_t new_hi = hi << 25 | lo >> 39;
        std::uint64_t new_lo = lo << 25 | hi >> 39;
        hi = new_hi;
        lo = new_lo;
    }
    explicit_bzero(&hi, sizeof hi);
    explicit_bzero(&lo, sizeof lo);
}

void idea_block(const std::uint8_t in[IDEA_BLOCK_SIZE], std::uint8_t out[IDEA_BLOCK_SIZE],
                const idea_schedule& schedule) {
    const std::uint16_t* k = schedule.subkey;
    std::uint32_t x1 = static_cast<std::uint32_t>(in[0]) << 8 | in[1];
    std::uint32_t x2 = static_cast<std::uint32_t>(in[2]) << 8 | in[3];
    std::uint32_t x3 = static_cast<std::uint32_t>(in[4]) << 8 | in[5];
    std::uint32_t x4 = static_cast<std::uint32_t>(in[6]) << 8 | in[7];

    // Words are kept in 32-bit registers; only their low 16 bits matter, and
    // mul() and the final stores reduce them.
    for (int round = 0; round < IDEA_ROUNDS; ++round, k += 6) {
        x1 = mul(x1 & 0xffffu, k[0]);
        x2 += k[1];
        x3 += k[2];
        x4 = mul(x4 & 0xffffu, k[3]);
        std::uint32_t s3 = x3;
        x3 = mul((x3 ^ x1) & 0xffffu, k[4]);
        std::uint32_t s2 = x2;
        x2 = mul(((x2 ^ x4) + x3) & 0xffffu, k[5]);
        x3 += x2;
        x1 ^= x2;
        x4 ^= x3;
        x2 ^= s3;
        x3 ^= s2;
    }
    x1 = mul(x1 & 0xffffu, k[0]);
    x3 += k[1];
    x2 += k[2];
    x4 = mul(x4 & 0xffffu, k[3]);

    out[0] = static_cast<std::uint8_t>(x1 >> 8);
    out[1] = static_cast<std::uint8_t>(x1);
    out[2] = static_cast<std::uint8_t>(x3 >> 8);
    out[3] = static_cast<std::uint8_t>(x3);
    out[4] = static_cast<std::uint8_t>(x2 >> 8);
    out[5] = static_cast<std::uint8_t>(x2);
    out[6] = static_cast<std::uint8_t>(x4 >> 8);
    out[7] = static_cast<std::uint8_t>(x4);
}

void rand_gen_start(rand_gen& gen, const std::uint8_t key[IDEA_KEY_SIZE],
                    const std::uint8_t seed[IDEA_BLOCK_SIZE]) {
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
        for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) gen.seed[i] = gen.output[i] ^ t[i];
        idea_block(gen.seed, gen.seed, gen.schedule);
        explicit_bzero(t, sizeof t);
        gen.left = IDEA_BLOCK_SIZE;
    }
    return gen.output[--gen.left];
}

void rand_gen_end(rand_gen& gen) { explicit_bzero(&gen, sizeof gen); }

}  // namespace vek
