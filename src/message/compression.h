// The compressed packet: 0xA3 (type 8, no length field, runs to the end of
// the file), the algorithm byte 1 (deflate), then the raw deflate stream of
// the whole input. The compressor writes nothing at all for an empty input,
// and a missing stream is not valid deflate (no block, so no final block):
// for an empty input the packet carries the two-byte stream of one final,
// empty fixed block (03 00), which every inflater reads as no data. Readers
// accept any length code (a length field, when present, is read and
// ignored) but require type 8 and algorithm 1, and refuse a packet with no
// stream.
#pragma once

#include <cstdio>

namespace vek {

inline constexpr int COMPRESS_ALGORITHM_DEFLATE = 1;

// Status of squish_file, expand_compressed and write_compressed_packet.
inline constexpr int COMPRESSION_FAILED = -1;
// expand_compressed: the output holds the next layer.
inline constexpr int COMPRESSION_EXPANDED = 1;

// True when the first 8 bytes of the file `file_name` (zeros when it cannot
// be read) show none of the known compressed or archive formats, so that
// deflating it is likely to pay off.
[[nodiscard]] bool worth_compressing(const char* file_name);

// Writes to `out`, at its current position, the compressed packet of the
// whole file behind `in` (read from its start): A3 01 and the deflate
// stream (03 00 for an empty file); flushes `out`. Returns 0, or COMPRESSION_FAILED after the Disk
// full / File write error message when `out` shows a write error. (A read
// or write error inside the deflate stage itself ends the run through
// exitVEK(EXIT_COMPRESS_ERROR).)
[[nodiscard]] int write_compressed_packet(std::FILE* in, std::FILE* out);

// Compresses the file `infile` into a new compressed packet in `outfile`
// (created, or truncated keeping its mode). Prints "Can't open file" or
// "Can't create compressed file" on failure. Returns 0 or
// COMPRESSION_FAILED.
[[nodiscard]] int squish_file(const char* infile, const char* outfile);

// Reads the compressed packet at the start of `infile` and writes the
// inflated data to `outfile` (created, or truncated keeping its mode).
// Refuses a header that is not type 8 ("Bad or missing CTB_COMPRESSED
// byte"), an algorithm other than 1 ("Unrecognized compression algorithm"),
// and a missing or damaged stream ("Decompression error.  Probable corrupted
// input."). Returns
// COMPRESSION_EXPANDED or COMPRESSION_FAILED; a partly written output is
// left for the caller's temporary-file clean-up. A write that fails while
// inflating ("Write error.") ends the run through
// exitVEK(EXIT_GENERAL_ERROR).
[[nodiscard]] int expand_compressed(const char* infile, const char* outfile);

}  // namespace vek
