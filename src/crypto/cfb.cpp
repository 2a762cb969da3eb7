#include "crypto/cfb.h"

#include <cstring>

#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/progress.h"

namespace vek {

namespace {

inline void next_block(cfb_context& ctx) {
    std::memcpy(ctx.last_register, ctx.register_, IDEA_BLOCK_SIZE);
    idea_block(ctx.register_, ctx.register_, ctx.schedule);
    ctx.pending = IDEA_BLOCK_SIZE;
}

// One routine for both directions: the register always receives the
// ciphertext byte, which is the output when encrypting and the input when
// decrypting.
template <bool Decrypt>
void cfb_run(cfb_context& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    // Finish the block in progress byte by byte.
    while (length > 0 && ctx.pending > 0) {
        std::size_t at = IDEA_BLOCK_SIZE - static_cast<std::size_t>(ctx.pending--);
        std::uint8_t x = *in++;
        std::uint8_t y = x ^ ctx.register_[at];
        ctx.register_[at] = Decrypt ? x : y;
        *out++ = y;
        --length;
    }
    // Whole blocks, eight bytes at a time, with the register held in a
    // 64-bit number (first byte most significant) between blocks.
    if (length >= IDEA_BLOCK_SIZE) {
        std::uint64_t reg = get_be64(ctx.register_);
        std::uint64_t last = reg;
        if (Decrypt) {
            // Every cipher input is a ciphertext block already at hand (the
            // register, then the blocks of `in` before each one), so a whole
            // group of blocks is encrypted at once.
            constexpr std::size_t GROUP = 256;
            std::uint64_t feed[GROUP], stream[GROUP];
            while (length >= IDEA_BLOCK_SIZE) {
                std::size_t count = length / IDEA_BLOCK_SIZE;
                if (count > GROUP) count = GROUP;
                feed[0] = reg;
                for (std::size_t j = 1; j < count; ++j) feed[j] = get_be64(in + 8 * (j - 1));
                reg = get_be64(in + 8 * (count - 1));
                last = feed[count - 1];
                idea_blocks64(feed, stream, count, ctx.schedule);
                for (std::size_t j = 0; j < count; ++j) put_be64(out + 8 * j, get_be64(in + 8 * j) ^ stream[j]);
                in += 8 * count;
                out += 8 * count;
                length -= 8 * count;
            }
            wipe(stream, sizeof stream);
            wipe(feed, sizeof feed);
        }
        while (length >= IDEA_BLOCK_SIZE) {
            last = reg;
            const std::uint64_t k = idea_block64(reg, ctx.schedule);
            const std::uint64_t x = get_be64(in);
            const std::uint64_t y = x ^ k;
            reg = Decrypt ? x : y;
            put_be64(out, y);
            in += 8;
            out += 8;
            length -= 8;
        }
        put_be64(ctx.last_register, last);
        put_be64(ctx.register_, reg);
        ctx.pending = 0;
    }
    // The start of a new block for the tail.
    if (length > 0) {
        next_block(ctx);
        while (length > 0) {
            std::size_t at = IDEA_BLOCK_SIZE - static_cast<std::size_t>(ctx.pending--);
            std::uint8_t x = *in++;
            std::uint8_t y = x ^ ctx.register_[at];
            ctx.register_[at] = Decrypt ? x : y;
            *out++ = y;
            --length;
        }
    }
}

}  // namespace

void cfb_start(cfb_context& ctx, const std::uint8_t key[IDEA_KEY_SIZE]) {
    idea_expand_key(ctx.schedule, key);
    std::memset(ctx.last_register, 0, sizeof ctx.last_register);
    std::memset(ctx.register_, 0, sizeof ctx.register_);
    ctx.pending = 0;
}

void cfb_encrypt(cfb_context& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    cfb_run<false>(ctx, in, out, length);
}

void cfb_decrypt(cfb_context& ctx, const std::uint8_t* in, std::uint8_t* out, std::size_t length) {
    cfb_run<true>(ctx, in, out, length);
}

void cfb_resync(cfb_context& ctx) {
    if (ctx.pending <= 0) return;
    std::size_t used = IDEA_BLOCK_SIZE - static_cast<std::size_t>(ctx.pending);
    // The last eight ciphertext bytes: the unused tail of the previous block's
    // ciphertext, then the bytes made so far in this block.
    std::uint8_t reg[IDEA_BLOCK_SIZE];
    std::memcpy(reg, ctx.last_register + used, IDEA_BLOCK_SIZE - used);
    std::memcpy(reg + (IDEA_BLOCK_SIZE - used), ctx.register_, used);
    std::memcpy(ctx.register_, reg, IDEA_BLOCK_SIZE);
    wipe(reg, sizeof reg);
    ctx.pending = 0;
}

void cfb_end(cfb_context& ctx) { wipe(&ctx, sizeof ctx); }

int cfb_transform_body(const std::uint8_t material[CFB_KEY_MATERIAL_SIZE], bool decrypt, std::FILE* in, std::FILE* out,
                       long length) {
    // Large pieces, so that a large body takes few reads and writes.
    constexpr std::size_t BUFFER_SIZE = 64 * 1024;
    std::uint8_t buffer[BUFFER_SIZE];
    cfb_context ctx;
    cfb_start(ctx, material);
    int result = 0;
    const bool to_end = length < 0;

    if (decrypt) {
        std::uint8_t prefix[CFB_PREFIX_SIZE];
        std::size_t got =
            (to_end || length >= static_cast<long>(CFB_PREFIX_SIZE)) ? std::fread(prefix, 1, CFB_PREFIX_SIZE, in) : 0;
        if (got < CFB_PREFIX_SIZE) {
            result = CFB_TRUNCATED;
        } else {
            cfb_decrypt(ctx, prefix, prefix, CFB_PREFIX_SIZE);
            if (prefix[6] != prefix[8] || prefix[7] != prefix[9]) result = CFB_WRONG_KEY;
            if (!to_end) length -= static_cast<long>(CFB_PREFIX_SIZE);
        }
        wipe(prefix, sizeof prefix);
    } else {
        std::uint8_t prefix[CFB_PREFIX_SIZE];
        std::memcpy(prefix, material + IDEA_KEY_SIZE, 8);
        prefix[8] = prefix[6];
        prefix[9] = prefix[7];
        cfb_encrypt(ctx, prefix, prefix, CFB_PREFIX_SIZE);
        if (std::fwrite(prefix, 1, CFB_PREFIX_SIZE, out) != CFB_PREFIX_SIZE) result = CFB_TRUNCATED;
        wipe(prefix, sizeof prefix);
    }

    if (result == 0) {
        cfb_resync(ctx);
        const progress_task task = decrypt ? progress_task::decrypting : progress_task::encrypting;
        progress_meter meter =
            to_end ? progress_meter(task, in) : progress_meter(task, static_cast<std::uint64_t>(length));
        while (to_end || length > 0) {
            std::size_t want =
                (to_end || length > static_cast<long>(BUFFER_SIZE)) ? BUFFER_SIZE : static_cast<std::size_t>(length);
            std::size_t got = std::fread(buffer, 1, want, in);
            if (got == 0) {
                if (!to_end || std::ferror(in)) result = CFB_TRUNCATED;
                break;
            }
            if (decrypt)
                cfb_decrypt(ctx, buffer, buffer, got);
            else
                cfb_encrypt(ctx, buffer, buffer, got);
            if (std::fwrite(buffer, 1, got, out) != got) {
                result = CFB_TRUNCATED;
                break;
            }
            meter.advance(got);
            if (!to_end) length -= static_cast<long>(got);
        }
    }

    cfb_end(ctx);
    wipe(buffer, sizeof buffer);
    return result;
}

}  // namespace vek
