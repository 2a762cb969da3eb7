// The 24-bit checksum of the armor: generator polynomial 0x1864CFB, initial
// value 0xB704CE, bytes taken most significant bit first, no final
// inversion. The CRC of "abc" is 0xBA1C7B.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vek {

inline constexpr std::uint32_t CRC24_INIT = 0xB704CE;
inline constexpr std::uint32_t CRC24_POLY = 0x1864CFB;
inline constexpr std::uint32_t CRC24_MASK = 0xFFFFFF;

// Eight tables of 256 entries: slice[0][b] is the CRC remainder of the byte
// b followed by three zero bytes (b * x^24 mod P), and slice[k][b] that of b
// followed by 3 + k zero bytes, so that eight bytes are folded in at once.
struct crc24_table {
    std::uint32_t slice[8][256];
};

// Fills `t`: slice[0] by the doubling rule from the polynomial (entry 2i is
// entry i times x, entry 2i + 1 adds entry 1), the others from it.
void crc24_build(crc24_table& t);

// The checksum `crc` continued over the `n` bytes of `data`.
[[nodiscard]] std::uint32_t crc24_update(const crc24_table& t, std::uint32_t crc, const std::uint8_t* data,
                                         std::size_t n);

}  // namespace vek
