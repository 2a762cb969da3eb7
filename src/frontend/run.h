// The program entry of vek and what it hands to the decode and encode runs.
#pragma once

#include <cstddef>

namespace vek {

// Longest input file name, in characters (PATH_MAX with its terminator).
inline constexpr std::size_t INPUT_NAME_MAX = 4095;

// What start-up prepared for the decode or encode run. vek_main owns it and
// hands it to the run it starts.
struct run_inputs {
    const char* working_file = nullptr;     // the input itself, or a temporary copy of standard input
    const char* input_name = nullptr;       // as the user gave it; "stdin" in filter mode
    const char* second_file_arg = nullptr;  // the file argument after the input, if any
    char** recipients = nullptr;            // null-terminated, "-@" entries expanded
    int first_byte = -1;                    // of the working file; -1 when it is empty
    char literal_mode = 'b';                // 't' or 'b' for an encode run's literal packet (TEXTMODE)
    bool encrypt = false;                   // -e or -c given
    bool output_to_stdout = false;          // -o - or filter mode without -o
};

// The whole run: start-up, options, then one key command, wipe, decode run
// or encode run. Ends through exitVEK, or with EXIT_INVALID_ARGUMENTS after
// a help screen, the screen for a run without file arguments or a bad
// configuration file.
[[noreturn]] void vek_main(int argc, char** argv);

// The name a decode run reads for `name` (`capacity` bytes): when it has no
// extension, the first of name.asc, name.vek and name.sig that exists, even
// when `name` itself exists too (a decoded plaintext is named so); else, and
// when none exists, `name` unchanged.
void try_cipher_extensions(char* name, std::size_t capacity);

inline constexpr int RANDOM_FILE_NOT_WRITTEN = -1;

// Creates `name` holding `count` random bytes. Returns 0, or
// RANDOM_FILE_NOT_WRITTEN after "Error writing file" on standard error.
[[nodiscard]] int make_random_file(const char* name, int count);

}  // namespace vek
