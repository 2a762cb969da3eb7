// The decode run: an incoming file undone layer by layer.
#pragma once

#include "frontend/run.h"

namespace vek {

inline constexpr int DECODE_FAILED = -1;

// Processes in.working_file (armored or binary packets) and ends the run:
// exitVEK(EXIT_GENERAL_ERROR) in BATCHMODE when no good signature was seen,
// else exitVEK(EXIT_OK); failures end through fail_with_usage_hint.
[[noreturn]] void run_decode(const run_inputs& in);

// Undoes the packets of `file` (the working file of `in`, or a file made
// from it) one layer after the other (public-key and conventional
// decryption, decompression, literal data), each into a new temporary file,
// then shows the result (display-only and "_CONSOLE" messages), discards it
// (-o /dev/null), copies it to standard output, or saves it under the output
// name (-o, the recorded name with -p, else in.input_name without its
// extension), offering a fitting extension when its first bytes show a key,
// an archive or more ciphertext. The text of a detached signature is looked
// for in in.second_file_arg first. Returns 0, or DECODE_FAILED with
// settings.pending_exit_code set (EXIT_FILE_NOT_FOUND unreadable,
// EXIT_FILE_ERROR not packets / bad literal / unexpected nested data / output
// failed, EXIT_PUBLIC_DECRYPT_ERROR, EXIT_CONVENTIONAL_DECRYPT_ERROR,
// EXIT_DECOMPRESS_ERROR).
[[nodiscard]] int process_packet_file(const char* file, const run_inputs& in);

// Strips the armor of each armored block of `file` in turn, from the first
// line on, and processes each binary result with process_packet_file, with
// "Looking for next packet in" between blocks. With KEEPBINARY, or -da (only
// the armor removed), the binary is kept: under the -o name with -da ("-":
// standard output), else as in.input_name without its directory, with
// ".vek". A clear-signed block whose "Charset:" header was applied is
// processed a second time without it when its signature check asks for
// that. Returns when every block was processed; a stripping failure (status
// 1), a kept file that cannot be put in place (3) or a block that failed
// ends the run through fail_with_usage_hint.
void process_armored_input(const char* file, const run_inputs& in);

}  // namespace vek
