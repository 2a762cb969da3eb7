// Prime search for RSA keys: random starts from the true-random pool,
// candidates stepped through a fixed low-bit pattern, and a four-base
// Fermat test.
//
// Progress goes to standard output, flushed at once: "." for every
// candidate, "*" for every Fermat base it passes, and a space when a prime
// has been found. Single-threaded: uses the process-wide precision.
#pragma once

#include "crypto/mpi.h"

namespace vek {

// Fermat test of n at the current precision: b^(n-1) mod n == 1 for the bases
// 2, 3, 5 and 7 in that order, discarding keys waiting at the keyboard
// before each base and writing "*" after each base passed. True when all
// four pass; false at the first that does not (or whose power fails, as for
// n <= 7, where a base is not below n), and false without output for 0 and
// 1. Temporaries are wiped.
[[nodiscard]] bool prime_is_probable(const mp_unit* n);

// Moves candidate n to the next number of the low-bit pattern (value, mask):
// the bits of the lowest unit selected by mask are forced to those of value,
// then the candidate advances by mask + 1 in the lowest unit (by 2^32 when
// mask is all ones), a wrap of that unit carrying into the higher ones.
// Works at the current precision.
void step_candidate(mp_unit* n, mp_unit value, mp_unit mask);

// From candidate n on (taken as it is), writes "." for each candidate and
// steps it with step_candidate(value, mask) until one passes
// prime_is_probable, then writes a space; n is left at that candidate.
// Candidates with a small factor that proves them composite and failing
// base 2 are passed over without the full-size power, with the same output.
// Bit 0 is forced into the pattern as random_prime does. Works at the
// current precision, which must leave room for the steps.
void prime_search(mp_unit* n, mp_unit value, mp_unit mask);

// Sets out to a random prime of `bits` bits (2 to MPI_MAX_BITS - 35; values
// outside are clamped) whose lowest unit follows the pattern (value, mask):
// bits - 2 random bits from true_random_byte, the top two bits set, then
// candidates stepped from there until one passes prime_is_probable. Bit 0 is
// always forced to 1, so that an even pattern cannot make the search endless.
// Runs at floor((bits + 35) / 32) units and restores the caller's
// precision; out is valid over that width. Returns 0 (the search cannot fail).
[[nodiscard]] int random_prime(mp_unit* out, int bits, mp_unit value, mp_unit mask);

}  // namespace vek
