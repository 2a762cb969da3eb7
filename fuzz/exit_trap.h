// The trap of the product's _exit under the fuzz targets (exit_trap.cpp).
#pragma once

#include <setjmp.h>

// While set, an _exit with status `fuzz_exit_tolerated` jumps to it (with
// the value 1, the signal mask restored) instead of aborting. The frames it leaves must hold nothing
// with a destructor.
extern sigjmp_buf* fuzz_exit_return;
extern int fuzz_exit_tolerated;
