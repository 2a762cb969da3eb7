#include "crypto/idea.h"

#include "platform/wipe.h"

namespace vek {

namespace {

// Multiplication modulo 2^16 + 1, where the operand 0 stands for 2^16. With
// p = a * b = hi * 2^16 + lo and 2^16 = -1 (mod 2^16 + 1), p = lo - hi. When
// lo < hi the 32-bit difference wraps, its high half is all ones, and
// subtracting that half adds the missing 1 modulo 2^16. A zero operand gives
// 2^16 * b = -b, so the result is 1 - a - b taken modulo 2^16.
inline std::uint32_t mul(std::uint32_t a, std::uint32_t b) {
    std::uint32_t p = a * b;
    if (p != 0) {
        std::uint32_t lo = p & 0xffffu, hi = p >> 16;
        return (lo - hi + (lo < hi)) & 0xffffu;
    }
    return (1 - a - b) & 0xffffu;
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
    wipe(&hi, sizeof hi);
    wipe(&lo, sizeof lo);
}

std::uint64_t idea_block64(std::uint64_t block, const idea_schedule& schedule) {
    const std::uint16_t* k = schedule.subkey;
    std::uint32_t x1 = static_cast<std::uint32_t>(block >> 48) & 0xffffu;
    std::uint32_t x2 = static_cast<std::uint32_t>(block >> 32) & 0xffffu;
    std::uint32_t x3 = static_cast<std::uint32_t>(block >> 16) & 0xffffu;
    std::uint32_t x4 = static_cast<std::uint32_t>(block) & 0xffffu;

    // Words are kept in 32-bit registers; only their low 16 bits matter.
    // mul() takes and gives 16-bit values: x1 is always a product or the
    // exclusive or of two, while the other words are masked where the
    // additions may have carried past bit 15.
#pragma GCC unroll 8
    for (int round = 0; round < IDEA_ROUNDS; ++round, k += 6) {
        x1 = mul(x1, k[0]);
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
    x1 = mul(x1, k[0]);
    x3 = (x3 + k[1]) & 0xffffu;
    x2 = (x2 + k[2]) & 0xffffu;
    x4 = mul(x4 & 0xffffu, k[3]);
    return static_cast<std::uint64_t>(x1) << 48 | static_cast<std::uint64_t>(x3) << 32 |
           static_cast<std::uint64_t>(x2) << 16 | x4;
}

void idea_block(const std::uint8_t in[IDEA_BLOCK_SIZE], std::uint8_t out[IDEA_BLOCK_SIZE],
                const idea_schedule& schedule) {
    std::uint64_t b = 0;
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) b = b << 8 | in[i];
    b = idea_block64(b, schedule);
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i) out[i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
}

}  // namespace vek
