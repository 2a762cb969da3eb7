#include "support/printable.h"

#include <cstring>

namespace vek {

namespace {

// The replacement of `length` bytes, written whether or not a byte changes:
// a loop of a known count with no branch, which the compiler turns into
// whole-register steps.
void replace_controls(char* to, const char* from, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        to[i] = c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
}

}  // namespace

bool is_control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

std::size_t printable_copy_length(char* to, std::size_t capacity, const char* from) {
    const std::size_t length = strnlen(from, capacity - 1);
    replace_controls(to, from, length);
    to[length] = '\0';
    return length;
}

char* printable_copy(char* to, std::size_t capacity, const char* from) {
    (void)printable_copy_length(to, capacity, from);
    return to;
}

std::size_t make_printable(char* text) {
    const std::size_t length = std::strlen(text);
    replace_controls(text, text, length);
    return length;
}

}  // namespace vek
