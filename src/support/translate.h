// Message lookup for every text shown to the user.
#pragma once

#include <cstdio>

namespace vek {

// Returns the text to show for the English message `english`: its
// translation into the LANGUAGE setting when the catalogue has one, else
// `english` itself. A returned translation stays valid only until the next
// call; a caller that needs two at once copies the first. The format_arg
// attribute lets the compiler check printf arguments against `english`.
[[nodiscard]] __attribute__((format_arg(1))) const char* translate(const char* english);

// Prints to `stream` the message `format` (already translated; one %s, for
// which `name` stands) with the system's reason for `error` (an errno value)
// added at its end: before its last line end, after ": ". A 0 error adds
// nothing.
void print_with_reason(std::FILE* stream, const char* format, const char* name, int error);

}  // namespace vek
