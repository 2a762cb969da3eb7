#include "support/printable.h"

namespace vek {

bool is_control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

char* printable_copy(char* to, std::size_t capacity, const char* from) {
    std::size_t n = 0;
    for (; from[n] != '\0' && n + 1 < capacity; ++n) {
        const auto c = static_cast<unsigned char>(from[n]);
        to[n] = is_control_character(c) ? '?' : from[n];
    }
    to[n] = '\0';
    return to;
}

void make_printable(char* text) {
    for (; *text != '\0'; ++text)
        if (is_control_character(static_cast<unsigned char>(*text))) *text = '?';
}

}  // namespace vek
