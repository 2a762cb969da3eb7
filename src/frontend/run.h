// The program entry of vek and what it hands to the decode and encode runs.
#pragma once

#include <cstddef>

namespace vek {

// Longest input file name, in characters (PATH_MAX with its terminator).
inline constexpr std::size_t INPUT_NAME_MAX = 4095;

// What start-up prepared for the decode or encode run.
struct run_inputs {
    const char* working_file = nullptr;  // the input itself, or a temporary copy of standard input
    const char* input_name = nullptr;    // as the user gave it; "stdin" in filter mode
    char** recipients = nullptr;         // null-terminated, "-@" entries expanded
    int first_byte = -1;                 // of the working file; -1 when it is empty
    bool encrypt = false;                // -e or -c given
    bool output_to_stdout = false;       // -o - or filter mode without -o
};

extern run_inputs current_run;

// The whole run: start-up, options, then one key command, wipe, decode run
// or encode run. Ends through exitVEK, or with EXIT_INVALID_ARGUMENTS after
// a help screen, the screen for a run without file arguments or a bad configuration file.
[[noreturn]] void vek_main(int argc, char** argv);

// Takes the pass phrases given in advance, as keys: VEKPASS onto
// env_pass_phrases, then each -z option (whose phrase is blanked in argv)
// and the line read from the descriptor VEKPASSFD onto given_pass_phrases.
// A VEKPASSFD line longer than 256 bytes, or a descriptor that cannot be
// read, gives a warning on standard error and no key.
void gather_pass_phrases(int argc, char** argv);

// Takes the value of a -z that followed other letters in one argument
// ("-cz phrase"), which gather_pass_phrases does not see: appends its key to
// given_pass_phrases and blanks it. A value that is all blanks was taken
// already and is left alone.
void take_grouped_pass_phrase(char* phrase);

// Returns `list` (null-terminated) when no entry begins with "-@"; else a
// new list in which each "-@file" (or "-@" followed by the entry "file") is
// replaced by the lines of that file, skipping empty lines and lines that
// begin with '#', trailing white space removed. An unreadable file ends the
// run with EXIT_FILE_ERROR, exhausted memory with EXIT_OUT_OF_MEMORY.
[[nodiscard]] char** expand_include_arguments(char** list);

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
