// The decode run: an incoming file undone layer by layer.
#pragma once

namespace vek {

// Processes current_run.working_file (armored or binary packets) and ends
// the run: exitVEK(1) in BATCHMODE when no good signature was seen, else
// exitVEK(0); failures end through fail_with_usage_hint.
[[noreturn]] void run_decode();

// Undoes the packets of `file` one layer after the other (public-key and
// conventional decryption, decompression, literal data), each into a new
// temporary file, then shows the result (display-only and "_CONSOLE" messages), discards it
// (-o /dev/null), copies it to standard output, or saves it under the output
// name (-o, the recorded name with -p, else the input name without its
// extension), offering a fitting extension when its first bytes show a key,
// an archive or more ciphertext. Returns 0, or -1 with
// settings.pending_exit_code set (2 unreadable, 3 not packets / bad literal /
// unexpected nested data / output failed, 31 public-key decryption, 32
// conventional decryption, 33 decompression).
[[nodiscard]] int process_packet_file(const char* file);

}  // namespace vek
