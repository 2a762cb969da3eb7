// The sign-on banner and the two help screens.
#pragma once

#include "support/release.h"

namespace vek {

// The summaries shown when no help file can be shown.
extern const char BUILTIN_USAGE_SUMMARY[];
extern const char BUILTIN_KEY_SUMMARY[];

// Prints the banner once per run, unless `quiet` is set: the product line,
// the maker's line, the release date and the edition line to standard
// error, then "Current time: ..." to message_stream.
void print_banner();

// Shows the help file (LANGUAGE.hlp in the program's directory, else in the
// installed data directory, when the language is not "en" and the file
// exists, else vek.hlp found the same way), or the built-in
// usage summary when it cannot be shown, then exits with
// EXIT_INVALID_ARGUMENTS at once.
[[noreturn]] void show_usage();

// As show_usage, for the key commands: LANGUAGEkey.hlp, else vekkey.hlp,
// else the built-in key management summary.
[[noreturn]] void show_key_usage();

}  // namespace vek
