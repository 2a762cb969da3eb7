/*
 * Fills a buffer from getrandom(), or from the test clock's own stream when a test build has that
 * switched on.
 */
#include "platform/osrandom.h"

#include <cerrno>
#include <sys/random.h>

#include "platform/wipe.h"

#ifdef VEK_TEST_CLOCK
#include "platform/testclock.h"
#endif

namespace vek {

int os_random_bytes(unsigned char* out, std::size_t length) {
#ifdef VEK_TEST_CLOCK
    if (testclock::current().on) {
        testclock::random_bytes(out, length);
        return 0;
    }
#endif
    std::size_t done = 0;
    while (done < length) {
        // Each round asks only for the bytes still missing, placed after those already delivered.
        ssize_t n = getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            wipe(out, length);
            return OS_RANDOM_FAILED;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace vek
