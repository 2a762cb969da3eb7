/*
 * Hashes a byte stream in 64-byte blocks, with all progress kept in the caller's context. A
 * message goes through md5_start, then md5_feed as often as needed, then md5_finish; md5_buffer
 * runs that sequence on a local context. Feeding tops up a partly filled block, compresses whole
 * blocks directly from the input and stores the tail. The fill level of the block is not stored
 * but derived from the bit count, so count and buffer must change together. Finishing pads inside
 * the same buffer.
 */
#include "crypto/md5.h"

#include <cstring>

#include "platform/wipe.h"
#include "support/byteorder.h"

namespace vek {

namespace {

// s must stay between 1 and 31, because a shift by 32 is undefined; the steps below use 4 to 23.
inline std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The four round functions, in forms that keep the dependency on the newest
// word (b) short; they give the textbook values. G's two terms have no bit in
// common, so their sum is their union and the term without b can be added
// early.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Sets a to b + rotl(a + f(b, c, d) + xk + t, s), modulo 2^32. The arguments a and b are expanded
// more than once, so they must be plain variables.
#define MD5_STEP(f, a, b, c, d, xk, s, t) \
    do {                                  \
        (a) += (xk) + (t);                \
        (a) += f((b), (c), (d));          \
        (a) = rotl((a), (s)) + (b);       \
    } while (0)

#define MD5_STEP_G(a, b, c, d, xk, s, t)  \
    do {                                  \
        (a) += (xk) + (t) + ((c) & ~(d)); \
        (a) += (b) & (d);                 \
        (a) = rotl((a), (s)) + (b);       \
    } while (0)

}  // namespace

void md5_compress(std::uint32_t state[4], const std::uint8_t block[MD5_BLOCK_SIZE]) {
    // Message words are read straight from the block, so no copy of the
    // (possibly secret) input is left on the stack.
#define X(k) get_le32(block + 4 * (k))
    // The rounds work on copies because the old state is needed again for the additions at the
    // end.
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Round one takes the words in order. From line to line the variables move one place, so the
    // word just written is the next step's b: this step writes a, and the next passes a in second
    // position.
    MD5_STEP(MD5_F, a, b, c, d, X(0), 7, 0xd76aa478u);
    MD5_STEP(MD5_F, d, a, b, c, X(1), 12, 0xe8c7b756u);
    MD5_STEP(MD5_F, c, d, a, b, X(2), 17, 0x242070dbu);
    MD5_STEP(MD5_F, b, c, d, a, X(3), 22, 0xc1bdceeeu);
    MD5_STEP(MD5_F, a, b, c, d, X(4), 7, 0xf57c0fafu);
    MD5_STEP(MD5_F, d, a, b, c, X(5), 12, 0x4787c62au);
    MD5_STEP(MD5_F, c, d, a, b, X(6), 17, 0xa8304613u);
    MD5_STEP(MD5_F, b, c, d, a, X(7), 22, 0xfd469501u);
    MD5_STEP(MD5_F, a, b, c, d, X(8), 7, 0x698098d8u);
    MD5_STEP(MD5_F, d, a, b, c, X(9), 12, 0x8b44f7afu);
    MD5_STEP(MD5_F, c, d, a, b, X(10), 17, 0xffff5bb1u);
    MD5_STEP(MD5_F, b, c, d, a, X(11), 22, 0x895cd7beu);
    MD5_STEP(MD5_F, a, b, c, d, X(12), 7, 0x6b901122u);
    MD5_STEP(MD5_F, d, a, b, c, X(13), 12, 0xfd987193u);
    MD5_STEP(MD5_F, c, d, a, b, X(14), 17, 0xa679438eu);
    MD5_STEP(MD5_F, b, c, d, a, X(15), 22, 0x49b40821u);

    // Round two takes word (1 + 5i) mod 16 at step i, giving 1, 6, 11, 0 and so on.
    MD5_STEP_G(a, b, c, d, X(1), 5, 0xf61e2562u);
    MD5_STEP_G(d, a, b, c, X(6), 9, 0xc040b340u);
    MD5_STEP_G(c, d, a, b, X(11), 14, 0x265e5a51u);
    MD5_STEP_G(b, c, d, a, X(0), 20, 0xe9b6c7aau);
    MD5_STEP_G(a, b, c, d, X(5), 5, 0xd62f105du);
    MD5_STEP_G(d, a, b, c, X(10), 9, 0x02441453u);
    MD5_STEP_G(c, d, a, b, X(15), 14, 0xd8a1e681u);
    MD5_STEP_G(b, c, d, a, X(4), 20, 0xe7d3fbc8u);
    MD5_STEP_G(a, b, c, d, X(9), 5, 0x21e1cde6u);
    MD5_STEP_G(d, a, b, c, X(14), 9, 0xc33707d6u);
    MD5_STEP_G(c, d, a, b, X(3), 14, 0xf4d50d87u);
    MD5_STEP_G(b, c, d, a, X(8), 20, 0x455a14edu);
    MD5_STEP_G(a, b, c, d, X(13), 5, 0xa9e3e905u);
    MD5_STEP_G(d, a, b, c, X(2), 9, 0xfcefa3f8u);
    MD5_STEP_G(c, d, a, b, X(7), 14, 0x676f02d9u);
    MD5_STEP_G(b, c, d, a, X(12), 20, 0x8d2a4c8au);

    // Round three takes word (5 + 3i) mod 16: 5, 8, 11, 14, 1.
    MD5_STEP(MD5_H, a, b, c, d, X(5), 4, 0xfffa3942u);
    MD5_STEP(MD5_H, d, a, b, c, X(8), 11, 0x8771f681u);
    MD5_STEP(MD5_H, c, d, a, b, X(11), 16, 0x6d9d6122u);
    MD5_STEP(MD5_H, b, c, d, a, X(14), 23, 0xfde5380cu);
    MD5_STEP(MD5_H, a, b, c, d, X(1), 4, 0xa4beea44u);
    MD5_STEP(MD5_H, d, a, b, c, X(4), 11, 0x4bdecfa9u);
    MD5_STEP(MD5_H, c, d, a, b, X(7), 16, 0xf6bb4b60u);
    MD5_STEP(MD5_H, b, c, d, a, X(10), 23, 0xbebfbc70u);
    MD5_STEP(MD5_H, a, b, c, d, X(13), 4, 0x289b7ec6u);
    MD5_STEP(MD5_H, d, a, b, c, X(0), 11, 0xeaa127fau);
    MD5_STEP(MD5_H, c, d, a, b, X(3), 16, 0xd4ef3085u);
    MD5_STEP(MD5_H, b, c, d, a, X(6), 23, 0x04881d05u);
    MD5_STEP(MD5_H, a, b, c, d, X(9), 4, 0xd9d4d039u);
    MD5_STEP(MD5_H, d, a, b, c, X(12), 11, 0xe6db99e5u);
    MD5_STEP(MD5_H, c, d, a, b, X(15), 16, 0x1fa27cf8u);
    MD5_STEP(MD5_H, b, c, d, a, X(2), 23, 0xc4ac5665u);

    // Round four takes word 7i mod 16: 0, 7, 14, 5, 12.
    MD5_STEP(MD5_I, a, b, c, d, X(0), 6, 0xf4292244u);
    MD5_STEP(MD5_I, d, a, b, c, X(7), 10, 0x432aff97u);
    MD5_STEP(MD5_I, c, d, a, b, X(14), 15, 0xab9423a7u);
    MD5_STEP(MD5_I, b, c, d, a, X(5), 21, 0xfc93a039u);
    MD5_STEP(MD5_I, a, b, c, d, X(12), 6, 0x655b59c3u);
    MD5_STEP(MD5_I, d, a, b, c, X(3), 10, 0x8f0ccc92u);
    MD5_STEP(MD5_I, c, d, a, b, X(10), 15, 0xffeff47du);
    MD5_STEP(MD5_I, b, c, d, a, X(1), 21, 0x85845dd1u);
    MD5_STEP(MD5_I, a, b, c, d, X(8), 6, 0x6fa87e4fu);
    MD5_STEP(MD5_I, d, a, b, c, X(15), 10, 0xfe2ce6e0u);
    MD5_STEP(MD5_I, c, d, a, b, X(6), 15, 0xa3014314u);
    MD5_STEP(MD5_I, b, c, d, a, X(13), 21, 0x4e0811a1u);
    MD5_STEP(MD5_I, a, b, c, d, X(4), 6, 0xf7537e82u);
    MD5_STEP(MD5_I, d, a, b, c, X(11), 10, 0xbd3af235u);
    MD5_STEP(MD5_I, c, d, a, b, X(2), 15, 0x2ad7d2bbu);
    MD5_STEP(MD5_I, b, c, d, a, X(9), 21, 0xeb86d391u);

    // Adding the old state keeps the block function from being run backwards; without it each step
    // could be undone from the output.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef X
#undef MD5_STEP
#undef MD5_F
#undef MD5_STEP_G
#undef MD5_H
#undef MD5_I

void md5_start(md5_context& ctx) {
    ctx.state[0] = 0x67452301u;
    ctx.state[1] = 0xefcdab89u;
    ctx.state[2] = 0x98badcfeu;
    ctx.state[3] = 0x10325476u;
    ctx.bit_count[0] = 0;
    ctx.bit_count[1] = 0;
}

void md5_feed(md5_context& ctx, const void* bytes, std::size_t length) {
    if (length == 0) return;
    const auto* in = static_cast<const std::uint8_t*>(bytes);

    // Bytes already waiting in the block, from the count before this feed.
    std::size_t used = (ctx.bit_count[0] >> 3) & 0x3f;

    // The count is a 64-bit number in two halves. The low half takes length * 8 modulo 2^32 and a
    // wrapped sum shows as a smaller value; the bits shifted out are length >> 29. Feeding 2^29
    // bytes adds 0 to the low word and 1 to the high one. The fill level above has to be taken
    // before this update.
    const std::uint32_t low_add = static_cast<std::uint32_t>(length << 3);
    const std::uint32_t old_low = ctx.bit_count[0];
    ctx.bit_count[0] = old_low + low_add;
    if (ctx.bit_count[0] < old_low) ctx.bit_count[1] += 1;
    ctx.bit_count[1] += static_cast<std::uint32_t>(length >> 29);

    if (used != 0) {
        std::size_t room = MD5_BLOCK_SIZE - used;
        // Strictly less: input that fills the block exactly is compressed now, so between calls at
        // most 63 bytes wait. With 60 waiting, a feed of 3 is only stored, while a feed of 4
        // completes the block.
        if (length < room) {
            std::memcpy(ctx.block + used, in, length);
            return;
        }
        std::memcpy(ctx.block + used, in, room);
        md5_compress(ctx.state, ctx.block);
        in += room;
        length -= room;
    }
    while (length >= MD5_BLOCK_SIZE) {
        md5_compress(ctx.state, in);
        in += MD5_BLOCK_SIZE;
        length -= MD5_BLOCK_SIZE;
    }
    // The block is empty by this point, so the tail of 1 to 63 bytes starts at offset 0, where the
    // next call's fill level expects it.
    if (length != 0) std::memcpy(ctx.block, in, length);
}

void md5_finish(std::uint8_t digest[MD5_DIGEST_SIZE], md5_context& ctx) {
    std::size_t used = (ctx.bit_count[0] >> 3) & 0x3f;
    // There is always room for this byte, since md5_feed never leaves a full block behind.
    ctx.block[used++] = 0x80;
    // A 55-byte message reaches 56 here and fits in one block; a 56-byte message reaches 57 and
    // needs a second.
    if (used > 56) {
        // No room for the 8-byte count: pad out this block and start another.
        std::memset(ctx.block + used, 0, MD5_BLOCK_SIZE - used);
        md5_compress(ctx.state, ctx.block);
        used = 0;
    }
    std::memset(ctx.block + used, 0, 56 - used);
    // The padding was written straight into the block and not fed, so the count still covers the
    // message alone.
    put_le32(ctx.block + 56, ctx.bit_count[0]);
    put_le32(ctx.block + 60, ctx.bit_count[1]);
    md5_compress(ctx.state, ctx.block);

    for (int i = 0; i < 4; ++i) put_le32(digest + 4 * i, ctx.state[i]);
    wipe(&ctx, sizeof ctx);
}

void md5_buffer(const void* bytes, std::size_t length, std::uint8_t digest[MD5_DIGEST_SIZE]) {
    md5_context ctx;
    md5_start(ctx);
    md5_feed(ctx, bytes, length);
    md5_finish(digest, ctx);
}

}  // namespace vek
