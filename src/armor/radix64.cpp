/*
 * Turns bytes into radix-64 text and back, with the decoding table derived at compile time from
 * the same alphabet that the encoder uses. Encoding by lines cuts the input into pieces and hands
 * each to the plain encoder, which works in groups of three bytes. Decoding runs a fast loop over
 * whole valid groups, then a careful loop that alone accepts padding and reports faults. Nothing
 * is kept between calls.
 */
#include "armor/radix64.h"

#include <array>
#include <cstring>

namespace vek {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of the alphabet; -1 for every other byte value.
constexpr std::array<signed char, 256> make_inverse() {
    // The element type is signed char because plain char may be unsigned, and the decoder depends
    // on -1 being negative. The loop stops at 64, so the alphabet's terminating NUL stays at -1.
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    return t;
}
constexpr std::array<signed char, 256> INVERSE = make_inverse();

inline void encode_group(const std::uint8_t* in, char* out) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu". v has only 24 bits, so its
    // top six need no mask.
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    out[0] = ALPHABET[v >> 18];
    out[1] = ALPHABET[(v >> 12) & 63];
    out[2] = ALPHABET[(v >> 6) & 63];
    out[3] = ALPHABET[v & 63];
}

// The padding after the last data character: "=" or "=3D" for each pad.
bool is_padding(const char* rest, int pads) {
    // The whole rest of the line is compared, so nothing may follow the padding.
    if (pads == 2) return std::strcmp(rest, "==") == 0 || std::strcmp(rest, "=3D=3D") == 0;
    return std::strcmp(rest, "=") == 0 || std::strcmp(rest, "=3D") == 0;
}

}  // namespace

int radix64_value(unsigned char c) { return INVERSE[c]; }

std::size_t radix64_encode(const std::uint8_t* in, std::size_t n, char* out) {
    char* o = out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, o += 4) encode_group(in + i, o);
    if (i < n) {
        // Missing bytes count as zero, which leaves the unused bits zero as the decoder demands.
        // "M" alone encodes as "TQAA", and the last two characters are then overwritten to give
        // "TQ==".
        const std::uint8_t last[3] = {in[i], i + 1 < n ? in[i + 1] : std::uint8_t{0}, 0};
        encode_group(last, o);
        if (i + 1 == n) o[2] = '=';
        o[3] = '=';
        o += 4;
    }
    return static_cast<std::size_t>(o - out);
}

std::size_t radix64_encode_lines(const std::uint8_t* in, std::size_t n, char* out) {
    char* o = out;
    // A full line takes 48 bytes, a multiple of 3, so padding can arise only on the last line. For
    // 50 bytes the output is 64 + 1 + 4 + 1 = 70 characters; for none it is empty.
    for (std::size_t i = 0; i < n; i += RADIX64_LINE_BYTES) {
        const std::size_t take = n - i < RADIX64_LINE_BYTES ? n - i : RADIX64_LINE_BYTES;
        o += radix64_encode(in + i, take, o);
        *o++ = '\n';
    }
    return static_cast<std::size_t>(o - out);
}

int decode_radix64_line(const char* line, std::uint8_t* out, std::size_t capacity) {
    std::size_t n = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(line);
    // Whole groups of four valid characters first; padding, the end of the
    // line and every fault are left to the careful loop below.
    const std::size_t length = std::strlen(line);
    // The length is rounded down to a multiple of four, so the fast loop can read p[0] to p[3]
    // without passing the terminator.
    const unsigned char* full_end = p + (length & ~std::size_t{3});
    while (p < full_end && n + 3 <= capacity) {
        const int a = INVERSE[p[0]], b = INVERSE[p[1]], c = INVERSE[p[2]], d = INVERSE[p[3]];
        // The OR is negative as soon as one value is -1. p has not moved, so the careful loop
        // judges this same group again.
        if ((a | b | c | d) < 0) break;
        out[n++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        out[n++] = static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2));
        out[n++] = static_cast<std::uint8_t>(((c & 3) << 6) | d);
        p += 4;
    }
    while (*p != '\0') {
        const int a = INVERSE[p[0]];
        // A NUL counts as a fault, and each check returns before the next character is read, so a
        // short group is never read past its terminator.
        const int b = p[1] == '\0' ? -1 : INVERSE[p[1]];
        if (a < 0 || b < 0) return RADIX64_BAD;
        if (p[2] == '=') {
            // "TQ==" has b = 16, whose low four bits are zero, and yields "M". "TR==" has b = 17
            // and is refused, so one byte has only one accepted pair of characters.
            if ((b & 15) != 0 || !is_padding(reinterpret_cast<const char*>(p + 2), 2)) return RADIX64_BAD;
            if (n + 1 > capacity) return RADIX64_BAD;
            out[n++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
            return static_cast<int>(n);
        }
        const int c = p[2] == '\0' ? -1 : INVERSE[p[2]];
        if (c < 0) return RADIX64_BAD;
        if (p[3] == '=') {
            if ((c & 3) != 0 || !is_padding(reinterpret_cast<const char*>(p + 3), 1)) return RADIX64_BAD;
            // Only two bytes are needed here: "TWE=" fits a capacity of 2, which the fast loop
            // would have turned away.
            if (n + 2 > capacity) return RADIX64_BAD;
            out[n++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
            out[n++] = static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2));
            return static_cast<int>(n);
        }
        const int d = p[3] == '\0' ? -1 : INVERSE[p[3]];
        if (d < 0) return RADIX64_BAD;
        if (n + 3 > capacity) return RADIX64_BAD;
        out[n++] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
        out[n++] = static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2));
        out[n++] = static_cast<std::uint8_t>(((c & 3) << 6) | d);
        p += 4;
    }
    return static_cast<int>(n);
}

}  // namespace vek
