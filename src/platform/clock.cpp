/*
 * Reads the calendar clock and two nanosecond clocks, and sleeps for short spells. In a build with
 * VEK_TEST_CLOCK the three readers ask the test clock first; while that is on, its values replace
 * the system's, and the two nanosecond counters move forward by a fixed step per call.
 */
#include "platform/clock.h"

#include <ctime>

#ifdef VEK_TEST_CLOCK
#include "platform/testclock.h"
#endif

namespace vek {

namespace {

std::uint64_t clock_ns(clockid_t id) {
    struct timespec t;
    if (clock_gettime(id, &t) != 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace

std::uint32_t calendar_time() {
#ifdef VEK_TEST_CLOCK
    if (testclock::current().on) return testclock::current().seconds;
#endif
    return static_cast<std::uint32_t>(std::time(nullptr));
}

std::uint64_t process_clock_ns() {
#ifdef VEK_TEST_CLOCK
    if (testclock::current().on) return testclock::current().process_ns += testclock::PROCESS_STEP_NS;
#endif
    return clock_ns(CLOCK_PROCESS_CPUTIME_ID);
}

std::uint64_t monotonic_ns() {
#ifdef VEK_TEST_CLOCK
    if (testclock::current().on) return testclock::current().monotonic_ns += testclock::MONOTONIC_STEP_NS;
#endif
    return clock_ns(CLOCK_MONOTONIC);
}

void pause_milliseconds(unsigned ms) {
    struct timespec t;
    // 1500 ms becomes 1 s and 500000000 ns: nanosleep rejects a tv_nsec of a whole second or more.
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    (void)nanosleep(&t, nullptr);
}

}  // namespace vek
