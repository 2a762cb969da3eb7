// MD5 over file contents, read in 1024-byte chunks: from an open stream for
// a given count, from a named file to its end, or from one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/md5.h"
#include "support/progress.h"

namespace vek {

inline constexpr std::size_t DIGEST_CHUNK = 1024;

// Codes of digest_stream and digest_file.
inline constexpr int DIGEST_CANT_OPEN = -1;
inline constexpr int DIGEST_READ_ERROR = -2;

// Starts `ctx` afresh and feeds it up to `count` bytes read from the current
// position of `stream`, stopping early at end of file. The context is left
// open for the caller to feed more or finish. Returns the number of bytes
// digested, or DIGEST_READ_ERROR when the stream reports a read error.
[[nodiscard]] long digest_stream(md5_context& ctx, std::FILE* stream, long count);

// Starts `ctx` afresh and feeds it the whole file `name` (binary). Returns 0;
// DIGEST_CANT_OPEN after printing "\n\aCan't open file '%s'\n" when the file
// cannot be opened; DIGEST_READ_ERROR after "\n\aFile read error.\n" when
// reading fails part way (the context then holds a partial digest).
[[nodiscard]] int digest_file(md5_context& ctx, const char* name);

// Feeds `length` bytes of `buffer` to an already started `ctx`. When
// `digest_out` is not null the digest is finished into it and the whole
// context is overwritten with zeros.
void digest_block(md5_context& ctx, const void* buffer, std::size_t length, std::uint8_t* digest_out);

// Codes of digest_copy.
inline constexpr int DIGEST_COPY_READ_FAILED = -1;   // a read error, or the input ended before `count`
inline constexpr int DIGEST_COPY_WRITE_FAILED = -2;  // a short write

// The copy of data that is digested on its way: reads `count` bytes
// (COPY_TO_END: all, support/copy.h) from the current position of `in` in
// blocks of COPY_CHUNK, feeding each to the started `ctx` and writing it to
// `out` (either may be null). The block buffer is wiped. A long digest
// shows the progress line of `task`. Returns 0, DIGEST_COPY_READ_FAILED or
// DIGEST_COPY_WRITE_FAILED.
[[nodiscard]] int digest_copy(md5_context* ctx, std::FILE* in, std::uint64_t count, std::FILE* out,
                              progress_task task = progress_task::none);

}  // namespace vek
