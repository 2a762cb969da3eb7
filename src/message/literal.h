// Literal data packets: the innermost layer of every message.
//
// Body of a literal packet, after its header:
//   mode         1 byte   'b' binary, 't' canonical text; 'l' (a local
//                         binary type) is recognised on reading only
//   name length  1 byte   n, 0 when no name is recorded
//   name         n bytes  the recorded file name, '\' written as '/';
//                         "_CONSOLE" marks data to be shown on screen only
//   timestamp    4 bytes  written as 0, ignored on reading
//   data         the rest; in mode 't' every line ends in CR LF and bytes
//                above 127 are in the external character set
// Type 11 (CTB_PLAINTEXT) counts n + 6 + data in its length; type 10
// (CTB_PLAINTEXT_DATALEN) counts the data alone; length code 3 means the
// data runs to the end of the file.
#pragma once

#include <cstddef>

namespace vek {

// Status of make_literal and strip_literal.
inline constexpr int LITERAL_FAILED = -1;

// Names of this many bytes or more are skipped on reading (name treated as
// empty); shorter ones fit a buffer of LITERAL_NAME_LIMIT bytes.
inline constexpr std::size_t LITERAL_NAME_LIMIT = 64;

// The recorded name that marks a display-only ("eyes only") message.
inline constexpr const char* CONSOLE_NAME = "_CONSOLE";

// Wraps the whole file `infile` into one CTB_PLAINTEXT packet written to
// `outfile` (created, or truncated keeping its mode). `mode` 'b' copies the
// bytes unchanged under the smallest length field that fits n + 6 + length
// (0xAC, 0xAD, 0xAE); 't' reads the input in text mode, converts it to the
// external character set, writes each line end as CR LF, and patches the
// 0xAE header with the final 4-byte length. `recorded_name` may be null or
// empty (no name); at most 255 bytes of it are recorded. Prints its own
// messages ("Can't open input plaintext file", "Can't create plaintext
// file", "Unable to append...", write errors). Returns 0 or LITERAL_FAILED.
[[nodiscard]] int make_literal(const char* infile, const char* outfile, char mode, const char* recorded_name);

// Unwraps the literal packet (type 10 or 11, any length code) at the start
// of `infile` into `outfile` (created, or truncated keeping its mode).
// `*mode_out` is set to 'b' on entry and then to the packet's mode byte.
// `name_out`, when not null, is cleared and receives the recorded name
// (NUL-terminated, cut to `name_capacity` - 1 bytes); a name of
// LITERAL_NAME_LIMIT bytes or more is skipped and leaves it empty. Mode 'b'
// copies the data unchanged; mode 't' converts it to the local character
// set and drops every CR. Mode 'l' and unknown modes are refused; so is a
// packet whose data ends before its stated length. Prints its own messages.
// Returns 0 or LITERAL_FAILED; a partly written output is left for the
// caller's temporary-file clean-up.
[[nodiscard]] int strip_literal(const char* infile, const char* outfile, char* name_out, std::size_t name_capacity,
                                char* mode_out);

}  // namespace vek
