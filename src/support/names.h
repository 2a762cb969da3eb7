// File names: the program's own directory and helpers over names. The name
// helpers treat '/', '\' and ':' as directory separators, since they also
// strip directories from names that came from other systems.
#pragma once

#include <cstddef>

namespace vek {

// Failure code: a path that does not fit, or a directory not made.
inline constexpr int NAME_FAILED = -1;

// Writes into `result` (`capacity` bytes) the path of the program's own file
// `file_name`: VEKPATH when set and not empty, else $HOME/.vek/ when HOME is
// set, else the current directory; a '/' is put between directory and name
// unless the directory ends in one. A directory value that does not fit is
// ignored (current directory). Returns 0, or NAME_FAILED with `result` empty
// when the path does not fit.
[[nodiscard]] int home_path(char* result, std::size_t capacity, const char* file_name);

// Writes into `result` the path of the program's data file `file_name` (a
// help file, the translation file): the home_path file when it exists, else
// the file of that name in the installed data directory when it exists
// there (first the one at the same place relative to the running
// executable, so that a staged or moved install finds its own), else the home_path file (so that messages name where the user may
// put one). Returns 0, or NAME_FAILED with `result` empty.
[[nodiscard]] int data_file_path(char* result, std::size_t capacity, const char* file_name);

// The installed data directory compiled into the program (empty when none).
[[nodiscard]] const char* installed_data_directory();

// Creates $HOME/.vek/ with mode 0700 when it is the program's directory (no
// VEKPATH) and does not exist yet. Call before writing a file there.
// Returns 0 (nothing to do, or made) or NAME_FAILED.
[[nodiscard]] int ensure_home_directory();

// Pointer into `path` after its last '\', '/' or ':' (all of it when none).
[[nodiscard]] const char* name_part(const char* path);
[[nodiscard]] char* name_part(char* path);

// True when the name part of `path` holds no '.'.
[[nodiscard]] bool lacks_extension(const char* path);

// Cuts `path` at the last '.' of its name part, when it has one.
void cut_extension(char* path);

// Appends `extension` to `path` (`capacity` bytes) when its name part holds no
// '.'. Returns 0, or NAME_FAILED (path unchanged) when the result would not
// fit.
[[nodiscard]] int add_extension_if_none(char* path, std::size_t capacity, const char* extension);

// cut_extension, then appends `extension`. Returns 0, or NAME_FAILED (path
// left cut) when the result would not fit.
[[nodiscard]] int replace_extension(char* path, std::size_t capacity, const char* extension);

// True when `suffix` is strictly shorter than `name` and is its tail
// (case-sensitive).
[[nodiscard]] bool ends_with(const char* name, const char* suffix);

// True when the text after the last '.' of `name` is "$" and two digits.
[[nodiscard]] bool looks_like_temp_name(const char* name);

// Turns every '\' of `s` into '/'.
void to_forward_slashes(char* s);

}  // namespace vek
