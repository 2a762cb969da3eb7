// Text that came from a file or a message (recorded names, user IDs, texts)
// made safe to show on a terminal or to use as a file name: control
// characters, which could move the cursor, retitle the window or rewrite the
// screen, become '?'.
#pragma once

#include <cstddef>

namespace vek {

// True for the bytes shown as '?': 0x00 to 0x1F and 0x7F.
[[nodiscard]] bool is_control_character(unsigned char c);

// Copies `from` into `to` (`capacity` bytes, at least 1) with every control
// character replaced by '?', cut to capacity - 1 bytes and terminated.
// Returns `to`.
char* printable_copy(char* to, std::size_t capacity, const char* from);

// The same copy; returns the number of bytes copied (before the terminator).
std::size_t printable_copy_length(char* to, std::size_t capacity, const char* from);

// Replaces every control character of `text` by '?' in place. Returns the
// length of `text`.
std::size_t make_printable(char* text);

}  // namespace vek
