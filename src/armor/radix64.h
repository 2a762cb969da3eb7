// The radix-64 coder of the armor: the base64 alphabet, three bytes to four
// characters, most significant bits first. A final group of two bytes ends
// in one "=", a final group of one byte in "==".
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::size_t RADIX64_LINE_BYTES = 48;  // bytes encoded on one full armor line
inline constexpr std::size_t RADIX64_LINE_CHARS = 64;  // characters of one full armor line

// Failure of decode_radix64_line.
inline constexpr int RADIX64_BAD = -1;

// Encodes the `n` bytes of `in` into `out`, which needs 4 * ceil(n / 3)
// bytes; nothing is terminated. Returns the number of characters written.
std::size_t radix64_encode(const std::uint8_t* in, std::size_t n, char* out);

// Encodes `n` bytes as lines of RADIX64_LINE_BYTES input bytes, each line
// ended by "\n"; only the last line may be shorter and padded. `out` needs
// radix64_lines_size(n) bytes. Returns the number of characters written.
std::size_t radix64_encode_lines(const std::uint8_t* in, std::size_t n, char* out);

// The characters radix64_encode_lines writes for `n` bytes.
constexpr std::size_t radix64_lines_size(std::size_t n) {
    const std::size_t lines = (n + RADIX64_LINE_BYTES - 1) / RADIX64_LINE_BYTES;
    return (n + 2) / 3 * 4 + lines;
}

// Decodes the NUL-terminated `line` into `out` (`capacity` bytes; 3 bytes for
// every 4 characters suffice). Groups of four characters are taken in turn;
// padding may end the line only, as "==" or "=" after a group whose unused
// bits are zero, and a gateway's "=3D" stands for "=" there. Returns the
// number of bytes, or RADIX64_BAD for a character outside the alphabet,
// misplaced padding, a length that is not a multiple of 4, or too little room.
[[nodiscard]] int decode_radix64_line(const char* line, std::uint8_t* out, std::size_t capacity);

// The value of the radix-64 character `c`, or -1 when it is not one.
[[nodiscard]] int radix64_value(unsigned char c);

}  // namespace vek
