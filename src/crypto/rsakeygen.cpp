/*
 * Completes an RSA key from two primes and makes new keys from the random pool. Generation draws
 * the primes, completes the key from them, then signs a fixed pattern and opens it again before
 * reporting success. The arithmetic runs at the global precision_units, so the working width is
 * selected before the primes are drawn and the caller's width is put back at the end.
 */
#include "crypto/rsakeygen.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "crypto/prime.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "platform/wipe.h"

namespace vek {

namespace {

void copy_units(mp_unit* to, const mp_unit* from) {
    std::memcpy(to, from, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
}

// The temporary held a prime, so it is wiped over its full size and not just the units in use.
void exchange(mp_unit* a, mp_unit* b) {
    mpi t;
    copy_units(t, a);
    copy_units(a, b);
    copy_units(b, t);
    wipe(t, sizeof t);
}

bool is_one(const mp_unit* a) { return a[0] == 1 && mpi_used_units(a) == 1; }

}  // namespace

void derive_rsa_key(mp_unit* n, mp_unit* e, mp_unit* d, mp_unit* p, mp_unit* q, mp_unit* u, int e_bits) {
    if (mpi_cmp(p, q) >= 0) exchange(p, q);
    mpi p1, q1, phi, g, lcm, rem, two;
    copy_units(p1, p);
    copy_units(q1, q);
    (void)mpi_decrement(p1);
    (void)mpi_decrement(q1);
    mpi_multiply(phi, p1, q1);
    mpi_gcd(g, p1, q1);
    (void)mpi_divide(rem, lcm, phi, g);  // g >= 2: both are even

    // With e_bits 5, c is 5: bit 4 is set and the increment makes 17, so the search tries 17, 19,
    // 21 and so on.
    const int limit = mpi_bits(phi) - 1;
    int c = e_bits < limit ? e_bits : limit;
    if (c == 0) c = 5;
    if (c < 2) c = 2;
    mpi_set_small(e, 0);
    e[(c - 1) / 32] = static_cast<mp_unit>(1) << ((c - 1) % 32);
    (void)mpi_increment(e);
    mpi_set_small(two, 2);
    for (;;) {
        // phi and lcm have the same prime factors, so an e coprime to phi also has an inverse
        // modulo lcm.
        mpi_gcd(g, e, phi);
        if (is_one(g)) break;
        prim_add(e, two, 0);
    }
    mpi_inverse(d, e, lcm);
    mpi_inverse(u, p, q);
    mpi_multiply(n, p, q);

    wipe(p1, sizeof p1);
    wipe(q1, sizeof q1);
    wipe(phi, sizeof phi);
    wipe(g, sizeof g);
    wipe(lcm, sizeof lcm);
    wipe(rem, sizeof rem);
}

int generate_rsa_key(mp_unit* n, mp_unit* e, mp_unit* d, mp_unit* p, mp_unit* q, mp_unit* u, int bits, int e_bits,
                     mp_unit p_value, mp_unit p_mask, mp_unit q_value, mp_unit q_mask) {
    if (bits < KEYGEN_MIN_BITS) bits = KEYGEN_MIN_BITS;
    if (bits > KEYGEN_MAX_BITS) bits = KEYGEN_MAX_BITS;
    const int saved = precision_units;
    // Leaves at least one spare bit above the modulus: 1024 bits take 33 units, 1023 bits take 32.
    const int width = (bits + 32) / 32;
    // The key must read right at the caller's precision too, however wide.
    select_precision(width > saved ? width : saved);
    // The later steps write only `width` units, so the units above them stay zero for a caller
    // that reads more.
    for (mp_unit* part : {n, e, d, p, q, u}) mpi_set_small(part, 0);
    select_precision(width);

    gather_random_bits(static_cast<unsigned>(bits + 64));
    consume_random_bits(static_cast<unsigned>(bits / 2));
    (void)random_prime(p, bits / 2, p_value, p_mask);  // cannot fail
    const int f = mpi_bits(p);
    consume_random_bits(static_cast<unsigned>(bits - f));
    mpi gap;
    for (;;) {
        (void)random_prime(q, bits - f, q_value, q_mask);
        // A retry draws only q again; after an exchange, that replaces the larger prime.
        if (mpi_cmp(p, q) >= 0) exchange(p, q);
        copy_units(gap, q);
        // The subtraction needs p < q, which the exchange ensures. For a 512-bit q the gap must
        // have at least 505 bits.
        prim_sub(gap, p, 0);
        // Primes too close together would let n be factored from its
        // square root.
        if (mpi_bits(gap) >= mpi_bits(q) - 7) break;
    }
    wipe(gap, sizeof gap);

    derive_rsa_key(n, e, d, p, q, u, e_bits);
    stir_now();

    std::uint8_t test[16], opened[RSA_MAX_BLOCK_BYTES];
    for (int i = 0; i < 16; ++i) test[i] = static_cast<std::uint8_t>(3 * i + 7);
    mpi signature;
    int rc = rsa_sign_block(signature, test, 16, e, d, p, q, u, n);
    if (rc == 0) {
        const int length = rsa_check_block(opened, sizeof opened, signature, e, n);
        // A negative length is already a result code and is passed on unchanged.
        if (length < 0)
            rc = length;
        else if (length != 16 || std::memcmp(opened, test, 16) != 0)
            rc = KEYGEN_SELF_TEST_FAILED;
    }
    wipe(opened, sizeof opened);
    wipe(signature, sizeof signature);
    if (rc != 0) {
        // a key that failed its test is never handed on
        for (mp_unit* part : {d, p, q, u}) mpi_set_small(part, 0);
    }
    select_precision(saved);
    return rc;
}

}  // namespace vek
