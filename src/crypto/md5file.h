// MD5 over file contents, read in 1024-byte chunks: from an open stream for
// a given count, from a named file to its end, or from one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/md5.h"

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
void digest_block(md5_context& ctx, const void* buffer, std::size_t length,
                  std::uint8_t* digest_out);

}  // namespace vek
