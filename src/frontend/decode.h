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
// from it) one layer after the other (public-key and
// conventional decryption, decompression, literal data), each into a new
// temporary file, then shows the result (display-only and "_CONSOLE" messages), discards it
// (-o /dev/null), copies it to standard output, or saves it under the output
// name (-o, the recorded name with -p, else in.input_name without its
// extension); the text of a detached signature may be in.second_file_arg, offering a fitting extension when its first bytes show a key,
// an archive or more ciphertext. Returns 0, or DECODE_FAILED with
// settings.pending_exit_code set (EXIT_FILE_NOT_FOUND unreadable,
// EXIT_FILE_ERROR not packets / bad literal / unexpected nested data / output
// failed, EXIT_PUBLIC_DECRYPT_ERROR, EXIT_CONVENTIONAL_DECRYPT_ERROR,
// EXIT_DECOMPRESS_ERROR).
[[nodiscard]] int process_packet_file(const char* file, const run_inputs& in);

}  // namespace vek
