// The fixed clock and seeded randomness of the test build (vek-testclock).
//
// Only the test build defines VEK_TEST_CLOCK; the shipped program never
// includes this header, so it has no such switch. In the test build the
// environment variable VEK_TEST_CLOCK, set to a decimal count of seconds
// since 1970 (at most 2^32 - 1), makes a run repeatable:
//   - the calendar time stands still at that second;
//   - the process clock and the monotonic clock advance by a fixed step at
//     each reading (never backwards, so waits with a timeout still end);
//   - the operating system's random source becomes a splitmix64 stream
//     seeded with the same number.
// Unset, empty or not such a number, the test build behaves as the shipped
// program.
#pragma once

#ifndef VEK_TEST_CLOCK
#error "platform/testclock.h belongs to the test build only"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace vek::testclock {

inline constexpr std::uint64_t PROCESS_STEP_NS = 1000;       // 1 us per reading
inline constexpr std::uint64_t MONOTONIC_STEP_NS = 1000000;  // 1 ms per reading

struct state {
    bool on = false;
    std::uint32_t seconds = 0;
    std::uint64_t process_ns = 0;
    std::uint64_t monotonic_ns = 0;
    std::uint64_t stream = 0;  // splitmix64 state
};

// The state of this run, read from the environment at the first use.
inline state& current() {
    static state s = [] {
        state t;
        const char* text = std::getenv("VEK_TEST_CLOCK");
        if (text == nullptr || *text < '0' || *text > '9') return t;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (*end != '\0' || value > 0xFFFFFFFFull) return t;
        t.on = true;
        t.seconds = static_cast<std::uint32_t>(value);
        t.monotonic_ns = value * 1000000000ull;
        t.stream = value;
        return t;
    }();
    return s;
}

// The next 64 bits of the seeded stream (splitmix64).
inline std::uint64_t next_random() {
    std::uint64_t z = (current().stream += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fills `length` bytes at `out` from the seeded stream.
inline void random_bytes(unsigned char* out, std::size_t length) {
    for (std::size_t i = 0; i < length; i += 8) {
        std::uint64_t word = next_random();
        for (std::size_t k = i; k < length && k < i + 8; ++k, word >>= 8) out[k] = static_cast<unsigned char>(word);
    }
}

}  // namespace vek::testclock
