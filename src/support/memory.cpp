/*
 * Turns an exhausted malloc into the end of the run, so callers need no null check of their own.
 */
#include "support/memory.h"

#include <cstdio>
#include <cstdlib>

#include "support/exit.h"
#include "support/translate.h"

namespace vek {

void* alloc_or_die(std::size_t size) {
    // malloc(0) may return null, which the test below would take for exhausted memory.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        std::fputs(translate("\n\aOut of memory.\n"), stderr);
        exitVEK(EXIT_GENERAL_ERROR);
    }
    return p;
}

}  // namespace vek
