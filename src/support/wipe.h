// A wipe the compiler may not remove.
#pragma once

#include <cstddef>
#include <cstring>

namespace vek {

// Overwrites `length` bytes at `p` with zeros, even when the memory is about
// to go out of use (explicit_bzero: the store is never optimised away).
inline void wipe(void* p, std::size_t length) {
  if (p != nullptr && length != 0) explicit_bzero(p, length);
}

}  // namespace vek
