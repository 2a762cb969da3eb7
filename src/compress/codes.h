// The fixed tables of the deflate format (RFC 1951, section 3.2.5 and
// 3.2.7), shared by the compressor and the decompressor.
//
// Lengths 3..258 are sent as one of 29 length symbols (257..285) followed by
// extra bits; distances 1..32768 as one of 30 distance symbols followed by
// extra bits. Index i of the length tables is symbol 257 + i.
#pragma once

#include <cstdint>

namespace vek {

inline constexpr unsigned DEFLATE_MIN_MATCH = 3;
inline constexpr unsigned DEFLATE_MAX_MATCH = 258;
inline constexpr unsigned DEFLATE_END_OF_BLOCK = 256;
inline constexpr unsigned DEFLATE_LENGTH_CODES = 29;
inline constexpr unsigned DEFLATE_DIST_CODES = 30;
inline constexpr unsigned DEFLATE_LITLEN_CODES = 256 + 1 + DEFLATE_LENGTH_CODES;  // 286
inline constexpr unsigned DEFLATE_CODE_LENGTH_CODES = 19;
inline constexpr unsigned DEFLATE_MAX_BITS = 15;
inline constexpr unsigned DEFLATE_MAX_CODE_LENGTH_BITS = 7;

inline constexpr uint16_t LENGTH_BASE[DEFLATE_LENGTH_CODES] = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t LENGTH_EXTRA[DEFLATE_LENGTH_CODES] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};

inline constexpr uint16_t DIST_BASE[DEFLATE_DIST_CODES] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t DIST_EXTRA[DEFLATE_DIST_CODES] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic block header lists the code-length code lengths.
inline constexpr uint8_t CODE_LENGTH_ORDER[DEFLATE_CODE_LENGTH_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};

// Bit lengths of the fixed literal/length code (all 288 symbols; 286 and 287
// take part in the code but never occur in valid data).
constexpr unsigned fixed_litlen_length(unsigned symbol) {
    return symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
}
inline constexpr unsigned FIXED_DIST_LENGTH = 5;  // for all 32 symbols; 30 and 31 never occur

}  // namespace vek
