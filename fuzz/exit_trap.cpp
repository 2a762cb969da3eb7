// A reader ends the process only where the program means to end it (a
// failed write, no memory, no temporary file); under a fuzz target any such
// end is a finding. The targets are linked with --wrap=_exit, so every
// _exit of the product's code comes here and aborts, which libFuzzer
// reports with the input that led to it.
#include <cstdio>
#include <cstdlib>

extern "C" [[noreturn]] void __wrap__exit(int status) {
    std::fprintf(stderr, "\nfuzz: the code under test ended the process with status %d\n", status);
    std::abort();
}
