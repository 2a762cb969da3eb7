// A reader ends the process only where the program means to end it (a
// failed write, no memory, no temporary file); under a fuzz target any such
// end is a finding. The targets are linked with --wrap=_exit, so every
// _exit of the product's code comes here and aborts, which libFuzzer
// reports with the input that led to it. A target may name one status that
// ends a run as designed (a feature not built yet, say): that end jumps
// back into the target instead.
#include "exit_trap.h"

#include <cstdio>
#include <cstdlib>

sigjmp_buf* fuzz_exit_return = nullptr;
int fuzz_exit_tolerated = -1;

extern "C" [[noreturn]] void __wrap__exit(int status) {
    if (fuzz_exit_return != nullptr && status == fuzz_exit_tolerated) siglongjmp(*fuzz_exit_return, 1);
    std::fprintf(stderr, "\nfuzz: the code under test ended the process with status %d\n", status);
    std::abort();
}
