// The keyring sorter's command line: the option, the default keyring and the
// usage text.
#pragma once

#include <cstdio>
#include <string>

#include "keyring.h"

namespace veksort {

// Name of the keyring sorted when none is given.
inline constexpr const char* DEFAULT_KEYRING = "pubring.vek";

// Reads the one option ("+u", "-kr", "-r", ...) into run.mode, run.descending
// and run.remove_bad. The option is 2 or 3 characters: '+' (ascending) or
// '-' (descending), one of "ukdsr", and an optional 'r' (not after "r").
// Returns 0, or -1 for anything else (run is then unchanged).
[[nodiscard]] int parse_option(const char* option, sort_run& run);

// The default keyring path: in the directory `vekpath` when it is set (not
// null); else in `home` followed by ".vek/" when home holds a '/'; else in
// the current directory. A directory that does not end in '/' gets one
// (an empty VEKPATH means the current directory). Returns 0, or -1 when the
// path would reach PATH_MAX bytes.
[[nodiscard]] int default_keyring_path(const char* vekpath, const char* home, std::string& path);

// Prints the usage text on `err`.
void print_usage(FILE* err);

}  // namespace veksort
