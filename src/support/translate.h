// Message lookup for every text shown to the user.
#pragma once

namespace vek {

// Returns the text to show for the English message `english`: its
// translation into the LANGUAGE setting when the catalogue has one, else
// `english` itself. A returned translation stays valid only until the next
// call; a caller that needs two at once copies the first. The format_arg
// attribute lets the compiler check printf arguments against `english`.
[[nodiscard]] __attribute__((format_arg(1))) const char* translate(const char* english);

}  // namespace vek
