#include "armor/crc24.h"

namespace vek {

void crc24_build(crc24_table& t) {
    std::uint32_t* s0 = t.slice[0];
    s0[0] = 0;
    s0[1] = CRC24_POLY & CRC24_MASK;  // x^24 mod P
    for (int i = 1; i < 128; ++i) {
        std::uint32_t doubled = s0[i] << 1;
        if ((doubled & 0x1000000u) != 0) doubled ^= CRC24_POLY;
        s0[2 * i] = doubled;
        s0[2 * i + 1] = doubled ^ s0[1];
    }
    // One zero byte more: shift the remainder by 8 and reduce its top byte.
    for (int k = 1; k < 8; ++k)
        for (int b = 0; b < 256; ++b) {
            const std::uint32_t r = t.slice[k - 1][b];
            t.slice[k][b] = ((r << 8) ^ s0[r >> 16]) & CRC24_MASK;
        }
}

std::uint32_t crc24_update(const crc24_table& t, std::uint32_t crc, const std::uint8_t* data, std::size_t n) {
    crc &= CRC24_MASK;
    const std::uint8_t* p = data;
    // Eight bytes b0..b7 at a time: the register's three bytes are folded
    // into b0..b2, and each byte's remainder is read for its distance from
    // the end of the group.
    while (n >= 8) {
        crc = t.slice[7][p[0] ^ (crc >> 16)] ^ t.slice[6][p[1] ^ ((crc >> 8) & 0xFF)] ^
              t.slice[5][p[2] ^ (crc & 0xFF)] ^ t.slice[4][p[3]] ^ t.slice[3][p[4]] ^ t.slice[2][p[5]] ^
              t.slice[1][p[6]] ^ t.slice[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) crc = ((crc << 8) ^ t.slice[0][((crc >> 16) ^ *p++) & 0xFF]) & CRC24_MASK;
    return crc;
}

}  // namespace vek
