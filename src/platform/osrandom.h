// The operating system's random source, which the test build can replace
// with a seeded stream (platform/testclock.h).
#pragma once

#include <cstddef>

namespace vek {

inline constexpr int OS_RANDOM_FAILED = -1;  // the source failed

// Fills `length` bytes at `out` from getrandom(), retrying after interruptions
// and short reads. Returns 0, or OS_RANDOM_FAILED when the source fails (the
// buffer is then zeroed, never left half filled with guessable bytes).
[[nodiscard]] int os_random_bytes(unsigned char* out, std::size_t length);

}  // namespace vek
