// The -@ arguments: files whose lines become further arguments.
#pragma once

namespace vek {

// Returns `list` (null-terminated) when no entry begins with "-@"; else a
// new list in which each "-@file" (or "-@" followed by the entry "file") is
// replaced by the lines of that file, skipping empty lines and lines that
// begin with '#', trailing white space removed. An unreadable file ends the
// run with EXIT_FILE_ERROR, exhausted memory with EXIT_OUT_OF_MEMORY.
[[nodiscard]] char** expand_include_arguments(char** list);

}  // namespace vek
