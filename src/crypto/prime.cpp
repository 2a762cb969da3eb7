#include "crypto/prime.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "crypto/random.h"
#include "platform/terminal.h"
#include "platform/wipe.h"

namespace vek {

namespace {

// ---- Skipping candidates that certainly fail the first Fermat base ----
//
// Most candidates fail base 2, each at the cost of one full-size power.
// Many of them can be recognised for much less: if an odd prime s divides n,
// then 2^(n-1) mod n == 1 would imply 2^(n-1) == 1 (mod s), and by Fermat's
// little theorem 2^(n-1) == 2^((n-1) mod (s-1)) (mod s), a power of small
// numbers. When that small power is not 1, the big one is certainly not 1
// either: the candidate fails base 2, exactly as the full test would find,
// and it is skipped with the same output ("." and no "*"). A candidate whose
// small factors all pass this check (a base-2 pseudoprime over them, such as
// 341 = 11 * 31 against 11, or any n divisible only by 3) gets the full
// test; so the search visits the same candidates and finds the same prime.
//
// The residues of the candidate modulo the small primes are kept up to date
// across steps by adding the step's difference, which is the same between
// most steps.

constexpr int SIEVE_LIMIT = 1 << 16;

constexpr bool odd_prime(int s) {
    for (int t = 3; t * t <= s; t += 2)
        if (s % t == 0) return false;
    return true;
}

constexpr int count_odd_primes() {
    int count = 0;
    for (int s = 3; s < SIEVE_LIMIT; s += 2) count += odd_prime(s) ? 1 : 0;
    return count;
}

constexpr int SIEVE_PRIMES = count_odd_primes();

// Signed entries keep the sieve loops to plain compares that vectorize.
constexpr std::array<std::int32_t, SIEVE_PRIMES> make_odd_primes() {
    std::array<std::int32_t, SIEVE_PRIMES> primes{};
    std::size_t count = 0;
    for (int s = 3; s < SIEVE_LIMIT; s += 2)
        if (odd_prime(s)) primes[count++] = s;
    return primes;
}

constexpr std::array<std::int32_t, SIEVE_PRIMES> odd_primes = make_odd_primes();

__extension__ typedef unsigned __int128 u128;

// x mod m for m < 2^32, with mu = floor((2^64 - 1) / m): the quotient
// estimate mulhi(x, mu) is at most one short.
inline std::uint64_t reduce_small(std::uint64_t x, std::uint64_t m, std::uint64_t mu) {
    const std::uint64_t q = static_cast<std::uint64_t>((static_cast<u128>(x) * mu) >> 64);
    std::uint64_t r = x - q * m;
    if (r >= m) r -= m;
    return r;
}

// a mod m for the P units of a and 1 < m < 2^32.
std::uint32_t mod_small(const mp_unit* a, std::uint32_t m) {
    const std::uint64_t mu = ~static_cast<std::uint64_t>(0) / m;
    std::uint64_t r = 0;
    for (int i = precision_units - 1; i >= 0; --i) r = reduce_small((r << 32) | a[i], m, mu);
    return static_cast<std::uint32_t>(r);
}

// 2^x mod m for 1 < m < 2^32.
std::uint32_t pow2_mod(std::uint32_t x, std::uint32_t m) {
    std::uint64_t result = 1, base = 2 % m;
    while (x != 0) {
        if (x & 1) result = result * base % m;
        base = base * base % m;
        x >>= 1;
    }
    return static_cast<std::uint32_t>(result % m);
}

struct candidate_sieve {
    std::int32_t residue[SIEVE_PRIMES];  // candidate mod each small prime
    std::int32_t step[SIEVE_PRIMES];     // last difference mod each small prime
    std::int64_t last_delta;

    void start(const mp_unit* n) {
        // Pairs of primes share one pass over the candidate (their product
        // is below 2^32).
        for (int i = 0; i < SIEVE_PRIMES; i += 2) {
            const auto a = static_cast<std::uint32_t>(odd_primes[static_cast<std::size_t>(i)]);
            if (i + 1 < SIEVE_PRIMES) {
                const auto b = static_cast<std::uint32_t>(odd_primes[static_cast<std::size_t>(i + 1)]);
                const std::uint32_t r = mod_small(n, a * b);
                residue[i] = static_cast<std::int32_t>(r % a);
                residue[i + 1] = static_cast<std::int32_t>(r % b);
            } else {
                residue[i] = static_cast<std::int32_t>(mod_small(n, a));
            }
        }
        last_delta = 0;
        for (int i = 0; i < SIEVE_PRIMES; ++i) step[i] = 0;
    }

    // The candidate grew by delta (|delta| < 2^33).
    void advance(std::int64_t delta) {
        if (delta != last_delta) {
            const std::uint64_t magnitude = static_cast<std::uint64_t>(delta < 0 ? -delta : delta);
            for (int i = 0; i < SIEVE_PRIMES; ++i) {
                const auto s = static_cast<std::uint64_t>(odd_primes[static_cast<std::size_t>(i)]);
                const auto r = static_cast<std::int32_t>(magnitude % s);
                step[i] = delta < 0 && r != 0 ? static_cast<std::int32_t>(s) - r : r;
            }
            last_delta = delta;
        }
        for (int i = 0; i < SIEVE_PRIMES; ++i) {
            const std::int32_t s = odd_primes[static_cast<std::size_t>(i)];
            const std::int32_t r = residue[i] + step[i];
            residue[i] = r >= s ? r - s : r;
        }
    }

    // Index of the first zero residue at or after `from`, or SIEVE_PRIMES.
    int next_zero(int from) const {
        int i = from;
        for (; i + 8 <= SIEVE_PRIMES; i += 8) {
            int any = 0;
            for (int k = 0; k < 8; ++k) any |= residue[i + k] == 0;
            if (any) break;
        }
        for (; i < SIEVE_PRIMES; ++i)
            if (residue[i] == 0) return i;
        return SIEVE_PRIMES;
    }

    // True when candidate n certainly fails the base-2 Fermat test.
    bool certainly_fails_base2(const mp_unit* n) const {
        for (int i = next_zero(0); i < SIEVE_PRIMES; i = next_zero(i + 1)) {
            const auto s = static_cast<std::uint32_t>(odd_primes[static_cast<std::size_t>(i)]);
            // (n - 1) mod (s - 1), from n mod (s - 1)
            const std::uint32_t x = (mod_small(n, s - 1) + (s - 2)) % (s - 1);
            if (pow2_mod(x, s) != 1) return true;
        }
        return false;
    }
};

// The difference new - old of a stepped candidate, from its lowest unit
// before and after and the carry into unit 1.
std::int64_t step_delta(mp_unit before, mp_unit after, bool carried) {
    return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before) +
           (carried ? (static_cast<std::int64_t>(1) << 32) : 0);
}

// Steps n as step_candidate does and reports whether a carry went into unit 1.
bool step_with_carry(mp_unit* n, mp_unit value, mp_unit mask) {
    mp_unit w = (value & mask) | (n[0] & ~mask);
    bool carry;
    if (mask == 0xFFFFFFFFu) {
        carry = true;
    } else {
        const mp_unit before = w;
        w += mask + 1;
        carry = w < before;  // the unit wrapped
    }
    n[0] = w;
    if (carry && precision_units > 1) {
        for (int i = 1; i < precision_units; ++i)
            if (++n[i] != 0) break;
    }
    return carry;
}

void progress(char c) {
    std::putchar(c);
    std::fflush(stdout);
}

bool equals_one(const mp_unit* r) { return r[0] == 1 && mpi_used_units(r) == 1; }

}  // namespace

bool prime_is_probable(const mp_unit* n) {
    static const unsigned bases[] = {2, 3, 5, 7};
    // b^0 mod 1 is 0, but the power routine answers 1 for any zero
    // exponent: without this, 1 would pass every base.
    if (mpi_used_units(n) == 0 || equals_one(n)) return false;
    mpi t, b, r;
    std::memcpy(t, n, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    (void)mpi_decrement(t);
    bool probable = true;
    for (unsigned base : bases) {
        discard_keys();
        mpi_set_small(b, base);
        if (mpi_modpow(r, b, t, n) != 0 || !equals_one(r)) {
            probable = false;
            break;
        }
        progress('*');
    }
    wipe(t, sizeof t);
    wipe(r, sizeof r);
    return probable;
}

void step_candidate(mp_unit* n, mp_unit value, mp_unit mask) { (void)step_with_carry(n, value, mask); }

int random_prime(mp_unit* out, int bits, mp_unit value, mp_unit mask) {
    if (bits < 2) bits = 2;
    if (bits > MPI_MAX_BITS - 35) bits = MPI_MAX_BITS - 35;
    value |= 1;
    mask |= 1;
    const int saved = precision_units;
    const int width = (bits + 35) / 32;
    select_precision(width > saved ? width : saved);
    mpi_set_small(out, 0);
    select_precision(width);

    // bits - 2 random bits from the bottom, each unit assembled most
    // significant byte first; a partial top unit keeps its low bits.
    const int random_bits = bits - 2;
    for (int i = 0; i * 32 < random_bits; ++i) {
        mp_unit w = 0;
        for (int k = 0; k < 4; ++k) w = (w << 8) | static_cast<mp_unit>(true_random_byte() & 0xFF);
        const int left = random_bits - i * 32;
        if (left < 32) w &= (static_cast<mp_unit>(1) << left) - 1;
        out[i] = w;
    }
    out[(bits - 1) / 32] |= static_cast<mp_unit>(1) << ((bits - 1) % 32);
    out[(bits - 2) / 32] |= static_cast<mp_unit>(1) << ((bits - 2) % 32);

    step_candidate(out, value, mask);
    select_precision((mpi_bits(out) + 35) / 32);
    prime_search(out, value, mask);
    select_precision(saved);
    return 0;
}

void prime_search(mp_unit* n, mp_unit value, mp_unit mask) {
    value |= 1;
    mask |= 1;
    static candidate_sieve sieve;
    sieve.start(n);
    for (;;) {
        progress('.');
        if (sieve.certainly_fails_base2(n)) {
            discard_keys();  // as the test itself would, before its first base
        } else if (prime_is_probable(n)) {
            break;
        }
        const mp_unit before = n[0];
        const bool carried = step_with_carry(n, value, mask);
        sieve.advance(step_delta(before, n[0], carried));
    }
    progress(' ');
    wipe(&sieve, sizeof sieve);
}

}  // namespace vek
