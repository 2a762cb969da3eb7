// The one wipe the compiler may not remove, and a holder for fixed-size
// secrets that wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vek {

// Overwrites `length` bytes at `p` with zeros, even when the memory is about
// to go out of use (explicit_bzero: the store is never optimised away).
// A null `p` or a zero `length` does nothing.
inline void wipe(void* p, std::size_t length) {
    if (p != nullptr && length != 0) explicit_bzero(p, length);
}

// N elements of T (keys, session blocks, digests, unlocked numbers, typed
// pass phrases) wiped when the holder goes out of scope, whichever way the
// function is left. It is a safety net, not a replacement for wiping right
// after the last use: exit() and _exit() skip destructors. It converts to a
// pointer to its first element and `sizeof` gives the bytes of the array, so
// it stands wherever a plain array stood. Copying is deleted, so that no
// unwiped duplicate is made behind the caller's back.
template <typename T, std::size_t N>
struct secret_array {
    T v[N];

    secret_array() = default;
    secret_array(const secret_array&) = delete;
    secret_array& operator=(const secret_array&) = delete;
    ~secret_array() { wipe(v, sizeof v); }

    operator T*() { return v; }
    operator const T*() const { return v; }
    T* data() { return v; }
    const T* data() const { return v; }
    static constexpr std::size_t size() { return N; }
};

template <std::size_t N>
using secret_bytes = secret_array<std::uint8_t, N>;

}  // namespace vek
