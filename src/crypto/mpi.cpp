#include "crypto/mpi.h"

#include <cstdio>
#include <cstring>
#include <string.h>  // explicit_bzero

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#endif

namespace vek {

std::int16_t precision_units = MPI_MAX_UNITS;

namespace {

// The primitive loops walk the units in blocks of eight followed by a tail;
// select_precision splits the width once so the loops test no bounds per unit.
int prim_blocks = MPI_MAX_UNITS / 8;
int prim_tail = MPI_MAX_UNITS % 8;

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// Internally the heavy operations work on 64-bit limbs, two units per limb,
// the even unit in the low half. 258 units fill 129 limbs.
constexpr int MAX_LIMBS = (MPI_MAX_UNITS + 1) / 2;

inline void wipe(void* p, std::size_t n) { explicit_bzero(p, n); }

inline int limbs_for(int units) { return (units + 1) / 2; }

inline void to_limbs(u64* d, const mp_unit* s, int units) {
    const int whole = units / 2;
    for (int i = 0; i < whole; ++i) d[i] = s[2 * i] | static_cast<u64>(s[2 * i + 1]) << 32;
    if (units & 1) d[whole] = s[2 * whole];
}

// Writes `units` units from limbs; the high half of a last odd limb is dropped.
inline void from_limbs(mp_unit* d, const u64* s, int units) {
    const int whole = units / 2;
    for (int i = 0; i < whole; ++i) {
        d[2 * i] = static_cast<mp_unit>(s[i]);
        d[2 * i + 1] = static_cast<mp_unit>(s[i] >> 32);
    }
    if (units & 1) d[2 * whole] = static_cast<mp_unit>(s[whole]);
}

inline int used_limbs(const u64* a, int n) {
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

inline int cmp_limbs(const u64* a, const u64* b, int n) {
    for (int i = n - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

// ---- Limb kernels ----

// r[0..n) += a[0..n) * b; returns the carry limb.
inline u64 addmul_generic(u64* r, const u64* a, int n, u64 b) {
    u64 c = 0;
    for (int i = 0; i < n; ++i) {
        const u128 t = static_cast<u128>(a[i]) * b + r[i] + c;
        r[i] = static_cast<u64>(t);
        c = static_cast<u64>(t >> 64);
    }
    return c;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VEK_MPI_ADX 1

// The row kernel below needs MULX (BMI2) and ADCX/ADOX (ADX).
bool cpu_has_adx() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 8)) && (b & (1u << 19));
}

const bool use_adx = cpu_has_adx();

// r[0..n) += a[0..n) * b + cin for n a positive multiple of 4; returns the
// carry limb. Two carry chains run side by side: CF adds the old r[i] to the
// low half of a[i] * b, OF adds the high half of the previous product.
inline u64 addmul_adx(u64* r, const u64* a, int n, u64 b, u64 cin) {
    u64 hi = cin, lo, t;
    std::uint64_t count = static_cast<std::uint64_t>(n);
    __asm__ volatile(
        "xor %k[lo], %k[lo]\n\t"
        "1:\n\t"
        "mulx (%[a]), %[lo], %[t]\n\t"
        "adcx (%[r]), %[lo]\n\t"
        "adox %[hi], %[lo]\n\t"
        "mov %[lo], (%[r])\n\t"
        "mulx 8(%[a]), %[lo], %[hi]\n\t"
        "adcx 8(%[r]), %[lo]\n\t"
        "adox %[t], %[lo]\n\t"
        "mov %[lo], 8(%[r])\n\t"
        "mulx 16(%[a]), %[lo], %[t]\n\t"
        "adcx 16(%[r]), %[lo]\n\t"
        "adox %[hi], %[lo]\n\t"
        "mov %[lo], 16(%[r])\n\t"
        "mulx 24(%[a]), %[lo], %[hi]\n\t"
        "adcx 24(%[r]), %[lo]\n\t"
        "adox %[t], %[lo]\n\t"
        "mov %[lo], 24(%[r])\n\t"
        "lea 32(%[a]), %[a]\n\t"
        "lea 32(%[r]), %[r]\n\t"
        "lea -4(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "mov $0, %k[lo]\n\t"
        "adcx %[lo], %[hi]\n\t"
        "adox %[lo], %[hi]\n\t"
        : [r] "+r"(r), [a] "+r"(a), [n] "+c"(count), [hi] "+r"(hi), [lo] "=&r"(lo), [t] "=&r"(t)
        : "d"(b)
        : "cc", "memory");
    return hi;
}
#endif

// r[0..n) += a[0..n) * b; returns the carry limb.
inline u64 addmul_1(u64* r, const u64* a, int n, u64 b) {
#ifdef VEK_MPI_ADX
    if (use_adx && n >= 4) {
        const int head = n & 3;
        const u64 c = head ? addmul_generic(r, a, head, b) : 0;
        return addmul_adx(r + head, a + head, n - head, b, c);
    }
#endif
    return addmul_generic(r, a, n, b);
}

// r[0..n) = a[0..n) * b; returns the carry limb.
inline u64 mul_1(u64* r, const u64* a, int n, u64 b) {
    for (int i = 0; i < n; ++i) r[i] = 0;
    return addmul_1(r, a, n, b);
}

// r[0..n) = a + b; returns the carry. r may be a or b.
inline u64 add_n(u64* r, const u64* a, const u64* b, int n) {
    u64 c = 0;
    for (int i = 0; i < n; ++i) {
        const u128 t = static_cast<u128>(a[i]) + b[i] + c;
        r[i] = static_cast<u64>(t);
        c = static_cast<u64>(t >> 64);
    }
    return c;
}

// r[0..n) = a - b; returns the borrow. r may be a or b.
inline u64 sub_n(u64* r, const u64* a, const u64* b, int n) {
    u64 c = 0;
    for (int i = 0; i < n; ++i) {
        const u64 x = a[i], y = b[i];
        const u64 d = x - y;
        r[i] = d - c;
        c = (x < y) | (d < c);
    }
    return c;
}

// z[0..na+nb) = a * b, with na, nb >= 1; z distinct from a and b.
void mul_limbs(u64* z, const u64* a, int na, const u64* b, int nb) {
    z[na] = mul_1(z, a, na, b[0]);
    for (int i = 1; i < nb; ++i) z[na + i] = addmul_1(z + i, a, na, b[i]);
}

// z[0..2n) = a^2, n >= 1; z distinct from a. The cross products are formed
// once and doubled, then the squares of the limbs are added on the diagonal.
void sqr_limbs(u64* z, const u64* a, int n) {
    z[0] = 0;
    z[2 * n - 1] = 0;
    if (n > 1) {
        z[n] = mul_1(z + 1, a + 1, n - 1, a[0]);
        for (int i = 1; i < n - 1; ++i) z[n + i] = addmul_1(z + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
    }
    // double the cross products and add the diagonal
    u64 shifted_out = 0;
    u64 c = 0;
    for (int i = 0; i < n; ++i) {
        const u64 lo = z[2 * i], hi = z[2 * i + 1];
        const u64 dlo = (lo << 1) | shifted_out;
        const u64 dhi = (hi << 1) | (lo >> 63);
        shifted_out = hi >> 63;
        const u128 sq = static_cast<u128>(a[i]) * a[i];
        u128 t = static_cast<u128>(dlo) + static_cast<u64>(sq) + c;
        z[2 * i] = static_cast<u64>(t);
        t = static_cast<u128>(dhi) + static_cast<u64>(sq >> 64) + static_cast<u64>(t >> 64);
        z[2 * i + 1] = static_cast<u64>(t);
        c = static_cast<u64>(t >> 64);
    }
}

// Low n limbs of a * b (a and b n limbs each); z distinct from a and b.
void mul_low_limbs(u64* z, const u64* a, const u64* b, int n) {
    mul_1(z, a, n, b[0]);
    for (int i = 1; i < n; ++i) addmul_1(z + i, a, n - i, b[i]);
}

// ---- Division by a fixed divisor without dividing ----
//
// The remainder is reduced one 64-bit quotient digit at a time, from the top.
// The divisor's leading 128 bits, shifted up until bit 127 is set, give
// D = (d1, d0) and its reciprocal v = floor((2^192 - 1) / D) - 2^64. The
// remainder's leading 192 bits at the same alignment give X = (u2, u1, u0),
// and the estimate q = floor(X / D) is formed from v with two multiplications
// and at most two corrections. Because the truncated parts of both numbers
// are below one unit of D and X, q is never below the true digit and at most
// one above it; a single add-back repairs the second case.

struct divisor_limbs {
    const u64* m;  // the divisor, `n` limbs, top limb non-zero
    int n;
    int shift;  // left shift that sets bit 63 of the top limb
    u64 d1, d0;
    u64 v;
};

inline u64 shl_pair(u64 hi, u64 lo, int s) { return s ? (hi << s) | (lo >> (64 - s)) : hi; }

// floor((2^192 - 1) / (d1, d0)) - 2^64 for d1 with bit 63 set.
u64 reciprocal_3by2(u64 d1, u64 d0) {
    u64 v = static_cast<u64>(~static_cast<u128>(0) / d1);  // floor((2^128 - 1) / d1) - 2^64
    u64 p = d1 * v;
    p += d0;
    if (p < d0) {
        --v;
        if (p >= d1) {
            --v;
            p -= d1;
        }
        p -= d1;
    }
    const u128 t = static_cast<u128>(v) * d0;
    const u64 t1 = static_cast<u64>(t >> 64), t0 = static_cast<u64>(t);
    p += t1;
    if (p < t1) {
        --v;
        if (p > d1 || (p == d1 && t0 >= d0)) --v;
    }
    return v;
}

// floor((u2, u1, u0) / (d1, d0)) for (u2, u1) < (d1, d0).
inline u64 div_3by2(u64 u2, u64 u1, u64 u0, u64 d1, u64 d0, u64 v) {
    u128 q = static_cast<u128>(v) * u2;
    q += (static_cast<u128>(u2) << 64) | u1;
    u64 q1 = static_cast<u64>(q >> 64);
    const u64 q0 = static_cast<u64>(q);
    const u64 r1 = u1 - q1 * d1;
    const u128 d = (static_cast<u128>(d1) << 64) | d0;
    u128 r = ((static_cast<u128>(r1) << 64) | u0) - static_cast<u128>(d0) * q1 - d;
    ++q1;
    if (static_cast<u64>(r >> 64) >= q0) {
        --q1;
        r += d;
    }
    if (r >= d) ++q1;
    return q1;
}

void prepare_divisor(divisor_limbs& dv, const u64* m, int n) {
    dv.m = m;
    dv.n = n;
    dv.shift = __builtin_clzll(m[n - 1]);
    const u64 x2 = m[n - 1];
    const u64 x1 = n >= 2 ? m[n - 2] : 0;
    const u64 x0 = n >= 3 ? m[n - 3] : 0;
    dv.d1 = shl_pair(x2, x1, dv.shift);
    dv.d0 = shl_pair(x1, x0, dv.shift);
    dv.v = reciprocal_3by2(dv.d1, dv.d0);
}

// Reduces z modulo the divisor, digit positions top..0. On entry z has
// limbs 0..top+n and its value is below 2^64 * m * 2^(64 top). On return
// z[0..n) holds the remainder and z[n..top+n] is zero. Each digit goes to
// quot[j] when quot is not null.
//
// The remainder is kept complemented (Y = ~R) while it is reduced, so that
// taking q * m away is an addition: ~R + q * m = ~(R - q * m). After each
// digit the window's top limb is all ones again, unless the digit was one too
// large and the remainder went below zero; then m is added back once.
void reduce_limbs(u64* z, int top, const divisor_limbs& dv, u64* quot) {
    const int n = dv.n;
    const int s = dv.shift;
    for (int i = 0; i <= top + n; ++i) z[i] = ~z[i];
    for (int j = top; j >= 0; --j) {
        const int t = j + n;
        const u64 x3 = ~z[t];
        const u64 x2 = ~z[t - 1];
        const u64 x1 = t >= 2 ? ~z[t - 2] : 0;
        const u64 x0 = t >= 3 ? ~z[t - 3] : 0;
        const u64 u2 = shl_pair(x3, x2, s);
        const u64 u1 = shl_pair(x2, x1, s);
        u64 q;
        if (u2 > dv.d1 || (u2 == dv.d1 && u1 >= dv.d0)) {
            q = ~static_cast<u64>(0);  // the true digit is the largest one
        } else {
            q = div_3by2(u2, u1, shl_pair(x1, x0, s), dv.d1, dv.d0, dv.v);
        }
        if (q != 0) {
            z[t] += addmul_1(z + j, dv.m, n, q);
            if (z[t] != ~static_cast<u64>(0)) {
                // the digit was one too large: the remainder went negative
                --q;
                sub_n(z + j, z + j, dv.m, n);
                z[t] = ~static_cast<u64>(0);
            }
        }
        if (quot) quot[j] = q;
    }
    for (int i = 0; i < n; ++i) z[i] = ~z[i];
    for (int i = n; i <= top + n; ++i) z[i] = 0;
}

}  // namespace

// ---- Precision and primitive loops ----

void select_precision(int units) {
    if (units < 1) units = 1;
    if (units > MPI_MAX_UNITS) units = MPI_MAX_UNITS;
    precision_units = static_cast<std::int16_t>(units);
    prim_blocks = units / 8;
    prim_tail = units % 8;
}

int prim_add(mp_unit* r, const mp_unit* a, int carry_in) {
    u64 c = static_cast<u64>(carry_in & 1);
    int i = 0;
    for (int b = 0; b < prim_blocks; ++b) {
        for (int k = 0; k < 8; ++k, ++i) {
            const u64 s = static_cast<u64>(r[i]) + a[i] + c;
            r[i] = static_cast<mp_unit>(s);
            c = s >> 32;
        }
    }
    for (int k = 0; k < prim_tail; ++k, ++i) {
        const u64 s = static_cast<u64>(r[i]) + a[i] + c;
        r[i] = static_cast<mp_unit>(s);
        c = s >> 32;
    }
    return static_cast<int>(c);
}

int prim_sub(mp_unit* r, const mp_unit* a, int borrow_in) {
    u64 c = static_cast<u64>(borrow_in & 1);
    int i = 0;
    for (int b = 0; b < prim_blocks; ++b) {
        for (int k = 0; k < 8; ++k, ++i) {
            const u64 d = static_cast<u64>(r[i]) - a[i] - c;
            r[i] = static_cast<mp_unit>(d);
            c = (d >> 32) & 1;
        }
    }
    for (int k = 0; k < prim_tail; ++k, ++i) {
        const u64 d = static_cast<u64>(r[i]) - a[i] - c;
        r[i] = static_cast<mp_unit>(d);
        c = (d >> 32) & 1;
    }
    return static_cast<int>(c);
}

int prim_shl1(mp_unit* r, int bit_in) {
    mp_unit c = static_cast<mp_unit>(bit_in & 1);
    int i = 0;
    for (int b = 0; b < prim_blocks; ++b) {
        for (int k = 0; k < 8; ++k, ++i) {
            const mp_unit x = r[i];
            r[i] = (x << 1) | c;
            c = x >> 31;
        }
    }
    for (int k = 0; k < prim_tail; ++k, ++i) {
        const mp_unit x = r[i];
        r[i] = (x << 1) | c;
        c = x >> 31;
    }
    return static_cast<int>(c);
}

void prim_muladd(mp_unit* r, const mp_unit* a, mp_unit m) {
    u64 c = 0;
    int i = 0;
    for (int b = 0; b < prim_blocks; ++b) {
        for (int k = 0; k < 8; ++k, ++i) {
            const u64 s = static_cast<u64>(a[i]) * m + r[i] + c;
            r[i] = static_cast<mp_unit>(s);
            c = s >> 32;
        }
    }
    for (int k = 0; k < prim_tail; ++k, ++i) {
        const u64 s = static_cast<u64>(a[i]) * m + r[i] + c;
        r[i] = static_cast<mp_unit>(s);
        c = s >> 32;
    }
    r[i] += static_cast<mp_unit>(c);
}

// ---- Simple operations ----

void mpi_set_small(mp_unit* r, unsigned value) {
    wipe(r, static_cast<std::size_t>(precision_units) * sizeof(mp_unit));
    r[0] = value & 0xFFFFu;
}

int mpi_cmp(const mp_unit* a, const mp_unit* b) {
    for (int i = precision_units - 1; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

int mpi_used_units(const mp_unit* a) {
    int n = precision_units;
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

int mpi_bits(const mp_unit* a) {
    const int n = mpi_used_units(a);
    if (n == 0) return 0;
    return (n - 1) * MPI_UNIT_BITS + (MPI_UNIT_BITS - __builtin_clz(a[n - 1]));
}

int mpi_increment(mp_unit* a) {
    for (int i = 0; i < precision_units; ++i)
        if (++a[i] != 0) return 0;
    return 1;
}

int mpi_decrement(mp_unit* a) {
    for (int i = 0; i < precision_units; ++i)
        if (a[i]-- != 0) return 0;
    return 1;
}

void reverse_bytes(std::uint8_t* bytes, std::size_t length) {
    if (length < 2) return;
    for (std::size_t i = 0, j = length - 1; i < j; ++i, --j) {
        const std::uint8_t t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
}

void mpi_print(const char* label, const mp_unit* a) {
    std::fputs(label, stdout);
    const int n = mpi_used_units(a);
    if (n == 0) {
        std::fputs(" 0\n", stdout);
        return;
    }
    const int indent = static_cast<int>(std::strlen(label));
    for (int i = n - 1, count = 0; i >= 0; --i, ++count) {
        if (count > 0 && count % 4 == 0) std::printf("\n%*s", indent, "");
        std::printf("%08X ", static_cast<unsigned>(a[i]));
    }
    std::fputs("\n", stdout);
}

// ---- Multiplication and division ----

void mpi_multiply(mp_unit* r, const mp_unit* a, const mp_unit* b) {
    const int units = precision_units;
    const int n = limbs_for(units);
    u64 x[MAX_LIMBS], y[MAX_LIMBS], z[2 * MAX_LIMBS];
    to_limbs(x, a, units);
    to_limbs(y, b, units);
    const int nx = used_limbs(x, n), ny = used_limbs(y, n);
    if (nx == 0 || ny == 0) {
        mpi_set_small(r, 0);
    } else if (nx + ny <= n) {
        mul_limbs(z, x, nx, y, ny);
        for (int i = nx + ny; i < n; ++i) z[i] = 0;
        from_limbs(r, z, units);
    } else {
        // only the low n limbs survive: form those alone
        for (int i = nx; i < n; ++i) x[i] = 0;
        for (int i = ny; i < n; ++i) y[i] = 0;
        mul_low_limbs(z, x, y, n);
        from_limbs(r, z, units);
    }
    wipe(x, sizeof x);
    wipe(y, sizeof y);
    wipe(z, sizeof z);
}

namespace {

// rem = dividend mod divisor and, when quot is not null, the quotient.
int divide_units(mp_unit* rem, mp_unit* quot, const mp_unit* dividend, const mp_unit* divisor) {
    const int units = precision_units;
    const int n = limbs_for(units);
    u64 z[MAX_LIMBS + 1], m[MAX_LIMBS], q[MAX_LIMBS];
    to_limbs(m, divisor, units);
    const int nm = used_limbs(m, n);
    if (nm == 0) {
        if (quot) mpi_set_small(quot, 0);
        mpi_set_small(rem, 0);
        wipe(m, sizeof m);
        return MPI_DIVIDE_BY_ZERO;
    }
    to_limbs(z, dividend, units);
    const int nz = used_limbs(z, n);
    for (int i = 0; i < n; ++i) q[i] = 0;
    if (nz >= nm) {
        z[nz] = 0;
        divisor_limbs dv;
        prepare_divisor(dv, m, nm);
        reduce_limbs(z, nz - nm, dv, q);
        wipe(&dv, sizeof dv);
    }
    for (int i = nm; i < n; ++i) z[i] = 0;
    from_limbs(rem, z, units);
    if (quot) from_limbs(quot, q, units);
    wipe(z, sizeof z);
    wipe(m, sizeof m);
    wipe(q, sizeof q);
    return 0;
}

}  // namespace

int mpi_divide(mp_unit* rem, mp_unit* quot, const mp_unit* dividend, const mp_unit* divisor) {
    return divide_units(rem, quot, dividend, divisor);
}

int mpi_remainder(mp_unit* rem, const mp_unit* dividend, const mp_unit* divisor) {
    return divide_units(rem, nullptr, dividend, divisor);
}

// ---- Greatest common divisor and inverse ----

void mpi_gcd(mp_unit* r, const mp_unit* a, const mp_unit* b) {
    mpi slot[3];
    std::memcpy(slot[0], b, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    std::memcpy(slot[1], a, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    int older = 0, newer = 1;
    while (mpi_used_units(slot[newer]) != 0) {
        const int next = 3 - older - newer;
        (void)mpi_remainder(slot[next], slot[older], slot[newer]);  // newer is not zero
        older = newer;
        newer = next;
    }
    std::memcpy(r, slot[older], sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    wipe(slot, sizeof slot);
}

void mpi_inverse(mp_unit* r, const mp_unit* a, const mp_unit* n) {
    // Remainders g and coefficients v with v[i] * a = g[i] (mod n), the
    // coefficients signed in two's complement.
    mpi g[3], v[3], quot, prod, modulus;
    std::memcpy(modulus, n, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    std::memcpy(g[0], n, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    std::memcpy(g[1], a, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    mpi_set_small(v[0], 0);
    mpi_set_small(v[1], 1);
    int i0 = 0, i1 = 1;
    while (mpi_used_units(g[i1]) != 0) {
        const int i2 = 3 - i0 - i1;
        (void)mpi_divide(g[i2], quot, g[i0], g[i1]);  // g[i1] is not zero
        mpi_multiply(prod, quot, v[i1]);
        std::memcpy(v[i2], v[i0], sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
        prim_sub(v[i2], prod, 0);
        i0 = i1;
        i1 = i2;
    }
    if (v[i0][precision_units - 1] & 0x80000000u) prim_add(v[i0], modulus, 0);
    std::memcpy(r, v[i0], sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    wipe(g, sizeof g);
    wipe(v, sizeof v);
    wipe(quot, sizeof quot);
    wipe(prod, sizeof prod);
    wipe(modulus, sizeof modulus);
}

// ---- Modular multiplication ----

namespace {

// The modulus loaded for mpi_modmul: its copy as units and as limbs, its
// size, the normalizing shift and reciprocal of its leading 128 bits, and the
// product buffer.
struct reduction_state_t {
    mpi modulus;
    std::uint16_t bits;
    std::uint16_t mu;  // unit count
    u64 m[MAX_LIMBS];
    int limbs;
    int rshift;  // left shift that sets the top bit of the modulus's top limb
    u64 recip;   // reciprocal of the leading 128 bits (see reciprocal_3by2)
    u64 d1, d0;  // the leading 128 bits after the shift
    u64 z[2 * MAX_LIMBS + 1];
};

reduction_state_t reduction_state;

void load_divisor(divisor_limbs& dv, const reduction_state_t& st) {
    dv.m = st.m;
    dv.n = st.limbs;
    dv.shift = st.rshift;
    dv.d1 = st.d1;
    dv.d0 = st.d0;
    dv.v = st.recip;
}

}  // namespace

int reduction_setup(const mp_unit* modulus) {
    reduction_state_t& st = reduction_state;
    const int units = precision_units;
    const int n = limbs_for(units);
    u64 m[MAX_LIMBS];
    to_limbs(m, modulus, units);
    const int nm = used_limbs(m, n);
    if (nm == 0) {
        wipe(m, sizeof m);
        return MODPOW_SETUP_FAILED;
    }
    reduction_clear();
    std::memcpy(st.modulus, modulus, sizeof(mp_unit) * static_cast<std::size_t>(units));
    st.bits = static_cast<std::uint16_t>(mpi_bits(modulus));
    st.mu = static_cast<std::uint16_t>(units);
    std::memcpy(st.m, m, sizeof(u64) * static_cast<std::size_t>(nm));
    st.limbs = nm;
    divisor_limbs dv;
    prepare_divisor(dv, st.m, nm);
    st.rshift = dv.shift;
    st.recip = dv.v;
    st.d1 = dv.d1;
    st.d0 = dv.d0;
    wipe(&dv, sizeof dv);
    wipe(m, sizeof m);
    return 0;
}

void mpi_modmul(mp_unit* r, const mp_unit* a, const mp_unit* b) {
    reduction_state_t& st = reduction_state;
    const int units = precision_units;
    const int n = st.limbs;
    u64 x[MAX_LIMBS], y[MAX_LIMBS];
    to_limbs(x, a, units);
    to_limbs(y, b, units);
    for (int i = limbs_for(units); i < n; ++i) x[i] = y[i] = 0;
    if (a == b)
        sqr_limbs(st.z, x, n);
    else
        mul_limbs(st.z, x, n, y, n);
    divisor_limbs dv;
    load_divisor(dv, st);
    reduce_limbs(st.z, n - 1, dv, nullptr);
    for (int i = n; i < limbs_for(units); ++i) st.z[i] = 0;
    from_limbs(r, st.z, units);
    wipe(x, sizeof x);
    wipe(y, sizeof y);
}

void reduction_clear() { wipe(&reduction_state, sizeof reduction_state); }

// ---- Modular exponentiation ----

namespace {

inline int limb_bit(const u64* e, int i) { return static_cast<int>((e[i / 64] >> (i % 64)) & 1); }

// Window width for a sliding-window power: the width that needs the fewest
// multiplications, table included, for an exponent of `bits` bits.
inline int window_bits(int bits) {
    if (bits > 671) return 6;
    if (bits > 239) return 5;
    if (bits > 79) return 4;
    if (bits > 23) return 3;
    return 1;
}

constexpr int MAX_WINDOW = 6;

// r = a * b mod the loaded modulus, all of `limbs` limbs; r may be a or b.
inline void modmul_limbs(u64* r, const u64* a, const u64* b, reduction_state_t& st,
                         const divisor_limbs& dv) {
    const int n = st.limbs;
    if (a == b)
        sqr_limbs(st.z, a, n);
    else
        mul_limbs(st.z, a, n, b, n);
    reduce_limbs(st.z, n - 1, dv, nullptr);
    std::memcpy(r, st.z, sizeof(u64) * static_cast<std::size_t>(n));
}

// acc = base^e mod the loaded modulus for e > 0 of `ebits` bits, scanning
// the exponent from the top with a sliding window over a table of the odd
// powers of the base.
void power_limbs(u64* acc, const u64* base, const u64* e, int ebits, reduction_state_t& st) {
    const int n = st.limbs;
    divisor_limbs dv;
    load_divisor(dv, st);
    const int w = window_bits(ebits);
    const int entries = 1 << (w - 1);
    u64 table[1 << (MAX_WINDOW - 1)][MAX_LIMBS];
    u64 square[MAX_LIMBS];
    std::memcpy(table[0], base, sizeof(u64) * static_cast<std::size_t>(n));
    if (entries > 1) {
        modmul_limbs(square, base, base, st, dv);
        for (int k = 1; k < entries; ++k) modmul_limbs(table[k], table[k - 1], square, st, dv);
    }
    bool started = false;
    int i = ebits - 1;
    while (i >= 0) {
        if (!limb_bit(e, i)) {
            modmul_limbs(acc, acc, acc, st, dv);
            --i;
            continue;
        }
        int len = w < i + 1 ? w : i + 1;
        while (!limb_bit(e, i - len + 1)) --len;
        int value = 0;
        for (int k = 0; k < len; ++k) value = (value << 1) | limb_bit(e, i - k);
        if (started) {
            for (int k = 0; k < len; ++k) modmul_limbs(acc, acc, acc, st, dv);
            modmul_limbs(acc, acc, table[value >> 1], st, dv);
        } else {
            std::memcpy(acc, table[value >> 1], sizeof(u64) * static_cast<std::size_t>(n));
            started = true;
        }
        i -= len;
    }
    wipe(table, sizeof(table[0]) * static_cast<std::size_t>(entries));
    wipe(square, sizeof square);
    wipe(&dv, sizeof dv);
}

}  // namespace

int mpi_modpow(mp_unit* r, const mp_unit* base, const mp_unit* exponent, const mp_unit* modulus) {
    const int saved = precision_units;
    int rc = 0;
    if (mpi_used_units(exponent) == 0)
        rc = mpi_used_units(base) == 0 ? MODPOW_ZERO_TO_ZERO : 0;
    else if (mpi_used_units(modulus) == 0)
        rc = MODPOW_ZERO_MODULUS;
    else if (mpi_cmp(base, modulus) >= 0)
        rc = MODPOW_BASE_TOO_LARGE;
    else if (mpi_cmp(exponent, modulus) >= 0)
        rc = MODPOW_EXPONENT_TOO_LARGE;
    if (rc != 0 || mpi_used_units(exponent) == 0) {
        mpi_set_small(r, 1);
        return rc;
    }
    // Inputs are read before r is written, so r may be any argument.
    const int mu = mpi_used_units(modulus);
    const int n = limbs_for(mu);
    u64 b[MAX_LIMBS], e[MAX_LIMBS], acc[MAX_LIMBS];
    to_limbs(b, base, mu);
    to_limbs(e, exponent, mu);
    const int ebits = mpi_bits(exponent);
    select_precision(mu);
    if (reduction_setup(modulus) != 0) {
        select_precision(saved);
        wipe(b, sizeof b);
        wipe(e, sizeof e);
        mpi_set_small(r, 1);
        return MODPOW_SETUP_FAILED;
    }
    power_limbs(acc, b, e, ebits, reduction_state);
    reduction_clear();
    select_precision(saved);
    mpi_set_small(r, 0);
    from_limbs(r, acc, mu);
    wipe(b, sizeof(u64) * static_cast<std::size_t>(n));
    wipe(e, sizeof(u64) * static_cast<std::size_t>(n));
    wipe(acc, sizeof(u64) * static_cast<std::size_t>(n));
    return 0;
}

namespace {

// rem = a * b mod m at precision P, exact whatever the size of the product.
// m must not be zero.
void mulmod_units(mp_unit* rem, const mp_unit* a, const mp_unit* b, const mp_unit* m) {
    const int units = precision_units;
    const int n = limbs_for(units);
    u64 x[MAX_LIMBS], y[MAX_LIMBS], d[MAX_LIMBS], z[2 * MAX_LIMBS + 1];
    to_limbs(x, a, units);
    to_limbs(y, b, units);
    to_limbs(d, m, units);
    const int nx = used_limbs(x, n), ny = used_limbs(y, n), nd = used_limbs(d, n);
    int nz = 0;
    if (nx != 0 && ny != 0) {
        mul_limbs(z, x, nx, y, ny);
        nz = used_limbs(z, nx + ny);
    }
    if (nz >= nd) {
        z[nz] = 0;
        divisor_limbs dv;
        prepare_divisor(dv, d, nd);
        reduce_limbs(z, nz - nd, dv, nullptr);
        wipe(&dv, sizeof dv);
        nz = nd;
    }
    for (int i = nz; i < n; ++i) z[i] = 0;
    from_limbs(rem, z, units);
    wipe(x, sizeof x);
    wipe(y, sizeof y);
    wipe(d, sizeof d);
    wipe(z, sizeof z);
}

}  // namespace

int mpi_modpow_crt(mp_unit* r, const mp_unit* x, const mp_unit* p, const mp_unit* q,
                   const mp_unit* dp, const mp_unit* dq, const mp_unit* u) {
    mpi rp, s, t;
    int rc = 0;
    // A zero prime leaves t zero here and is refused by mpi_modpow.
    (void)mpi_remainder(t, x, p);
    rc = mpi_modpow(rp, t, dp, p);
    if (rc == 0) {
        (void)mpi_remainder(t, x, q);
        rc = mpi_modpow(s, t, dq, q);
    }
    if (rc != 0) {
        wipe(rp, sizeof rp);
        wipe(s, sizeof s);
        wipe(t, sizeof t);
        mpi_set_small(r, 1);
        return rc;
    }
    if (prim_sub(s, rp, 0)) prim_add(s, q, 0);
    mulmod_units(t, s, u, q);
    mpi_multiply(s, p, t);
    prim_add(rp, s, 0);
    std::memcpy(r, rp, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    wipe(rp, sizeof rp);
    wipe(s, sizeof s);
    wipe(t, sizeof t);
    return 0;
}

}  // namespace vek
