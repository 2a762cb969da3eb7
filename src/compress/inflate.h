// Inflate decompressor for raw deflate streams (RFC 1951: stored, fixed and
// dynamic blocks) with an 8192-byte history: a back-reference may reach at
// most 8192 bytes back, and never before the first byte of the output.
//
// Results, 0 or a negative code. In brackets, the number each case had in
// the decompressor's first interface, whose failure codes were positive:
//   INFLATE_OK (0)  the stream was decoded and all of the output written;
//   INFLATE_NO_DATA (-1)  no compressed data at all (the message "\nERROR:
//       unexpected end of compressed data input.\n" goes to standard error),
//       or the output could not be written at the end;
//   INFLATE_BAD_DATA (1)  the input ended inside the stream, a stored block's
//       length check failed, a code-length table was bad (incomplete, or a
//       repeat with no length before it or past the declared count), a
//       dynamic block declared more than 286 literal/length or 30 distance
//       codes, or an invalid code was met (a literal/length code 286 or 287, a
//       distance code 30 or 31, a code not in an incomplete table, a block
//       with no end-of-block code, a distance beyond 8192 bytes or beyond the
//       data written so far);
//   INFLATE_BAD_CODE (2)  a block of the reserved type 3, or an
//       over-subscribed code;
//   INFLATE_NO_TABLE_MEMORY (3)  the decoding tables ran out of room
//       ("\n*** inflate out of memory *** ");
//   INFLATE_NO_BUFFERS (4)  the buffers could not be allocated ("error:  can't
//       allocate unzip buffers\n");
//   INFLATE_WRITE_FAILED (none: the run ended there with exit status 1)  a
//       write to the output stream failed while decoding ("\nWrite
//       error.\n"); the decoding stops there.
// Messages go to standard error. A dynamic block may have an empty distance
// code (all literals) or one of a single one-bit code, as RFC 1951 allows.
// On any failure the output may hold part of the data.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vek {

inline constexpr int INFLATE_OK = 0;
inline constexpr int INFLATE_NO_DATA = -1;
inline constexpr int INFLATE_BAD_DATA = -2;
inline constexpr int INFLATE_BAD_CODE = -3;
inline constexpr int INFLATE_NO_TABLE_MEMORY = -4;
inline constexpr int INFLATE_NO_BUFFERS = -5;
inline constexpr int INFLATE_WRITE_FAILED = -6;

inline constexpr unsigned INFLATE_WINDOW = 8192;

// Decodes the deflate stream that runs from the current position of `input`
// to its end and writes the data to `output`. Returns one of the results
// above. The input is read in pieces of 16384 bytes, so its stream position
// is not meaningful afterwards. A write that fails while decoding gives
// INFLATE_WRITE_FAILED; a failure of the last write (or of the final flush)
// gives INFLATE_NO_DATA.
[[nodiscard]] int expand_from_stream(std::FILE* input, std::FILE* output);

// The same decoding from memory to memory. Decodes the `size` bytes at `data`
// into `out`, which has room for `capacity` bytes, and stores the number of
// bytes written in `*out_len`. Returns the results above; output that does
// not fit gives INFLATE_NO_DATA (with a prefix of the data in `out`).
[[nodiscard]] int inflate_memory(const unsigned char* data, std::size_t size, unsigned char* out, std::size_t capacity,
                                 std::size_t* out_len);

}  // namespace vek
