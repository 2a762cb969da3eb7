// MD5 message digest (RFC 1321): a caller-owned context fed any number of
// times, the one-shot form for short buffers, and the bare compression
// function that the random pool uses as its mixing step.
//
// A digest is a plain 16-byte array: the four state words A, B, C, D, each
// written least significant byte first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::size_t MD5_DIGEST_SIZE = 16;
inline constexpr std::size_t MD5_BLOCK_SIZE = 64;

struct md5_context {
    std::uint32_t state[4];              // A, B, C, D
    std::uint32_t bit_count[2];          // message length in bits, low word first
    std::uint8_t block[MD5_BLOCK_SIZE];  // input not yet compressed
};

// Sets the RFC 1321 initial state and a zero bit count. The block buffer is
// left as it is: it is only read after being filled.
void md5_start(md5_context& ctx);

// Adds `length` bytes to the message. Any length, zero included, may be fed
// any number of times; `bytes` is not read when `length` is 0 and may then be
// null. Whole 64-byte pieces are compressed straight from the input.
void md5_feed(md5_context& ctx, const void* bytes, std::size_t length);

// Pads the message, writes its 16-byte digest to `digest` and then
// overwrites the whole context with zeros. The context must be started again
// before further use.
void md5_finish(std::uint8_t digest[MD5_DIGEST_SIZE], md5_context& ctx);

// Digest of one buffer: start, one feed, finish. The context it uses lives on
// the stack and is wiped by md5_finish.
void md5_buffer(const void* bytes, std::size_t length, std::uint8_t digest[MD5_DIGEST_SIZE]);

// The compression function alone: updates the four state words with one
// 64-byte block read as sixteen little-endian words. No padding, no count.
void md5_compress(std::uint32_t state[4], const std::uint8_t block[MD5_BLOCK_SIZE]);

}  // namespace vek
