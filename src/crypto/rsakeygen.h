// RSA key pairs: two random primes, a small public exponent, the secret
// exponent modulo lcm(p - 1, q - 1), and a sign-and-check self-test.
#pragma once

#include "crypto/mpi.h"

namespace vek {

// Result of generate_rsa_key when the self-test signature does not open to
// the bytes that were signed.
inline constexpr int KEYGEN_SELF_TEST_FAILED = -15;

// Smallest and largest modulus sizes generate_rsa_key accepts (others are
// clamped to them).
inline constexpr int KEYGEN_MIN_BITS = 64;
inline constexpr int KEYGEN_MAX_BITS = 8255;

// Completes a key from two primes, at the current precision (which must
// hold p * q with a bit to spare): exchanges p and q if needed so that
// p < q; e = the smallest odd number >= 2^(c-1) + 1 coprime to (p-1)(q-1),
// where c is e_bits (0 means 5, below 2 means 2) capped at
// bits((p-1)(q-1)) - 1; d = e^-1 mod lcm(p-1, q-1); u = p^-1 mod q; n = p*q.
// Temporaries are wiped.
void derive_rsa_key(mp_unit* n, mp_unit* e, mp_unit* d, mp_unit* p, mp_unit* q, mp_unit* u, int e_bits);

// Makes a key with a modulus of `bits` bits (clamped to KEYGEN_MIN_BITS ..
// KEYGEN_MAX_BITS) from bits + 64 true random bits (gathered from the user
// when the pool lacks them): p of bits / 2 bits, q of the rest, their top two
// bits set, q - p >= 2^(bits(q) - 8), the low-bit patterns as random_prime
// takes them. Progress goes to standard output. Runs at floor((bits + 32) /
// 32) units and restores the caller's precision; the key parts are cleared
// over the wider of the two first, so they read right at either.
// Returns 0; an rsa_sign_block or rsa_check_block code from the self-test;
// or KEYGEN_SELF_TEST_FAILED (on failure d, p, q and u are cleared).
[[nodiscard]] int generate_rsa_key(mp_unit* n, mp_unit* e, mp_unit* d, mp_unit* p, mp_unit* q, mp_unit* u, int bits,
                                   int e_bits, mp_unit p_value, mp_unit p_mask, mp_unit q_value, mp_unit q_mask);

}  // namespace vek
