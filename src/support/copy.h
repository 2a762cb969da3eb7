// Moving, copying and scrubbing files and streams. All copies work in chunks
// of COPY_CHUNK bytes through two static work buffers that every routine
// zeroes before it returns, whatever the outcome, so no plaintext stays in
// memory. Status: 0 on success, COPY_FAILED on failure, unless stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vek {

inline constexpr int COPY_FAILED = -1;

inline constexpr std::size_t COPY_CHUNK = 4096;
inline constexpr std::size_t SCRUB_BLOCK = 8192;
inline constexpr std::size_t STDIO_BLOCK = 512;

// A byte count meaning: to the end of the input.
inline constexpr std::uint64_t COPY_TO_END = UINT64_MAX;

// Byte conversion applied by the copies (character set, see charset.h).
// Callers set it immediately before the copy that needs it and put it back
// to CONV_NONE afterwards.
enum conversion : int { CONV_NONE = 0, CONV_TO_EXTERNAL = 1, CONV_TO_LOCAL = 2 };
extern int conversion_mode;

// Read by copy_to_crlf: drop spaces at the ends of lines. Set around the
// extraction of clear-signed text, cleared before each file is processed.
extern bool strip_trailing_spaces;

// Renames `src` to `dst`; when that fails (another file system), copies it
// with conversion_mode, forces the copy to the disk, and only then scrubs
// and deletes `src`. A copy that fails is reported ("Disk full." / "File
// write error.") and the partial `dst` is scrubbed and deleted; `src` then
// stays. A new `dst` gets the permission bits of `src`. On failure errno
// holds the reason.
[[nodiscard]] int move_file(const char* src, const char* dst);

// Copies the whole file `src` to `dst` (binary, with conversion_mode),
// reporting write errors as move_file does. A new `dst` gets the permission
// bits of `src`.
[[nodiscard]] int copy_file(const char* src, const char* dst);

// Copies up to `count` bytes (COPY_TO_END: all) from the current position of
// `in` to `out`, with conversion_mode. Fails on a short write or read error.
[[nodiscard]] int copy_stream(std::FILE* in, std::FILE* out, std::uint64_t count);

// copy_stream after seeking `in` to the absolute `position`.
[[nodiscard]] int copy_stream_at(std::FILE* in, std::FILE* out, std::uint64_t count,
                                 long position);

// As copy_stream, converting by conversion_mode and writing each LF as
// CR LF; with strip_trailing_spaces, spaces before a line end and at the end
// of the input are dropped. CR in the input is copied as it is.
[[nodiscard]] int copy_to_crlf(std::FILE* in, std::FILE* out, std::uint64_t count);

// Writes `dst` as the canonical text form of `src`: read in text mode (a CR
// directly before LF dropped), converted to the external character set, each
// LF written as CR LF. conversion_mode is CONV_NONE afterwards.
[[nodiscard]] int make_canonical_copy(const char* src, const char* dst);

// As copy_stream, converting by conversion_mode and dropping every CR byte.
[[nodiscard]] int copy_strip_cr(std::FILE* in, std::FILE* out, std::uint64_t count);

// Copies everything that can be read from the descriptor `fd` to the file
// `name` (created 0600 or truncated). The descriptor stays open.
[[nodiscard]] int descriptor_to_file(int fd, const char* name);

// Copies all of standard input to the file `name` (created or truncated).
[[nodiscard]] int stdin_to_file(const char* name);

// Opens `special` (a FIFO, a device, /dev/fd/N: anything that may be read
// only once) and copies all it gives to the file `name`, as stdin_to_file
// does with standard input. Returns 0, or COPY_FAILED when it cannot be
// opened or the copy fails.
[[nodiscard]] int special_file_to_file(const char* special, const char* name);

// Copies the file `name` to standard output. "Can't open file" when it cannot
// be opened; "Write error on stdout." when standard output fails. Returns 0,
// or COPY_FAILED after either of those or a read error.
[[nodiscard]] int file_to_stdout(const char* name);

// Overwrites the whole length of the open `stream` once with a pseudo-random
// pattern that depends only on that length, then flushes it to the disk. The
// stream stays open. A file of length 0 is not written.
void scrub_stream(std::FILE* stream);

// The same on an open descriptor, with async-signal-safe calls only (lseek,
// write, fsync) and a pattern buffer on the stack, so that the break handler
// can use it. The descriptor's offset ends at the end of the pattern.
void scrub_descriptor(int fd);

// Opens `name` for update and scrubs it (scrub_stream). Returns 0, or
// COPY_FAILED when it cannot be opened or is not a regular file (a symbolic link is not
// followed, a device or FIFO is not written). The file is not deleted.
[[nodiscard]] int scrub_file(const char* name);

// Bytes from the current position of `stream` to its end; the position is
// restored. COPY_FAILED when the stream cannot be positioned.
[[nodiscard]] long long remaining_length(std::FILE* stream);

// Flushes `stream`; when its error flag is set, prints "\nDisk full.\n" (no
// space left on the device) or "\nFile write error.\n" and returns
// COPY_FAILED.
[[nodiscard]] int report_write_error(std::FILE* stream);

}  // namespace vek
