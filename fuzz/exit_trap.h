// The trap of the product's _exit under the fuzz targets (exit_trap.cpp).
#pragma once

#include <csetjmp>

// While set, an _exit with status `fuzz_exit_tolerated` jumps to it (with
// the value 1) instead of aborting. The frames it leaves must hold nothing
// with a destructor.
extern std::jmp_buf* fuzz_exit_return;
extern int fuzz_exit_tolerated;
