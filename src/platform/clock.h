// Clocks: calendar time and the two fine-grained clocks the random pool
// samples for keystroke timing; a short sleep. The test build can fix them
// (platform/testclock.h).
#pragma once

#include <cstdint>

namespace vek {

// Seconds since 1970-01-01 00:00 UTC (time()), as the unsigned 32-bit
// timestamps of the file formats hold them.
[[nodiscard]] std::uint32_t calendar_time();

// CPU time used by the process so far, in nanoseconds
// (CLOCK_PROCESS_CPUTIME_ID).
[[nodiscard]] std::uint64_t process_clock_ns();

// CLOCK_MONOTONIC in nanoseconds: never goes backwards, unaffected by
// changes of the calendar clock.
[[nodiscard]] std::uint64_t monotonic_ns();

// Sleeps for `ms` milliseconds; a signal that interrupts the sleep ends it
// early.
void pause_milliseconds(unsigned ms);

}  // namespace vek
