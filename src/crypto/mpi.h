// Multi-precision unsigned integers for RSA.
//
// Layout. An `mpi` is a fixed array of MPI_MAX_UNITS 32-bit units (8256
// bits), least significant unit first; there is no length field. Its value is
// the first `precision_units` units read as one little-endian number. Units at
// and above the precision are ignored by every operation here and may hold
// anything. Every integer in the program, on the stack or static, is a full
// array; nothing here allocates.
//
// Precision. `precision_units` is the thread's working width (1 to 258
// units). Every operation reads, writes, compares and clears exactly that
// many units unless its comment says otherwise. Change it only through
// select_precision; code that narrows it for one operation saves the old
// value and restores it before returning.
//
// Status. Operations that can fail return 0 on success and one of the
// negative codes named below. The arithmetic prints nothing.
//
// Threads: the precision and the loaded modulus belong to the thread (a
// new thread starts at MPI_MAX_UNITS); the arithmetic path is chosen for
// the process, before any thread computes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wipe.h"

namespace vek {

using mp_unit = std::uint32_t;

inline constexpr int MPI_MAX_UNITS = 258;
inline constexpr int MPI_UNIT_BITS = 32;
inline constexpr int MPI_MAX_BITS = MPI_MAX_UNITS * MPI_UNIT_BITS;  // 8256

using mpi = mp_unit[MPI_MAX_UNITS];

// A number that wipes itself when it goes out of scope (secret factors and
// exponents, scratch products of them); it stands wherever an mpi stands.
using secret_mpi = secret_array<mp_unit, MPI_MAX_UNITS>;

// Codes of mpi_divide and mpi_remainder.
inline constexpr int MPI_DIVIDE_BY_ZERO = -1;

// Codes of mpi_modpow (mpi_modpow_crt passes them on), checked in this order.
inline constexpr int MODPOW_ZERO_TO_ZERO = -1;        // base and exponent both zero
inline constexpr int MODPOW_ZERO_MODULUS = -2;        // modulus is zero
inline constexpr int MODPOW_BASE_TOO_LARGE = -3;      // base >= modulus
inline constexpr int MODPOW_EXPONENT_TOO_LARGE = -4;  // exponent >= modulus
inline constexpr int MODPOW_SETUP_FAILED = -5;        // modulus could not be loaded

// The thread's working precision in units. Read it freely; set it only
// through select_precision. Starts at MPI_MAX_UNITS; pipelines and key readers set it
// before they read key material.
extern thread_local std::int16_t precision_units;

// Sets `precision_units` (and the width of the primitive loops) to `units`,
// which must be 1 to MPI_MAX_UNITS; values outside are clamped to that range.
void select_precision(int units);

// ---- Primitive loops, over exactly `precision_units` units ----

// r += a + carry_in (carry_in 0 or 1). Returns the carry out of the top unit
// (0 or 1). r may be the same buffer as a.
int prim_add(mp_unit* r, const mp_unit* a, int carry_in);

// r -= a + borrow_in (borrow_in 0 or 1). Returns the borrow out of the top
// unit (0 or 1). r may be the same buffer as a.
int prim_sub(mp_unit* r, const mp_unit* a, int borrow_in);

// Shifts r left by one bit; bit_in (0 or 1) becomes bit 0. Returns the bit
// shifted out of the top unit.
int prim_shl1(mp_unit* r, int bit_in);

// r[0..P-1] += a * m, then adds the final carry unit into r[P] (modulo 2^32,
// without carrying further). r must have P + 1 units and must not overlap a.
void prim_muladd(mp_unit* r, const mp_unit* a, mp_unit m);

// ---- Operations ----

// Clears P units of r, then sets unit 0 to the low 16 bits of `value` (so
// 65536 gives 0). Setting 0 is how temporaries are wiped; the store cannot be
// optimised away.
void mpi_set_small(mp_unit* r, unsigned value);

// Unsigned comparison of a and b: -1 when a < b, 0 when equal, +1 when a > b.
int mpi_cmp(const mp_unit* a, const mp_unit* b);

// Number of units up to and including the highest non-zero one; 0 for zero.
int mpi_used_units(const mp_unit* a);

// Bit length of a; 0 for zero.
int mpi_bits(const mp_unit* a);

// a += 1. Returns 1 when the carry leaves the top unit (a was all ones and is
// now zero), else 0.
int mpi_increment(mp_unit* a);

// a -= 1. Returns 1 when the borrow leaves the top unit (a was zero and is now
// all ones), else 0.
int mpi_decrement(mp_unit* a);

// r = a * b. The product must fit in P units: overflow is not detected (the
// high part is lost). r must be distinct from a and b.
void mpi_multiply(mp_unit* r, const mp_unit* a, const mp_unit* b);

// Unsigned division: quot = dividend / divisor, rem = dividend mod divisor.
// Returns 0, or MPI_DIVIDE_BY_ZERO with rem and quot set to zero when the
// divisor is zero. rem and quot must be distinct buffers; either may be the
// dividend or the divisor.
[[nodiscard]] int mpi_divide(mp_unit* rem, mp_unit* quot, const mp_unit* dividend, const mp_unit* divisor);

// rem = dividend mod divisor. Returns 0, or MPI_DIVIDE_BY_ZERO with rem set to
// zero. rem may be the dividend or the divisor.
[[nodiscard]] int mpi_remainder(mp_unit* rem, const mp_unit* dividend, const mp_unit* divisor);

// r = greatest common divisor of a and b (gcd(x, 0) = x; gcd(0, 0) = 0).
// r may be a or b. Temporaries are wiped.
void mpi_gcd(mp_unit* r, const mp_unit* a, const mp_unit* b);

// r = a^-1 mod n, for a and n coprime and n > 1 (not checked: for other
// inputs r is some value below n). Intermediate values are signed (two's
// complement at precision P), so n must be below 2^(32P-1). r may be a or n.
// Temporaries are wiped.
void mpi_inverse(mp_unit* r, const mp_unit* a, const mp_unit* n);

// ---- Modular multiplication against one loaded modulus ----

// Loads the process-wide reduction state for `modulus` (copied in), which
// must be non-zero and have exactly P used units (set the precision to its
// unit count first). Replaces any modulus loaded before. Returns 0, or
// MODPOW_SETUP_FAILED for a zero modulus.
[[nodiscard]] int reduction_setup(const mp_unit* modulus);

// r = a * b mod the loaded modulus, for a, b below it, at precision P (the
// modulus's unit count). r may be a or b. The product is reduced one quotient
// digit at a time from a precomputed reciprocal; nothing is divided.
void mpi_modmul(mp_unit* r, const mp_unit* a, const mp_unit* b);

// Wipes the whole reduction state: the modulus copy, the product buffer, the
// reciprocal, the shift and the unit counts.
void reduction_clear();

// r = base^exponent mod modulus. r is set to 1, then the checks run in order:
// exponent zero gives MODPOW_ZERO_TO_ZERO when the base is zero too, else 0
// (r = 1); then MODPOW_ZERO_MODULUS, MODPOW_BASE_TOO_LARGE (base >= modulus),
// MODPOW_EXPONENT_TOO_LARGE (exponent >= modulus). Runs at the modulus's own
// width and restores the precision; r is valid over P units. r may be any of
// the arguments. Temporaries and the reduction state are wiped.
[[nodiscard]] int mpi_modpow(mp_unit* r, const mp_unit* base, const mp_unit* exponent, const mp_unit* modulus);

// r = x^d mod p*q from the primes p < q (required, not checked),
// dp = d mod (p-1), dq = d mod (q-1) and u = p^-1 mod q. The precision must
// hold p*q. For odd p and q of one limb count (64-bit limbs), non-zero
// exponents below their primes and x below 2^64 p (as for every RSA key
// and block), the two half-size powers run in step and in constant time:
// Montgomery products under a fixed window, with every table entry read for
// each window, so that no branch, index or address depends on the secret
// values; other inputs take two plain powers. Returns 0, or the first mpi_modpow error with r = 1. r may be
// any of the arguments. Temporaries are wiped.
[[nodiscard]] int mpi_modpow_crt(mp_unit* r, const mp_unit* x, const mp_unit* p, const mp_unit* q, const mp_unit* dp,
                                 const mp_unit* dq, const mp_unit* u);

// ---- Arithmetic paths ----
//
// The modular powers run on one of three paths: portable C++ on 64-bit
// limbs, MULX/ADCX/ADOX rows (x86-64 with BMI2 and ADX), or AVX-512 IFMA on
// 52-bit limbs for the secret powers of mpi_modpow_crt (the public powers and
// the other operations then use the ADX rows). At start the fastest one the
// processor has is chosen, or the one the build names with VEK_MPI_PATH when
// the processor has it. Every path gives the same results.
inline constexpr int MPI_PATH_PORTABLE = 0;
inline constexpr int MPI_PATH_ADX = 1;
inline constexpr int MPI_PATH_IFMA = 2;

// Whether this build and processor can run `path`.
bool mpi_path_available(int path);

// Makes `path` the one in use. Returns 0, or -1 (nothing changed) when it is
// not available.
[[nodiscard]] int mpi_select_path(int path);

// The path in use.
int mpi_current_path();

// Writes to standard output `label`, then " 0\n" for zero; otherwise every
// used unit from the most significant down as 8 upper-case hexadecimal digits
// and a space, starting a new line indented by strlen(label) spaces before
// the 5th, 9th, 13th ... unit, and a final line end.
void mpi_print(const char* label, const mp_unit* a);

// Reverses the order of `length` bytes in place.
void reverse_bytes(std::uint8_t* bytes, std::size_t length);

}  // namespace vek
