// Deflate compressor: writes a raw deflate stream (RFC 1951: no header, no
// checksum, last block marked final and padded to a byte boundary) whose
// back-references reach at most DEFLATE_MAX_DISTANCE bytes, so that any
// decompressor with an 8192-byte window expands it.
//
// The matcher is fixed: lazy matching with good length 8, lazy limit 64,
// chain length 128, longest match 258, matches of length 3 only up to 4096
// bytes back. All working storage is static (one compression at a time,
// single-threaded): a 16384-byte sliding window, 32768 hash heads, 8192
// chain links and symbol buffers for 32767 symbols. The sliding window and
// the literal buffer are overwritten with zeros when a compression ends.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vek {

inline constexpr unsigned DEFLATE_MAX_DISTANCE = 7930;  // 8192 - (258 + 3 + 1)

// Failure codes: deflate_memory's output did not fit; compress_to_stream
// met a read or write error.
inline constexpr int DEFLATE_NO_ROOM = -1;
inline constexpr int DEFLATE_IO_FAILED = -2;

// Compresses the whole file behind `input`, read from its start whatever the
// stream's position, and appends the stream to `output` at its current
// position, flushing it at the end. An empty input writes nothing at all.
// Returns 0, or DEFLATE_IO_FAILED after a read error on the input or a write
// error on the output: "\nCompression/decompression error\n" goes to
// standard error once, and the compression stops there (its output is then
// incomplete).
[[nodiscard]] int compress_to_stream(std::FILE* input, std::FILE* output);

// The same compression from memory to memory (for callers that hold the
// data, and for measuring the coder without file system costs). Writes the
// stream of `size` bytes at `data` into `out`, which has room for `capacity`
// bytes. Returns the stream's length (0 for an empty input), or
// DEFLATE_NO_ROOM when it does not fit; then `out` holds a prefix of it. deflate_bound(size) bytes
// always suffice.
[[nodiscard]] long deflate_memory(const unsigned char* data, std::size_t size, unsigned char* out,
                                  std::size_t capacity);

// An upper bound of the stream length for `size` input bytes.
std::size_t deflate_bound(std::size_t size);

}  // namespace vek
