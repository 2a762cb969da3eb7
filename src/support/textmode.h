// Reading a file in text mode: a CR directly before an LF is dropped, so that
// CR LF files read as LF-terminated lines. Binary and text mode are otherwise
// the same.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vek {

struct text_reader {
    std::FILE* stream;
    bool held_cr;  // a CR was read last and its successor is not known yet
};

// Starts text-mode reading of `stream` from its current position.
[[nodiscard]] text_reader text_reader_on(std::FILE* stream);

// Reads up to `length` bytes in text mode into `out`, filling it completely
// unless the input ends. Returns the number of bytes stored (0 at the end).
[[nodiscard]] std::size_t text_read(text_reader& reader, unsigned char* out, std::size_t length);

}  // namespace vek
