// Moving, copying and scrubbing files and streams: the one set of copy
// routines of the program. All copies work in blocks of COPY_CHUNK bytes
// through two static work buffers that every routine zeroes before it
// returns, whatever the outcome, so no plaintext stays in memory. A block
// that needs no change is written as it was read. Status: 0 on success,
// COPY_FAILED on failure, unless stated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vek {

inline constexpr int COPY_FAILED = -1;

// The block size of every copy (and of every pass that reads data to digest
// it on the way: crypto/md5file.h).
inline constexpr std::size_t COPY_CHUNK = 64 * 1024;
inline constexpr std::size_t SCRUB_BLOCK = 8192;

// A byte count meaning: to the end of the input.
inline constexpr std::uint64_t COPY_TO_END = UINT64_MAX;

// Byte conversion a copy applies (character set, see charset.h), given by
// the caller of each copy.
enum conversion : int { CONV_NONE = 0, CONV_TO_EXTERNAL = 1, CONV_TO_LOCAL = 2 };

// What a copy to CR LF lines does with spaces at the ends of lines: the
// clear-signed text drops them, every other copy keeps them.
enum class trailing_spaces { keep, drop };

// What a copy does to the line ends on their way.
enum class line_form {
    as_is,
    crlf,      // each LF written as CR LF
    strip_cr,  // every CR dropped
};

// How one copy changes the bytes: read in text mode (textmode.h) or not,
// converted, line ends changed, spaces at line ends dropped (crlf only).
struct copy_form {
    line_form lines = line_form::as_is;
    conversion conv = CONV_NONE;
    trailing_spaces spaces = trailing_spaces::keep;
    bool text_input = false;
};

// What one copy did: bytes taken from the input (before any change), and
// whether reading or writing failed.
struct copy_result {
    std::uint64_t taken = 0;
    bool read_error = false;
    bool write_error = false;
};

// The copy behind every routine here: up to `count` bytes (COPY_TO_END:
// all) from the current position of `in` to `out`, changed as `form` says.
// Stops at the end of the input, a read error or the first short write.
[[nodiscard]] copy_result copy_with_form(std::FILE* in, std::FILE* out, std::uint64_t count, const copy_form& form);

// Renames `src` to `dst`; when that fails (another file system), copies it
// unchanged, forces the copy to the disk, and only then scrubs
// and deletes `src`. A copy that fails is reported ("Disk full." / "File
// write error.") and the partial `dst` is scrubbed and deleted; `src` then
// stays. A new `dst` gets the permission bits of `src`. On failure errno
// holds the reason.
[[nodiscard]] int move_file(const char* src, const char* dst);

// Copies the whole file `src` to `dst` (binary, converted by `conv`: by
// default unchanged), reporting write errors as move_file does. A new `dst`
// gets the permission bits of `src`.
[[nodiscard]] int copy_file(const char* src, const char* dst, conversion conv = CONV_NONE);

// Copies up to `count` bytes (COPY_TO_END: all) from the current position of
// `in` to `out`, converted by `conv` (by default unchanged). Fails on a short
// write or read error.
[[nodiscard]] int copy_stream(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv = CONV_NONE);

// copy_stream without conversion after seeking `in` to the absolute
// `position`.
[[nodiscard]] int copy_stream_at(std::FILE* in, std::FILE* out, std::uint64_t count, long position);

// As copy_stream, converting by `conv` and writing each LF as CR LF; with
// trailing_spaces::drop, spaces before a line end and at the end of the
// input are dropped. CR in the input is copied as it is.
[[nodiscard]] int copy_to_crlf(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv,
                               trailing_spaces spaces);

// Writes `dst` as the canonical text form of `src`: read in text mode (a CR
// directly before LF dropped), converted to the external character set, each
// LF written as CR LF, spaces at line ends kept or dropped as `spaces` says.
[[nodiscard]] int make_canonical_copy(const char* src, const char* dst, trailing_spaces spaces);

// As copy_stream, converting by `conv` and dropping every CR byte.
[[nodiscard]] int copy_strip_cr(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv);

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
