// Fixed-width integers as bytes: big-endian (the order of every integer in
// a file or packet) and little-endian (MD5's words, the compressor's bit
// buffers). Each function reads or writes exactly its width at `p`, which
// needs no alignment.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace vek {

namespace byteorder_detail {

template <typename T>
inline T load(const void* p) {
    // Copying the bytes avoids reading through a cast pointer, which would need alignment and
    // break the aliasing rules.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// The three overloads let the templates below pick the swap by the width of T.
inline std::uint16_t swap(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t swap(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t swap(std::uint64_t v) { return __builtin_bswap64(v); }

// Swapping twice gives the value back, so this one step serves both reading and writing. On a
// little-endian machine the bytes 12 34 load as 0x3412, and the swap makes that 0x1234.
template <typename T>
inline T big(T v) {
    if constexpr (std::endian::native == std::endian::little) return swap(v);
    return v;
}

template <typename T>
inline T little(T v) {
    if constexpr (std::endian::native == std::endian::big) return swap(v);
    return v;
}

}  // namespace byteorder_detail

inline std::uint16_t get_be16(const std::uint8_t* p) {
    return byteorder_detail::big(byteorder_detail::load<std::uint16_t>(p));
}
inline std::uint32_t get_be32(const std::uint8_t* p) {
    return byteorder_detail::big(byteorder_detail::load<std::uint32_t>(p));
}
inline std::uint64_t get_be64(const std::uint8_t* p) {
    return byteorder_detail::big(byteorder_detail::load<std::uint64_t>(p));
}
// The swap comes before the store: on a little-endian machine 0x1234 becomes 0x3412, whose low
// byte 0x12 lands at p[0].
inline void put_be16(std::uint8_t* p, std::uint16_t v) { byteorder_detail::store(p, byteorder_detail::big(v)); }
inline void put_be32(std::uint8_t* p, std::uint32_t v) { byteorder_detail::store(p, byteorder_detail::big(v)); }
inline void put_be64(std::uint8_t* p, std::uint64_t v) { byteorder_detail::store(p, byteorder_detail::big(v)); }

// The bytes 01 02 03 04 give 0x04030201 on either kind of machine; only a big-endian one has to
// swap.
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return byteorder_detail::little(byteorder_detail::load<std::uint32_t>(p));
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
    return byteorder_detail::little(byteorder_detail::load<std::uint64_t>(p));
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) { byteorder_detail::store(p, byteorder_detail::little(v)); }
inline void put_le64(std::uint8_t* p, std::uint64_t v) { byteorder_detail::store(p, byteorder_detail::little(v)); }

}  // namespace vek
