#include "crypto/mpi.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(VEK_MPI_GENERIC)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "platform/wipe.h"

namespace vek {

thread_local std::int16_t precision_units = MPI_MAX_UNITS;

namespace {

// The primitive loops walk the units in blocks of eight followed by a tail;
// select_precision splits the width once so the loops test no bounds per unit.
thread_local int prim_blocks = MPI_MAX_UNITS / 8;
thread_local int prim_tail = MPI_MAX_UNITS % 8;

using u64 = std::uint64_t;
__extension__ typedef unsigned __int128 u128;

// Internally the heavy operations work on 64-bit limbs, two units per limb,
// the even unit in the low half. 258 units fill 129 limbs.
constexpr int MAX_LIMBS = (MPI_MAX_UNITS + 1) / 2;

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

// ---- Limb kernels ----

// r[0..n) += a[0..n) * b + cin; returns the carry limb.
inline u64 addmul_generic(u64* r, const u64* a, int n, u64 b, u64 cin) {
    u64 c = cin;
    for (int i = 0; i < n; ++i) {
        const u128 t = static_cast<u128>(a[i]) * b + r[i] + c;
        r[i] = static_cast<u64>(t);
        c = static_cast<u64>(t >> 64);
    }
    return c;
}

// On x86-64 the hot rows use MULX/ADCX/ADOX when the processor has them.
// Building with VEK_MPI_GENERIC keeps to the portable loops, so that they can
// be tested on machines that do have the instructions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VEK_MPI_GENERIC)
#define VEK_MPI_ADX 1

// The row kernel below needs MULX (BMI2) and ADCX/ADOX (ADX).
bool cpu_has_adx() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 8)) && (b & (1u << 19));
}

bool use_adx = false;  // set with the arithmetic path

// One row r[0..n) += a[0..n) * b + cin, four limbs per pass. Two carry
// chains run side by side: CF adds the old r[i] to the low half of a[i] * b,
// OF adds the high half of the product before. A row whose length is not a
// multiple of four enters the first pass at its second, third or fourth limb,
// with both pointers moved back to match. The high halves alternate between
// %[t] and %[hi]; both start as cin, so every entry finds it.
#define VEK_ADX_ROW(back, entry)      \
    "lea -" back                      \
    "(%[a]), %[a]\n\t"                \
    "lea -" back                      \
    "(%[r]), %[r]\n\t"                \
    "xor %k[lo], %k[lo]\n\t"          \
    "jmp " entry                      \
    "\n\t"                            \
    "10:\n\t"                         \
    "mulx (%[a]), %[lo], %[t]\n\t"    \
    "adcx (%[r]), %[lo]\n\t"          \
    "adox %[hi], %[lo]\n\t"           \
    "mov %[lo], (%[r])\n\t"           \
    "11:\n\t"                         \
    "mulx 8(%[a]), %[lo], %[hi]\n\t"  \
    "adcx 8(%[r]), %[lo]\n\t"         \
    "adox %[t], %[lo]\n\t"            \
    "mov %[lo], 8(%[r])\n\t"          \
    "12:\n\t"                         \
    "mulx 16(%[a]), %[lo], %[t]\n\t"  \
    "adcx 16(%[r]), %[lo]\n\t"        \
    "adox %[hi], %[lo]\n\t"           \
    "mov %[lo], 16(%[r])\n\t"         \
    "13:\n\t"                         \
    "mulx 24(%[a]), %[lo], %[hi]\n\t" \
    "adcx 24(%[r]), %[lo]\n\t"        \
    "adox %[t], %[lo]\n\t"            \
    "mov %[lo], 24(%[r])\n\t"         \
    "lea 32(%[a]), %[a]\n\t"          \
    "lea 32(%[r]), %[r]\n\t"          \
    "lea -4(%[n]), %[n]\n\t"          \
    "jrcxz 19f\n\t"                   \
    "jmp 10b\n\t"                     \
    "19:\n\t"                         \
    "mov $0, %k[lo]\n\t"              \
    "adcx %[lo], %[hi]\n\t"           \
    "adox %[lo], %[hi]\n\t"

#define VEK_ADX_ROW_OPERANDS                                                                \
    : [r] "+r"(r), [a] "+r"(a), [n] "+c"(count), [hi] "+r"(hi), [t] "+r"(t), [lo] "=&r"(lo) \
    : "d"(b)                                                                        \
    : "cc", "memory"

// r[0..n) += a[0..n) * b + cin for n >= 1; returns the carry limb.
inline u64 addmul_adx(u64* r, const u64* a, int n, u64 b, u64 cin) {
    u64 hi = cin, t = cin, lo;
    const int rest = n & 3;
    std::uint64_t count = static_cast<std::uint64_t>(n + ((4 - rest) & 3));
    switch (rest) {
        case 0:
            __asm__ volatile(VEK_ADX_ROW("0", "10f") VEK_ADX_ROW_OPERANDS);
            break;
        case 3:
            __asm__ volatile(VEK_ADX_ROW("8", "11f") VEK_ADX_ROW_OPERANDS);
            break;
        case 2:
            __asm__ volatile(VEK_ADX_ROW("16", "12f") VEK_ADX_ROW_OPERANDS);
            break;
        default:
            __asm__ volatile(VEK_ADX_ROW("24", "13f") VEK_ADX_ROW_OPERANDS);
            break;
    }
    return hi;
}

#undef VEK_ADX_ROW
#undef VEK_ADX_ROW_OPERANDS

// z[0..2n) = 2 z + sum of a[i]^2 * 2^(128 i), for n >= 1 and a result that
// fits: the doubling runs on the CF chain, the squares are added on OF.
inline void double_add_squares_adx(u64* z, const u64* a, int n) {
    u64 lo, hi, x0, x1;
    std::uint64_t count = static_cast<std::uint64_t>(n);
    __asm__ volatile(
        "xor %k[lo], %k[lo]\n\t"
        "1:\n\t"
        "mov (%[a]), %%rdx\n\t"
        "mulx %%rdx, %[lo], %[hi]\n\t"
        "mov (%[z]), %[x0]\n\t"
        "mov 8(%[z]), %[x1]\n\t"
        "adcx %[x0], %[x0]\n\t"
        "adcx %[x1], %[x1]\n\t"
        "adox %[lo], %[x0]\n\t"
        "adox %[hi], %[x1]\n\t"
        "mov %[x0], (%[z])\n\t"
        "mov %[x1], 8(%[z])\n\t"
        "lea 8(%[a]), %[a]\n\t"
        "lea 16(%[z]), %[z]\n\t"
        "lea -1(%[n]), %[n]\n\t"
        "jrcxz 2f\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        : [z] "+r"(z), [a] "+r"(a), [n] "+c"(count), [lo] "=&r"(lo), [hi] "=&r"(hi), [x0] "=&r"(x0), [x1] "=&r"(x1)
        :
        : "rdx", "cc", "memory");
}
#endif

// r[0..n) += a[0..n) * b, n >= 1; returns the carry limb.
inline u64 addmul_1(u64* r, const u64* a, int n, u64 b) {
#ifdef VEK_MPI_ADX
    if (use_adx) return addmul_adx(r, a, n, b, 0);
#endif
    return addmul_generic(r, a, n, b, 0);
}

// r[0..n) = a[0..n) * b; returns the carry limb.
inline u64 mul_1(u64* r, const u64* a, int n, u64 b) {
    for (int i = 0; i < n; ++i) r[i] = 0;
    return addmul_1(r, a, n, b);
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
#ifdef VEK_MPI_ADX
    if (use_adx) {
        double_add_squares_adx(z, a, n);
        return;
    }
#endif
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
// The remainder is reduced one 64-bit quotient digit (two units) at a time,
// from the top. Both the divisor and the remainder are first shifted left
// until the divisor's top bit is set; that changes no quotient digit, and the
// remainder is shifted back at the end. The divisor's two leading limbs
// D = (d1, d0) come with their reciprocal v = floor((2^192 - 1) / D) - 2^64;
// the remainder's three leading limbs X = (u2, u1, u0) at the digit's
// position then give the estimate q = floor(X / D) with two multiplications
// by v and at most two corrections, and no division. The parts of the
// divisor and the remainder below D and X are each less than one unit of
// them, so q is never below the true digit and at most one above it (by
// less than 1 + X / D^2 < 2); one add-back repairs the second case. When
// (u2, u1) >= D the true digit is 2^64 - 1 and q takes that value.

struct divisor_limbs {
    u64 m[MAX_LIMBS];  // the divisor shifted left by `shift`, top bit set
    int n;             // its limbs
    int rshift;        // 0 to 63
    u64 d1, d0;        // its two leading limbs (d0 = 0 for one limb)
    u64 recip;         // reciprocal of (d1, d0)
};

inline u64 shl_pair(u64 hi, u64 lo, int s) { return s ? (hi << s) | (lo >> (64 - s)) : hi; }
inline u64 shr_pair(u64 hi, u64 lo, int s) { return s ? (lo >> s) | (hi << (64 - s)) : lo; }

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

// floor((u2, u1, u0) / (d1, d0)) for (u2, u1) < (d1, d0) and d1 >= 2^63.
// This sits on the critical path of every reduction step, so on x86-64 the
// first correction is done with conditional moves and nothing is spilled.
inline u64 div_3by2(u64 u2, u64 u1, u64 u0, u64 d1, u64 d0, u64 v) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(VEK_MPI_GENERIC)
    u64 a, d, q0, q1, r0, r1, q;
    __asm__(
        "mov %[u2], %%rax\n\t"
        "mulq %[v]\n\t"  // (rdx, rax) = u2 * v
        "add %[u1], %%rax\n\t"
        "adc %[u2], %%rdx\n\t"  // (q1, q0) = u2 * v + (u2, u1)
        "mov %%rax, %[q0]\n\t"
        "mov %%rdx, %[q1]\n\t"
        "mov %%rdx, %%rax\n\t"
        "mulq %[d0]\n\t"  // (rdx, rax) = q1 * d0
        "mov %[q1], %[r1]\n\t"
        "imul %[d1], %[r1]\n\t"
        "neg %[r1]\n\t"
        "add %[u1], %[r1]\n\t"  // r1 = u1 - q1 * d1
        "mov %[u0], %[r0]\n\t"
        "sub %%rax, %[r0]\n\t"
        "sbb %%rdx, %[r1]\n\t"
        "sub %[d0], %[r0]\n\t"
        "sbb %[d1], %[r1]\n\t"  // r = (r1, u0) - q1 * d0 - D
        "lea 1(%[q1]), %[q]\n\t"
        "mov %[r0], %%rax\n\t"
        "mov %[r1], %%rdx\n\t"
        "add %[d0], %%rax\n\t"
        "adc %[d1], %%rdx\n\t"  // r + D
        "cmp %[q0], %[r1]\n\t"  // r1 >= q0: q = q1, r = r + D; else q = q1 + 1
        "cmovae %[q1], %[q]\n\t"
        "cmovae %%rax, %[r0]\n\t"
        "cmovae %%rdx, %[r1]\n\t"
        : "=&a"(a), "=&d"(d), [q0] "=&r"(q0), [q1] "=&r"(q1), [r0] "=&r"(r0), [r1] "=&r"(r1), [q] "=&r"(q)
        : [v] "rm"(v), [u1] "r"(u1), [u2] "r"(u2), [u0] "r"(u0), [d1] "rm"(d1), [d0] "rm"(d0)
        : "cc");
    if (__builtin_expect(r1 > d1 || (r1 == d1 && r0 >= d0), 0)) ++q;
    return q;
#else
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
#endif
}

// Loads dv for the divisor m of n limbs, top limb non-zero.
void prepare_divisor(divisor_limbs& dv, const u64* m, int n) {
    dv.n = n;
    dv.rshift = __builtin_clzll(m[n - 1]);
    for (int i = n - 1; i >= 0; --i) dv.m[i] = shl_pair(m[i], i > 0 ? m[i - 1] : 0, dv.rshift);
    dv.d1 = dv.m[n - 1];
    dv.d0 = n >= 2 ? dv.m[n - 2] : 0;
    dv.recip = reciprocal_3by2(dv.d1, dv.d0);
}

// Reduces the nz-limb value in z modulo the divisor (n limbs) with quotient
// digit positions top..0. The caller guarantees that z is below
// 2^64 * m * 2^(64 top), that z shifted left by rshift fits in top + n + 1
// limbs, and that z has room for them (nz <= top + n + 1). On return z[0..n) holds the remainder
// and z[n..top+n] is zero; digit j goes to quot[j] when quot is not null.
//
// The shifted remainder is kept complemented (Y = ~R) while it is reduced,
// so that taking q * m away is an addition: ~R + q * m = ~(R - q * m). After
// each digit the window's top limb is all ones again, unless the digit was
// one too large and the remainder went below zero; then m is added back.
void reduce_limbs(u64* z, int nz, int top, const divisor_limbs& dv, u64* quot) {
    const int n = dv.n;
    const int s = dv.rshift;
    const u64 ones = ~static_cast<u64>(0);
    for (int i = top + n; i >= 0; --i) {
        const u64 hi = i < nz ? z[i] : 0;
        const u64 lo = i > 0 && i - 1 < nz ? z[i - 1] : 0;
        z[i] = ~shl_pair(hi, lo, s);
    }
    for (int j = top; j >= 0; --j) {
        const int t = j + n;
        const u64 u2 = ~z[t];
        const u64 u1 = ~z[t - 1];
        const u64 u0 = t >= 2 ? ~z[t - 2] : 0;
        u64 q;
        if (__builtin_expect(u2 > dv.d1 || (u2 == dv.d1 && u1 >= dv.d0), 0)) {
            q = ones;  // the true digit is the largest one
        } else {
            q = div_3by2(u2, u1, u0, dv.d1, dv.d0, dv.recip);
        }
        if (q != 0) {
            z[t] += addmul_1(z + j, dv.m, n, q);
            if (__builtin_expect(z[t] != ones, 0)) {
                // the digit was one too large: the remainder went negative
                --q;
                sub_n(z + j, z + j, dv.m, n);
                z[t] = ones;
            }
        }
        if (quot) quot[j] = q;
    }
    for (int i = 0; i < n; ++i) z[i] = shr_pair(~z[i + 1], ~z[i], s);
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
        divisor_limbs dv;
        prepare_divisor(dv, m, nm);
        reduce_limbs(z, nz, nz - nm, dv, q);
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

// The modulus loaded for mpi_modmul: its copy as units, its bit length and
// unit count, the limb form that reduction uses (the modulus shifted to set
// its top bit, the shift `rshift`, the reciprocal `recip` of its two leading
// limbs), and the product buffer.
struct reduction_state_t {
    mpi modulus;
    std::uint16_t bits;
    std::uint16_t mu;  // unit count
    divisor_limbs dv;
    u64 z[2 * MAX_LIMBS + 1];
};

thread_local reduction_state_t reduction_state;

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
    prepare_divisor(st.dv, m, nm);
    wipe(m, sizeof m);
    return 0;
}

void mpi_modmul(mp_unit* r, const mp_unit* a, const mp_unit* b) {
    reduction_state_t& st = reduction_state;
    const int units = precision_units;
    const int n = st.dv.n;
    u64 x[MAX_LIMBS], y[MAX_LIMBS];
    to_limbs(x, a, units);
    to_limbs(y, b, units);
    if (a == b)
        sqr_limbs(st.z, x, n);
    else
        mul_limbs(st.z, x, n, y, n);
    reduce_limbs(st.z, 2 * n, n - 1, st.dv, nullptr);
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

// r = a * b mod the loaded modulus, all of the modulus's limb count; r may
// be a or b.
inline void modmul_limbs(u64* r, const u64* a, const u64* b, reduction_state_t& st) {
    const int n = st.dv.n;
    if (a == b)
        sqr_limbs(st.z, a, n);
    else
        mul_limbs(st.z, a, n, b, n);
    reduce_limbs(st.z, 2 * n, n - 1, st.dv, nullptr);
    std::memcpy(r, st.z, sizeof(u64) * static_cast<std::size_t>(n));
}

// acc = base^e mod the loaded modulus for a base below 2^64 and a modulus of
// two limbs or more (the probable-prime tests use 2, 3, 5 and 7): plain
// left-to-right binary powering, where multiplying by the base is one short
// row and one reduction digit instead of a full product.
void power_small_base(u64* acc, u64 base, const u64* e, int ebits, reduction_state_t& st) {
    const int n = st.dv.n;
    for (int k = 0; k < n; ++k) acc[k] = 0;
    acc[0] = base;
    for (int i = ebits - 2; i >= 0; --i) {
        modmul_limbs(acc, acc, acc, st);
        if (limb_bit(e, i)) {
            st.z[n] = mul_1(st.z, acc, n, base);
            reduce_limbs(st.z, n + 1, 0, st.dv, nullptr);
            std::memcpy(acc, st.z, sizeof(u64) * static_cast<std::size_t>(n));
        }
    }
}

// acc = table[0]^e for e > 0 of `ebits` bits, in the arithmetic whose
// product `mul(r, a, b)` is (r may be a or b; numbers of `n` limbs): the
// exponent is scanned from the top with a sliding window over a table of
// the odd powers of the base, which `table[0]` holds (in the arithmetic's
// own form) and the rest of `table` is made of. The result is the same as
// that of bit-by-bit square-and-multiply; the window only saves
// multiplications (about one per six bits instead of one per two). The
// table is wiped afterwards.
template <typename Mul>
void sliding_window_power(u64* acc, u64 (*table)[MAX_LIMBS], const u64* e, int ebits, int n, Mul mul) {
    const int w = window_bits(ebits);
    const int entries = 1 << (w - 1);
    u64 square[MAX_LIMBS];
    if (entries > 1) {
        mul(square, table[0], table[0]);
        for (int k = 1; k < entries; ++k) mul(table[k], table[k - 1], square);
    }
    bool started = false;
    int i = ebits - 1;
    while (i >= 0) {
        if (!limb_bit(e, i)) {
            mul(acc, acc, acc);
            --i;
            continue;
        }
        int len = w < i + 1 ? w : i + 1;
        while (!limb_bit(e, i - len + 1)) --len;
        int value = 0;
        for (int k = 0; k < len; ++k) value = (value << 1) | limb_bit(e, i - k);
        if (started) {
            for (int k = 0; k < len; ++k) mul(acc, acc, acc);
            mul(acc, acc, table[value >> 1]);
        } else {
            std::memcpy(acc, table[value >> 1], sizeof(u64) * static_cast<std::size_t>(n));
            started = true;
        }
        i -= len;
    }
    wipe(table, sizeof(table[0]) * static_cast<std::size_t>(entries));
    wipe(square, sizeof square);
}

// acc = base^e mod the loaded modulus for e > 0 of `ebits` bits, through
// the sliding window.
void power_limbs(u64* acc, const u64* base, const u64* e, int ebits, reduction_state_t& st) {
    const int n = st.dv.n;
    if (n >= 2 && used_limbs(base, n) <= 1) {
        power_small_base(acc, base[0], e, ebits, st);
        return;
    }
    u64 table[1 << (MAX_WINDOW - 1)][MAX_LIMBS];
    std::memcpy(table[0], base, sizeof(u64) * static_cast<std::size_t>(n));
    sliding_window_power(acc, table, e, ebits, n,
                         [&st](u64* r, const u64* a, const u64* b) { modmul_limbs(r, a, b, st); });
}

// ---- Montgomery arithmetic ----
//
// For an odd modulus m of n limbs and R = 2^(64 n), a number x stands as
// x R mod m. The product of two such numbers is formed whole (the square
// with the cross products once) and then reduced by REDC: n rows, each
// adding the multiple of m that clears the lowest limb left, so that the
// value divided by R is exact. Nothing in it branches on the numbers: the
// rows have fixed lengths, carries are added, and the last subtraction of m
// is kept or dropped by a mask.

// Keeps the compiler from turning a mask back into a branch.
inline u64 opaque(u64 v) {
#if defined(__GNUC__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// All ones when a == b, else zero, without a branch.
inline u64 equal_mask(u64 a, u64 b) {
    const u64 d = a ^ b;
    return opaque(((d | (0 - d)) >> 63) - 1);
}

// -m0^-1 mod 2^64 for odd m0 (Newton's iteration doubles the correct bits).
inline u64 negated_inverse(u64 m0) {
    u64 x = m0;  // correct to 3 bits: m0 m0 = 1 mod 8
    for (int i = 0; i < 5; ++i) x *= 2 - m0 * x;
    return 0 - x;
}

struct mont64 {
    u64 m[MAX_LIMBS];
    u64 rr[MAX_LIMBS];  // R^2 mod m
    u64 minv;           // -m^-1 mod 2^64
    int n;
    u64 z[2 * MAX_LIMBS + 1];
    u64 t[MAX_LIMBS];
};

// Loads c for the odd modulus m of n limbs (top limb non-zero).
void mont64_mul(mont64& c, u64* r, const u64* a, const u64* b);

// x = 2 x mod m (n limbs) for x below m, without a branch.
void double_mod(u64* x, const u64* m, int n, u64* t) {
    u64 top = 0;
    for (int i = 0; i < n; ++i) {
        const u64 v = x[i];
        x[i] = v << 1 | top;
        top = v >> 63;
    }
    const u64 borrow = sub_n(t, x, m, n);
    const u64 keep = opaque(0 - (top | (borrow ^ 1)));
    for (int i = 0; i < n; ++i) x[i] = (t[i] & keep) | (x[i] & ~keep);
}

// Loads c for the odd modulus m of n limbs (top limb non-zero). R^2 mod m
// comes without a division, so that nothing depends on the modulus's
// digits: from 2^(bits-1) below m, doublings give 2^(64n + d) mod m, the
// Montgomery form of 2^d, and j Montgomery squares then raise it to 2^(d 2^j)
// = R, for 64n = d 2^j with d odd.
void mont64_setup(mont64& c, const u64* m, int n) {
    c.n = n;
    std::memcpy(c.m, m, sizeof(u64) * static_cast<std::size_t>(n));
    c.minv = negated_inverse(m[0]);
    const int bits = 64 * n - __builtin_clzll(m[n - 1]);
    u64* x = c.rr;
    for (int i = 0; i < n; ++i) x[i] = 0;
    x[(bits - 1) / 64] = static_cast<u64>(1) << ((bits - 1) % 64);
    // below m unless m is 1
    const u64 keep = opaque(0 - (sub_n(c.t, x, m, n) ^ 1));
    for (int i = 0; i < n; ++i) x[i] = (c.t[i] & keep) | (x[i] & ~keep);
    int d = 64 * n, j = 0;
    while (d % 2 == 0) {
        d /= 2;
        ++j;
    }
    for (int k = 0; k < 64 * n + d - (bits - 1); ++k) double_mod(x, m, n, c.t);
    for (int k = 0; k < j; ++k) mont64_mul(c, x, x, x);
}

// r = c.z[0..2n) / R mod m, for c.z below m R; r of n limbs.
void mont64_redc(mont64& c, u64* r) {
    const int n = c.n;
    u64* z = c.z;
    u64 carry = 0;
    for (int i = 0; i < n; ++i) {
        const u64 hi = addmul_1(z + i, c.m, n, z[i] * c.minv);
        const u128 s = static_cast<u128>(z[i + n]) + hi + carry;
        z[i + n] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    // z[n..2n) + carry R is below 2m: take away m unless that borrows
    const u64 borrow = sub_n(c.t, z + n, c.m, n);
    const u64 keep = opaque(0 - (carry | (borrow ^ 1)));
    for (int i = 0; i < n; ++i) r[i] = (c.t[i] & keep) | (z[n + i] & ~keep);
}

// r = a b / R mod m for a, b below m; r may be a or b.
void mont64_mul(mont64& c, u64* r, const u64* a, const u64* b) {
    if (a == b)
        sqr_limbs(c.z, a, c.n);
    else
        mul_limbs(c.z, a, c.n, b, c.n);
    mont64_redc(c, r);
}

// r = x / R mod m for x below m (leaves the Montgomery form).
void mont64_leave(mont64& c, u64* r, const u64* x) {
    const int n = c.n;
    std::memcpy(c.z, x, sizeof(u64) * static_cast<std::size_t>(n));
    for (int i = n; i < 2 * n; ++i) c.z[i] = 0;
    mont64_redc(c, r);
}

void mont64_clear(mont64& c) { wipe(&c, sizeof c); }

// acc = base^e mod m (variable time, for public exponents): the sliding
// window over Montgomery products. base below m, e > 0 of `ebits` bits.
void mont64_power(mont64& c, u64* acc, const u64* base, const u64* e, int ebits) {
    u64 table[1 << (MAX_WINDOW - 1)][MAX_LIMBS];
    mont64_mul(c, table[0], base, c.rr);
    sliding_window_power(acc, table, e, ebits, c.n,
                         [&c](u64* r, const u64* a, const u64* b) { mont64_mul(c, r, a, b); });
    mont64_leave(c, acc, acc);
}

// ---- Constant-time powers for secret exponents ----
//
// A fixed window of CT_WINDOW bits over as many bits as the modulus has,
// whatever the exponent's own length: every window costs CT_WINDOW squares
// and one product, window value zero included (its table entry is 1), and
// every table read goes through all entries, keeping the one whose index
// matches by a mask. The indices, branches and memory addresses depend on
// the modulus sizes only.

constexpr int CT_WINDOW = 5;
constexpr int CT_ENTRIES = 1 << CT_WINDOW;

// The CT_WINDOW exponent bits from bit `at` up (bits past the end read as 0).
inline unsigned window_at(const u64* e, int limbs, int at) {
    const int k = at / 64, s = at % 64;
    u64 v = k < limbs ? e[k] >> s : 0;
    if (s > 64 - CT_WINDOW && k + 1 < limbs) v |= e[k + 1] << (64 - s);
    return static_cast<unsigned>(v & (CT_ENTRIES - 1));
}

// out[0..width) = table entry `index` (entries of `width` limbs, back to
// back), reading every entry.
inline void table_read(u64* out, const u64* table, int width, unsigned index) {
    for (int i = 0; i < width; ++i) out[i] = 0;
    for (int k = 0; k < CT_ENTRIES; ++k) {
        const u64 mask = equal_mask(static_cast<u64>(k), index);
        const u64* entry = table + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
        for (int i = 0; i < width; ++i) out[i] |= entry[i] & mask;
    }
}

// One secret power of a pair: the number, its exponent, its result.
struct ct_half {
    const u64* base;  // below the modulus
    const u64* e;     // e_limbs limbs
    int e_limbs;
    u64* result;
};

// The two powers h[0] and h[1] in step, one engine call for both at each
// step so that their independent work overlaps. Engine E provides `ctx`,
// width(), enter(), one(), mul2(), leave().
template <class E>
void ct_power_pair(typename E::ctx* c[2], const ct_half h[2], int bits) {
    const int width[2] = {E::width(*c[0]), E::width(*c[1])};
    u64 tables[2][CT_ENTRIES * E::MAX_WIDTH];
    u64 acc[2][E::MAX_WIDTH], x[2][E::MAX_WIDTH];
    u64* t[2] = {tables[0], tables[1]};
    for (int j = 0; j < 2; ++j) {
        E::one(*c[j], t[j]);
        E::enter(*c[j], t[j] + width[j], h[j].base);
    }
    for (int k = 2; k < CT_ENTRIES; ++k) {
        E::mul2(*c[0], t[0] + k * width[0], t[0] + (k - 1) * width[0], t[0] + width[0], *c[1], t[1] + k * width[1],
                t[1] + (k - 1) * width[1], t[1] + width[1]);
    }
    const int windows = (bits + CT_WINDOW - 1) / CT_WINDOW;
    int at = (windows - 1) * CT_WINDOW;
    for (int j = 0; j < 2; ++j) E::read(acc[j], t[j], width[j], window_at(h[j].e, h[j].e_limbs, at));
    for (at -= CT_WINDOW; at >= 0; at -= CT_WINDOW) {
        for (int s = 0; s < CT_WINDOW; ++s) E::mul2(*c[0], acc[0], acc[0], acc[0], *c[1], acc[1], acc[1], acc[1]);
        for (int j = 0; j < 2; ++j) E::read(x[j], t[j], width[j], window_at(h[j].e, h[j].e_limbs, at));
        E::mul2(*c[0], acc[0], acc[0], x[0], *c[1], acc[1], acc[1], x[1]);
    }
    for (int j = 0; j < 2; ++j) {
        E::leave(*c[j], h[j].result, acc[j]);
        wipe(t[j], sizeof(u64) * static_cast<std::size_t>(CT_ENTRIES * width[j]));
    }
    wipe(acc, sizeof acc);
    wipe(x, sizeof x);
}

// The engine of 64-bit limbs (the portable rows, or MULX/ADCX/ADOX rows).
struct engine64 {
    using ctx = mont64;
    static constexpr int MAX_WIDTH = MAX_LIMBS;
    static int width(const ctx& c) { return c.n; }
    static void enter(ctx& c, u64* r, const u64* x) { mont64_mul(c, r, x, c.rr); }
    static void one(ctx& c, u64* r) {
        u64 unit[MAX_LIMBS] = {1};
        mont64_mul(c, r, unit, c.rr);
    }
    static void mul2(ctx& c0, u64* r0, const u64* a0, const u64* b0, ctx& c1, u64* r1, const u64* a1, const u64* b1) {
        mont64_mul(c0, r0, a0, b0);
        mont64_mul(c1, r1, a1, b1);
    }
    static void leave(ctx& c, u64* r, const u64* x) { mont64_leave(c, r, x); }
    static void read(u64* out, const u64* table, int width, unsigned index) { table_read(out, table, width, index); }
};

#ifdef VEK_MPI_ADX
// ---- The AVX-512 IFMA engine: 52-bit limbs in 64-bit lanes ----
//
// A number of N52 limbs of 52 bits lies in K vectors of eight lanes (the
// lanes past N52 zero). The product of vpmadd52luq/vpmadd52huq is 104 bits
// split at bit 52, so a lane can take many products before it overflows;
// the accumulator is carried into 52-bit limbs once per product, at its end.
// R is 2^(52 N52) with 4m < R: then "almost" Montgomery products of numbers
// below 2m stay below 2m without any final subtraction, and only the last
// step of a power reduces fully.

constexpr int IFMA_MAX_VECTORS = 6;
constexpr int IFMA_MAX_LIMBS = 8 * IFMA_MAX_VECTORS;          // 48
constexpr int IFMA_MAX_BITS = 52 * (IFMA_MAX_LIMBS - 1) - 2;  // 2442: a free top lane
constexpr u64 MASK52 = (static_cast<u64>(1) << 52) - 1;

bool cpu_has_ifma() {
    __builtin_cpu_init();
    return cpu_has_adx() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
}

struct mont52 {
    u64 m[IFMA_MAX_LIMBS];   // the modulus in 52-bit limbs
    u64 rr[IFMA_MAX_LIMBS];  // R^2 mod m, 52-bit limbs
    u64 k0;                  // -m^-1 mod 2^52
    int limbs;               // N52
    int vectors;             // K = ceil(N52 / 8)
    u64 m64[MAX_LIMBS];      // the modulus in 64-bit limbs, for the last step
    int n64;
};

// 52-bit limbs d[0..count) from the 64-bit limbs s[0..n).
void to_limbs52(u64* d, int count, const u64* s, int n) {
    for (int j = 0; j < count; ++j) {
        const int bit = 52 * j, k = bit / 64, sh = bit % 64;
        u64 v = k < n ? s[k] >> sh : 0;
        if (sh > 12 && k + 1 < n) v |= s[k + 1] << (64 - sh);
        d[j] = v & MASK52;
    }
}

// 64-bit limbs d[0..n) from the 52-bit limbs s[0..count).
void from_limbs52(u64* d, int n, const u64* s, int count) {
    for (int k = 0; k < n; ++k) d[k] = 0;
    for (int j = 0; j < count; ++j) {
        const int bit = 52 * j, k = bit / 64, sh = bit % 64;
        if (k < n) d[k] |= s[j] << sh;
        if (sh > 12 && k + 1 < n) d[k + 1] |= s[j] >> (64 - sh);
    }
}

// Loads c for the odd modulus of `m64` (loaded), of `bits` bits, at most
// IFMA_MAX_BITS. Its R^2 = 2^(104 N52) mod m is a power of two with a
// public exponent, formed with Montgomery squares and doublings.
void mont52_setup(mont52& c, mont64& m64, int bits) {
    const int n = m64.n;
    std::memset(&c, 0, sizeof c);
    c.limbs = (bits + 2 + 51) / 52;
    c.vectors = (c.limbs + 8) / 8;  // the top lane stays free
    c.n64 = n;
    std::memcpy(c.m64, m64.m, sizeof(u64) * static_cast<std::size_t>(n));
    to_limbs52(c.m, c.limbs, m64.m, n);
    c.k0 = negated_inverse(m64.m[0]) & MASK52;
    u64 x[MAX_LIMBS] = {1};
    mont64_mul(m64, x, x, m64.rr);  // 1 in Montgomery form
    const int power = 104 * c.limbs;
    for (int b = 31 - __builtin_clz(static_cast<unsigned>(power)); b >= 0; --b) {
        mont64_mul(m64, x, x, x);
        if ((power >> b) & 1) double_mod(x, m64.m, n, m64.t);
    }
    mont64_leave(m64, x, x);
    to_limbs52(c.rr, c.limbs, x, n);
    wipe(x, sizeof x);
}

// r = a b / R mod m, below 2m, for H independent products (H = 1 or 2) of
// K vectors each; the products of a pair share each step's instructions, so
// that the latency of one hides behind the work of the other. Inputs below
// 2m in 52-bit limbs; r may be a or b.
//
// Each step adds a b_i + m y to the accumulator and drops its lowest lane.
// The high halves of the products go in one lane up (through copies of a
// and m moved up by one lane), so that the whole step is added before the
// shift; the lowest lane's value, and the carry out of it, are followed in
// a general register, which leaves one product, one broadcast and one shift
// on the path from one step to the next.
template <int K, int H>
__attribute__((target("avx512f,avx512ifma"))) void amm52(const mont52* const* c, u64* const* r, const u64* const* a,
                                                         const u64* const* b) {
    __m512i acc[H][K], x[H][K], xup[H][K], m[H][K], mup[H][K];
    const __m512i zero = _mm512_setzero_si512();
    const __m128i zero128 = _mm_setzero_si128();
    u64 carry[H], x0[H], m0[H], k0[H];
    for (int h = 0; h < H; ++h) {
        for (int k = 0; k < K; ++k) {
            acc[h][k] = zero;
            x[h][k] = _mm512_loadu_si512(a[h] + 8 * k);
            m[h][k] = _mm512_loadu_si512(c[h]->m + 8 * k);
        }
        for (int k = 0; k < K; ++k) {
            xup[h][k] = _mm512_mask_alignr_epi64(zero, 0xFF, x[h][k], k > 0 ? x[h][k - 1] : zero, 7);
            mup[h][k] = _mm512_mask_alignr_epi64(zero, 0xFF, m[h][k], k > 0 ? m[h][k - 1] : zero, 7);
        }
        carry[h] = 0;
        x0[h] = a[h][0];
        m0[h] = c[h]->m[0];
        k0[h] = c[h]->k0;
    }
    const int limbs = c[0]->limbs;  // the same for both of a pair
    for (int i = 0; i < limbs; ++i) {
        for (int h = 0; h < H; ++h) {
            const u64 bi = b[h][i];
            const __m512i bv = _mm512_set1_epi64(static_cast<long long>(bi));
            const u64 low =
                static_cast<u64>(_mm_cvtsi128_si64(_mm512_mask_extracti32x4_epi32(zero128, 0xF, acc[h][0], 0))) +
                carry[h] + ((x0[h] * bi) & MASK52);
            const u64 y = (low * k0[h]) & MASK52;
            carry[h] = (low + ((m0[h] * y) & MASK52)) >> 52;
            const __m512i yv = _mm512_set1_epi64(static_cast<long long>(y));
            for (int k = 0; k < K; ++k) {
                acc[h][k] = _mm512_madd52hi_epu64(_mm512_madd52lo_epu64(acc[h][k], x[h][k], bv), xup[h][k], bv);
                const __m512i q = _mm512_add_epi64(_mm512_madd52lo_epu64(zero, m[h][k], yv),
                                                   _mm512_madd52hi_epu64(zero, mup[h][k], yv));
                acc[h][k] = _mm512_add_epi64(acc[h][k], q);
            }
            for (int k = 0; k + 1 < K; ++k)
                acc[h][k] = _mm512_mask_alignr_epi64(zero, 0xFF, acc[h][k + 1], acc[h][k], 1);
            acc[h][K - 1] = _mm512_mask_alignr_epi64(zero, 0xFF, zero, acc[h][K - 1], 1);
        }
    }
    for (int h = 0; h < H; ++h) {
        alignas(64) u64 lanes[8 * K];
        for (int k = 0; k < K; ++k) _mm512_store_si512(lanes + 8 * k, acc[h][k]);
        u64 c52 = carry[h];
        for (int j = 0; j < 8 * K; ++j) {
            c52 += lanes[j];
            r[h][j] = c52 & MASK52;
            c52 >>= 52;
        }
        wipe(lanes, sizeof lanes);
    }
}

template <int H>
void amm52_dispatch(const mont52* const* c, u64* const* r, const u64* const* a, const u64* const* b) {
    switch (c[0]->vectors) {
        case 1:
            amm52<1, H>(c, r, a, b);
            break;
        case 2:
            amm52<2, H>(c, r, a, b);
            break;
        case 3:
            amm52<3, H>(c, r, a, b);
            break;
        case 4:
            amm52<4, H>(c, r, a, b);
            break;
        case 5:
            amm52<5, H>(c, r, a, b);
            break;
        default:
            amm52<6, H>(c, r, a, b);
            break;
    }
}

// table_read in vectors: entries of `width` limbs, a multiple of 8.
__attribute__((target("avx512f"))) void table_read52(u64* out, const u64* table, int width, unsigned index) {
    __m512i acc[IFMA_MAX_VECTORS];
    const int vectors = width / 8;
    for (int v = 0; v < vectors; ++v) acc[v] = _mm512_setzero_si512();
    for (int k = 0; k < CT_ENTRIES; ++k) {
        const __m512i mask = _mm512_set1_epi64(static_cast<long long>(equal_mask(static_cast<u64>(k), index)));
        const u64* entry = table + static_cast<std::size_t>(k) * static_cast<std::size_t>(width);
        for (int v = 0; v < vectors; ++v)
            acc[v] = _mm512_or_si512(acc[v], _mm512_and_si512(_mm512_loadu_si512(entry + 8 * v), mask));
    }
    for (int v = 0; v < vectors; ++v) _mm512_storeu_si512(out + 8 * v, acc[v]);
}

struct engine52 {
    using ctx = mont52;
    static void read(u64* out, const u64* table, int width, unsigned index) { table_read52(out, table, width, index); }
    static constexpr int MAX_WIDTH = IFMA_MAX_LIMBS;
    static int width(const ctx& c) { return 8 * c.vectors; }
    static void mul(const ctx& c, u64* r, const u64* a, const u64* b) {
        const mont52* cs[1] = {&c};
        u64* rs[1] = {r};
        const u64* as[1] = {a};
        const u64* bs[1] = {b};
        amm52_dispatch<1>(cs, rs, as, bs);
    }
    static void enter(ctx& c, u64* r, const u64* x) {
        u64 x52[IFMA_MAX_LIMBS] = {};
        to_limbs52(x52, c.limbs, x, c.n64);
        mul(c, r, x52, c.rr);
        wipe(x52, sizeof x52);
    }
    static void one(ctx& c, u64* r) {
        u64 unit[IFMA_MAX_LIMBS] = {1};
        mul(c, r, unit, c.rr);
    }
    static void mul2(ctx& c0, u64* r0, const u64* a0, const u64* b0, ctx& c1, u64* r1, const u64* a1, const u64* b1) {
        if (c0.limbs == c1.limbs) {
            const mont52* cs[2] = {&c0, &c1};
            u64* rs[2] = {r0, r1};
            const u64* as[2] = {a0, a1};
            const u64* bs[2] = {b0, b1};
            amm52_dispatch<2>(cs, rs, as, bs);
        } else {
            mul(c0, r0, a0, b0);
            mul(c1, r1, a1, b1);
        }
    }
    // r (64-bit limbs, n64 of them) = x / R mod m, fully reduced.
    static void leave(ctx& c, u64* r, const u64* x) {
        u64 unit[IFMA_MAX_LIMBS] = {1}, y[IFMA_MAX_LIMBS];
        mul(c, y, x, unit);  // at most m
        u64 t[MAX_LIMBS];
        from_limbs52(r, c.n64, y, c.limbs);
        const u64 borrow = sub_n(t, r, c.m64, c.n64);
        const u64 keep = opaque(0 - (borrow ^ 1));
        for (int i = 0; i < c.n64; ++i) r[i] = (t[i] & keep) | (r[i] & ~keep);
        wipe(y, sizeof y);
        wipe(t, sizeof t);
    }
};
#endif

bool path_available(int path) {
    switch (path) {
        case MPI_PATH_PORTABLE:
            return true;
#ifdef VEK_MPI_ADX
        case MPI_PATH_ADX:
            return cpu_has_adx();
        case MPI_PATH_IFMA:
            return cpu_has_ifma();
#endif
        default:
            return false;
    }
}

// The fastest path the processor has, or the one the build names
// (VEK_MPI_FORCE_PATH) when it has that one.
int initial_path() {
#ifdef VEK_MPI_FORCE_PATH
    int path = VEK_MPI_FORCE_PATH;
#else
    int path = MPI_PATH_IFMA;
#endif
    while (!path_available(path)) --path;
#ifdef VEK_MPI_ADX
    use_adx = path != MPI_PATH_PORTABLE;
#endif
    return path;
}

// The arithmetic path in use.
int active_path = initial_path();

// r[0..n) = z[0..nz) mod m for nz <= 2n and z below m R, in constant time:
// REDC takes z to z / R, and a product with R^2 brings it back.
void mont64_reduce(mont64& c, u64* r, const u64* z, int nz) {
    const int n = c.n;
    std::memcpy(c.z, z, sizeof(u64) * static_cast<std::size_t>(nz));
    for (int i = nz; i < 2 * n; ++i) c.z[i] = 0;
    mont64_redc(c, r);
    mont64_mul(c, r, r, c.rr);
}

// x^d mod p q from both halves, in constant time. Needs odd p and q of
// n_p <= n_q limbs of 64 bits (p < q), with q of no more limbs than p (so
// that x < p q < p R), dp and dq below their primes. Writes r at
// the precision's width.
void crt_power_ct(mp_unit* r, const mp_unit* x, const mp_unit* p, const mp_unit* q, const mp_unit* dp,
                  const mp_unit* dq, const mp_unit* u) {
    const int units = precision_units;
    const int up = mpi_used_units(p), uq = mpi_used_units(q);
    const int np = limbs_for(up), nq = limbs_for(uq);
    const int bits = mpi_bits(q) > mpi_bits(p) ? mpi_bits(q) : mpi_bits(p);
    mont64 cp, cq;
    u64 xl[2 * MAX_LIMBS + 1] = {}, pl[MAX_LIMBS], ql[MAX_LIMBS];
    u64 bp[MAX_LIMBS] = {}, bq[MAX_LIMBS] = {}, ep[MAX_LIMBS] = {}, eq[MAX_LIMBS] = {};
    u64 rp[MAX_LIMBS] = {}, rq[MAX_LIMBS] = {}, h[MAX_LIMBS] = {}, ul[MAX_LIMBS] = {};
    u64 z[2 * MAX_LIMBS + 1] = {};
    to_limbs(xl, x, units);
    to_limbs(pl, p, up);
    to_limbs(ql, q, uq);
    to_limbs(ep, dp, up);
    to_limbs(eq, dq, uq);
    to_limbs(ul, u, uq);
    mont64_setup(cp, pl, np);
    mont64_setup(cq, ql, nq);
    mont64_reduce(cp, bp, xl, np + nq);
    mont64_reduce(cq, bq, xl, np + nq);
    const ct_half halves[2] = {{bp, ep, np, rp}, {bq, eq, nq, rq}};
#ifdef VEK_MPI_ADX
    mont52 fp, fq;
    if (active_path == MPI_PATH_IFMA && bits <= IFMA_MAX_BITS) {
        mont52_setup(fp, cp, mpi_bits(p));
        mont52_setup(fq, cq, mpi_bits(q));
        mont52* c[2] = {&fp, &fq};
        ct_power_pair<engine52>(c, halves, bits);
        wipe(&fp, sizeof fp);
        wipe(&fq, sizeof fq);
    } else
#endif
    {
        mont64* c[2] = {&cp, &cq};
        ct_power_pair<engine64>(c, halves, bits);
    }
    // h = (rq - rp) u mod q, then r = rp + p h (below p q)
    const u64 borrow = sub_n(h, rq, rp, nq);  // rp < p < q has at most nq limbs
    const u64 add_q = opaque(0 - borrow);
    u64 carry = 0;
    for (int i = 0; i < nq; ++i) {
        const u128 s = static_cast<u128>(h[i]) + (ql[i] & add_q) + carry;
        h[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    mont64_mul(cq, h, h, ul);     // h u / R
    mont64_mul(cq, h, h, cq.rr);  // h u
    mul_limbs(z, pl, np, h, nq);
    carry = 0;
    for (int i = 0; i < np + nq; ++i) {
        const u128 s = static_cast<u128>(z[i]) + (i < np ? rp[i] : 0) + carry;
        z[i] = static_cast<u64>(s);
        carry = static_cast<u64>(s >> 64);
    }
    mpi_set_small(r, 0);
    from_limbs(r, z, units);
    mont64_clear(cp);
    mont64_clear(cq);
    wipe(xl, sizeof xl);
    wipe(pl, sizeof pl);
    wipe(ql, sizeof ql);
    wipe(bp, sizeof bp);
    wipe(bq, sizeof bq);
    wipe(ep, sizeof ep);
    wipe(eq, sizeof eq);
    wipe(rp, sizeof rp);
    wipe(rq, sizeof rq);
    wipe(h, sizeof h);
    wipe(ul, sizeof ul);
    wipe(z, sizeof z);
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
    if ((modulus[0] & 1) && (n < 2 || used_limbs(b, n) > 1)) {
        mont64 c;
        u64 m[MAX_LIMBS];
        to_limbs(m, modulus, mu);
        mont64_setup(c, m, n);
        mont64_power(c, acc, b, e, ebits);
        mont64_clear(c);
        wipe(m, sizeof m);
    } else {
        power_limbs(acc, b, e, ebits, reduction_state);
    }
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
        divisor_limbs dv;
        prepare_divisor(dv, d, nd);
        reduce_limbs(z, nz, nz - nd, dv, nullptr);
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

namespace {

// p and q odd, dp and dq not zero and below their primes, u within uq
// units, judged without a branch over all P units.
bool usable_crt_key(const mp_unit* p, const mp_unit* q, const mp_unit* dp, const mp_unit* dq, const mp_unit* u,
                    int uq) {
    u64 dp_any = 0, dq_any = 0, u_high = 0, dp_borrow = 0, dq_borrow = 0;
    for (int i = 0; i < precision_units; ++i) {
        dp_any |= dp[i];
        dq_any |= dq[i];
        u_high |= i >= uq ? u[i] : 0;
        // borrow of d - prime, unit by unit: set when d < prime
        const u64 a = static_cast<u64>(dp[i]) - p[i] - dp_borrow;
        dp_borrow = a >> 63;
        const u64 b = static_cast<u64>(dq[i]) - q[i] - dq_borrow;
        dq_borrow = b >> 63;
    }
    const u64 nonzero = ((dp_any | (0 - dp_any)) >> 63) & ((dq_any | (0 - dq_any)) >> 63);
    const u64 u_fits = ((u_high | (0 - u_high)) >> 63) ^ 1;
    return opaque(p[0] & q[0] & 1 & nonzero & u_fits & dp_borrow & dq_borrow) != 0;
}

}  // namespace

int mpi_modpow_crt(mp_unit* r, const mp_unit* x, const mp_unit* p, const mp_unit* q, const mp_unit* dp,
                   const mp_unit* dq, const mp_unit* u) {
    // The usual key takes the constant-time path; degenerate ones (and the
    // errors) go the way of two plain powers.
    // The sizes are public; the checks of the secret values are made over
    // every unit and decide one branch.
    const int up = mpi_used_units(p), uq = mpi_used_units(q);
    if (up > 0 && uq > 0 && limbs_for(up) == limbs_for(uq) && mpi_bits(x) < mpi_bits(p) + 64 * limbs_for(up) &&
        usable_crt_key(p, q, dp, dq, u, uq)) {
        crt_power_ct(r, x, p, q, dp, dq, u);
        return 0;
    }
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

// ---- Arithmetic paths ----

bool mpi_path_available(int path) { return path_available(path); }

int mpi_select_path(int path) {
    if (!path_available(path)) return -1;
    active_path = path;
#ifdef VEK_MPI_ADX
    use_adx = path != MPI_PATH_PORTABLE;
#endif
    return 0;
}

int mpi_current_path() { return active_path; }

}  // namespace vek
