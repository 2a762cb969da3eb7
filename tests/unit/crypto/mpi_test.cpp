// Big-integer arithmetic, cross-checked against OpenSSL's BIGNUM on random
// operands drawn from a fixed seed (printed with every failure).
#include "crypto/mpi.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vek {
namespace {

// TRACE_SEED spells this value out as text, so the two must be changed together.
constexpr std::uint64_t SEED = 0x6d70692d74657374ULL;

// Owns the scratch space that OpenSSL's multiplying, dividing and modular calls need; one holder
// serves a whole test.
struct bn_ctx_holder {
    BN_CTX* ctx = BN_CTX_new();
    ~bn_ctx_holder() { BN_CTX_free(ctx); }
};

// Owns one BIGNUM. Copying is deleted because two owners would free the same pointer twice.
struct bn {
    BIGNUM* p = BN_new();
    bn() = default;
    bn(const bn&) = delete;
    bn& operator=(const bn&) = delete;
    ~bn() { BN_free(p); }
};

// The first `units` units of a, as a BIGNUM.
void to_bn(bn& out, const mp_unit* a, int units = precision_units) {
    // Bytes go lowest first whatever the host's byte order: unit 0x01020304 becomes 04 03 02 01.
    // The default for units is read at each call, so it follows the precision selected at that
    // moment.
    std::vector<unsigned char> le(static_cast<std::size_t>(units) * 4);
    for (int i = 0; i < units; ++i)
        for (int k = 0; k < 4; ++k)
            le[static_cast<std::size_t>(i * 4 + k)] = static_cast<unsigned char>(a[i] >> (8 * k));
    ASSERT_NE(BN_lebin2bn(le.data(), static_cast<int>(le.size()), out.p), nullptr);
}

// Sets P units of r from x (which must fit); units above P are left alone.
void from_bn(mp_unit* r, const BIGNUM* x) {
    const int units = precision_units;
    std::vector<unsigned char> le(static_cast<std::size_t>(units) * 4);
    // The call pads with zero bytes up to the buffer size and returns -1 if x needs more, so short
    // values clear the upper units up to P.
    ASSERT_GE(BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size())), 0) << "value does not fit";
    for (int i = 0; i < units; ++i) {
        mp_unit u = 0;
        // Works from the fourth byte down to the first, undoing the order used by to_bn: 04 03 02
        // 01 gives 0x01020304 again.
        for (int k = 3; k >= 0; --k) u = u << 8 | le[static_cast<std::size_t>(i * 4 + k)];
        r[i] = u;
    }
}

std::string hex(const BIGNUM* x) {
    char* h = BN_bn2hex(x);
    // BN_bn2hex allocates the text, so it is copied before being handed back to OpenSSL's own
    // allocator.
    std::string s(h);
    OPENSSL_free(h);
    return s;
}

// Checks the value of a (over P units) against x.
void expect_equal(const mp_unit* a, const BIGNUM* x) {
    // Only the units below the current precision are compared, so the caller must still have the
    // precision selected under which a was computed.
    bn y;
    to_bn(y, a);
    EXPECT_EQ(BN_cmp(y.p, x), 0) << "ours   " << hex(y.p) << "\nwanted " << hex(x);
}

// Each object starts again from SEED, so a test draws the same operands whether it runs alone or
// after others.
struct rng {
    std::mt19937_64 gen{SEED};
    mp_unit unit() { return static_cast<mp_unit>(gen()); }
    // A value of exactly `bits` bits (top bit set) in P units, the units above
    // P filled with junk that no operation may read.
    void fill(mp_unit* r, int bits) {
        // Random data goes into the whole array first; the loop below then trims just the P units
        // that count.
        for (int i = 0; i < MPI_MAX_UNITS; ++i) r[i] = unit();
        for (int i = 0; i < precision_units; ++i) {
            // low is the bit position where unit i starts. For bits = 40, unit 0 stays random,
            // unit 1 keeps its low 8 bits with bit 7 set, and higher units up to P become 0.
            // Exactly 32 remaining bits need their own branch, because shifting a 32-bit value by
            // 32 is undefined.
            const int low = i * 32;
            if (low >= bits)
                r[i] = 0;
            else if (bits - low < 32)
                r[i] = (r[i] & ((1u << (bits - low)) - 1)) | 1u << (bits - low - 1);
            else if (bits - low == 32)
                r[i] |= 0x80000000u;
        }
    }
    // Gives 0 to n - 1. n must be positive, since 0 would divide by zero; callers add 1 where a
    // size of zero bits makes no sense.
    int below(int n) { return static_cast<int>(gen() % static_cast<std::uint64_t>(n)); }
};

// Rounds up: 32 bits take 1 unit, 33 take 2.
int units_for(int bits) { return (bits + 31) / 32; }

// A macro because SCOPED_TRACE lasts until the end of the enclosing scope; inside a function it
// would be gone before the test did its work.
#define TRACE_SEED() SCOPED_TRACE("random operands from seed 0x6d70692d74657374")

// ---- Precision and primitive loops ----

TEST(MpiPrecision, SelectClampsAndOperationsStayWithinIt) {
    // Out-of-range requests are pulled to the nearest limit: 0 becomes 1, and anything over the
    // maximum becomes the maximum.
    select_precision(0);
    EXPECT_EQ(precision_units, 1);
    select_precision(MPI_MAX_UNITS + 5);
    EXPECT_EQ(precision_units, MPI_MAX_UNITS);

    // Every tail length and a few block counts: values are read and written
    // over exactly P units.
    for (int p : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64, 129, 257, 258}) {
        SCOPED_TRACE(p);
        select_precision(p);
        mpi a, b;
        // The pattern marks units nobody has written, so a write at index P shows up as a changed
        // marker.
        for (int i = 0; i < MPI_MAX_UNITS; ++i) a[i] = b[i] = 0xA5A5A5A5u;
        mpi_set_small(a, 7);
        EXPECT_EQ(a[0], 7u);
        for (int i = 1; i < p; ++i) ASSERT_EQ(a[i], 0u);
        if (p < MPI_MAX_UNITS) {
            EXPECT_EQ(a[p], 0xA5A5A5A5u);
        }
        mpi_set_small(b, 7);
        if (p < MPI_MAX_UNITS) b[p] = 1;  // differs only above P
        EXPECT_EQ(mpi_cmp(a, b), 0);
        EXPECT_EQ(mpi_used_units(a), 1);
        // all ones over P units, plus one, carries out of the top and leaves zero
        for (int i = 0; i < p; ++i) a[i] = 0xFFFFFFFFu;
        mpi_set_small(b, 1);
        EXPECT_EQ(prim_add(a, b, 0), 1);
        EXPECT_EQ(mpi_used_units(a), 0);
        if (p < MPI_MAX_UNITS) {
            EXPECT_EQ(a[p], 0xA5A5A5A5u);
        }
        EXPECT_EQ(prim_sub(a, b, 0), 1);  // and back, borrowing out of the top
        // 0 - 1 wrapped to all ones again, hence the full 32P bits.
        EXPECT_EQ(mpi_bits(a), 32 * p);
        // Incrementing all ones wraps to zero with a carry, and decrementing borrows back to all
        // ones, which leaves the operand ready for the shift.
        EXPECT_EQ(mpi_increment(a), 1);
        EXPECT_EQ(mpi_decrement(a), 1);
        EXPECT_EQ(mpi_used_units(a), p);
        // The top bit is shifted out as the return value and the carry-in of 0 becomes the new
        // lowest bit, so unit 0 ends in E.
        EXPECT_EQ(prim_shl1(a, 0), 1);
        EXPECT_EQ(a[0], 0xFFFFFFFEu);
    }
}

TEST(MpiPrimitives, CarriesAndBorrowsCrossUnitBoundaries) {
    select_precision(3);
    // Serves both tables. r is the left operand and is overwritten with the result; for the
    // subtractions the carry fields hold borrows.
    struct add_case {
        mp_unit r[3], a[3];
        int carry_in;
        mp_unit want[3];
        int carry_out;
        const char* what;
    };
    const add_case adds[] = {
        {{0xFFFFFFFF, 0xFFFFFFFF, 0}, {1, 0, 0}, 0, {0, 0, 1}, 0, "carry through two units"},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0}, {0, 0, 0}, 1, {0, 0, 1}, 0, "carry-in ripples"},
        {{0xFFFFFFFF, 0, 0xFFFFFFFF}, {1, 0xFFFFFFFF, 0}, 0, {0, 0, 0}, 1, "carry out of the top"},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         1,
         {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         1,
         "largest sum"},
    };
    for (const auto& c : adds) {
        SCOPED_TRACE(c.what);
        mpi r, a;
        // Only the three units of the selected precision are set; the rest of r and a must have no
        // influence on the result.
        std::memcpy(r, c.r, sizeof c.r);
        std::memcpy(a, c.a, sizeof c.a);
        EXPECT_EQ(prim_add(r, a, c.carry_in), c.carry_out);
        EXPECT_EQ(std::memcmp(r, c.want, sizeof c.want), 0);
    }
    // In the last row 0 - (2^96 - 1) - 1 = -2^96, which is zero in three units with a borrow out.
    const add_case subs[] = {
        {{0, 0, 1}, {1, 0, 0}, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0}, 0, "borrow through two units"},
        {{0, 0, 1}, {0, 0, 0}, 1, {0xFFFFFFFF, 0xFFFFFFFF, 0}, 0, "borrow-in ripples"},
        {{0, 0, 0}, {0, 0, 0}, 1, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 1, "borrow out of the top"},
        {{5, 0, 0}, {5, 0, 0}, 0, {0, 0, 0}, 0, "equal"},
        {{0, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 1, {0, 0, 0}, 1, "largest subtrahend"},
    };
    for (const auto& c : subs) {
        SCOPED_TRACE(c.what);
        mpi r, a;
        std::memcpy(r, c.r, sizeof c.r);
        std::memcpy(a, c.a, sizeof c.a);
        EXPECT_EQ(prim_sub(r, a, c.carry_in), c.carry_out);
        EXPECT_EQ(std::memcmp(r, c.want, sizeof c.want), 0);
    }

    // The shift runs from unit 0 upwards, each unit handing its top bit to the next. 0x80000000
    // takes the carry-in and becomes 1, 0x7FFFFFFF takes that top bit and becomes all ones, and
    // 0x80000001 takes 0, becomes 2 and carries out 1.
    mpi s = {0x80000000u, 0x7FFFFFFFu, 0x80000001u};
    EXPECT_EQ(prim_shl1(s, 1), 1);
    EXPECT_EQ(s[0], 1u);
    EXPECT_EQ(s[1], 0xFFFFFFFFu);
    EXPECT_EQ(s[2], 2u);

    // muladd: the last carry lands in r[P] modulo 2^32 and goes no further
    mpi m = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x12345678};
    const mpi a = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    prim_muladd(m, a, 0xFFFFFFFFu);
    // (2^96 - 1) + (2^96 - 1)(2^32 - 1) = 2^128 - 2^32: units 0, ~0, ~0 and a
    // carry of 2^32 - 1, which wraps unit 3 and leaves unit 4 alone
    const mp_unit want[5] = {0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0x12345678};
    EXPECT_EQ(std::memcmp(m, want, sizeof want), 0);
}

TEST(MpiPrimitives, MatchBignumOnRandomOperands) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    for (int p : {1, 5, 8, 13, 64, 258}) {
        SCOPED_TRACE(p);
        select_precision(p);
        bn two_p, x, y, want, got;
        // 2^(32P) is the point where P units wrap around, so reducing by it turns BIGNUM's
        // unbounded results into what the primitives should leave.
        BN_set_bit(two_p.p, 32 * p);
        for (int round = 0; round < 20; ++round) {
            mpi r, a;
            g.fill(r, 1 + g.below(32 * p));
            g.fill(a, 1 + g.below(32 * p));
            // Every third round makes r all ones. As a has at least one bit set, the addition is
            // then certain to carry out of the top.
            if (round % 3 == 0)
                for (int i = 0; i < p; ++i) r[i] = 0xFFFFFFFFu;
            to_bn(x, r);
            to_bn(y, a);
            // Alternates between 0 and 1, used as carry-in for the addition and borrow-in for the
            // subtraction.
            const int cin = round & 1;
            // add
            mpi t;
            std::memcpy(t, r, sizeof t);
            const int carry = prim_add(t, a, cin);
            BN_add(want.p, x.p, y.p);
            BN_add_word(want.p, static_cast<BN_ULONG>(cin));
            // Two P-unit values plus 1 stay below 2 * 2^(32P), so a single carry bit holds
            // everything that overflows.
            EXPECT_EQ(carry, BN_cmp(want.p, two_p.p) >= 0 ? 1 : 0);
            BN_mod(want.p, want.p, two_p.p, c.ctx);
            expect_equal(t, want.p);
            // sub
            std::memcpy(t, r, sizeof t);
            const int borrow = prim_sub(t, a, cin);
            BN_sub(want.p, x.p, y.p);
            BN_sub_word(want.p, static_cast<BN_ULONG>(cin));
            // BIGNUM keeps a sign instead of wrapping, so a negative difference stands for the
            // borrow. BN_nnmod then lifts it into range: -1 becomes 2^(32P) - 1, all ones.
            EXPECT_EQ(borrow, BN_is_negative(want.p) ? 1 : 0);
            BN_nnmod(want.p, want.p, two_p.p, c.ctx);
            expect_equal(t, want.p);
            // muladd with r[P] taking the last carry
            mpi u;
            std::memcpy(u, r, sizeof u);
            // With P at the maximum, u[p] would lie past the end of the array, so muladd is left
            // out there.
            if (p < MPI_MAX_UNITS) {
                u[p] = 0;
                const mp_unit m = g.unit();
                prim_muladd(u, a, m);
                BN_copy(want.p, y.p);
                BN_mul_word(want.p, m);
                BN_add(want.p, want.p, x.p);
                // Reads one unit more than P. Since r + a * m is below 2^(32(P + 1)), that unit
                // holds the whole last carry and nothing needs reducing.
                to_bn(got, u, p + 1);
                EXPECT_EQ(BN_cmp(got.p, want.p), 0) << hex(got.p) << " != " << hex(want.p);
            }
        }
    }
}

TEST(MpiBasics, SmallValuesComparisonsAndBitCounts) {
    select_precision(4);
    mpi a, b;
    mpi_set_small(a, 65536);
    EXPECT_EQ(mpi_used_units(a), 0) << "only 16 bits are taken";
    EXPECT_EQ(mpi_bits(a), 0);
    // 65535 + 65536 * 3 is 0x3FFFF, whose low 16 bits are 0xFFFF.
    mpi_set_small(a, 65535 + 65536 * 3);
    EXPECT_EQ(a[0], 65535u);

    mpi_set_small(a, 0);
    mpi_set_small(b, 0);
    // a becomes 2^96, with 97 bits, and b fills units 0 and 2, with 96 bits. The comparison has to
    // be decided by the highest unit that differs, although b's lower units are larger.
    a[3] = 1;
    b[0] = 0xFFFFFFFF;
    b[2] = 0xFFFFFFFF;
    EXPECT_EQ(mpi_cmp(a, b), 1);
    EXPECT_EQ(mpi_cmp(b, a), -1);
    EXPECT_EQ(mpi_used_units(a), 4);
    EXPECT_EQ(mpi_used_units(b), 3);
    EXPECT_EQ(mpi_bits(a), 97);
    EXPECT_EQ(mpi_bits(b), 96);
    mpi_set_small(b, 1);
    EXPECT_EQ(mpi_bits(b), 1);

    mpi_set_small(a, 0);
    a[0] = 0xFFFFFFFF;
    a[1] = 0xFFFFFFFF;
    // Two full units roll over to zero and the carry stops in unit 2, so nothing leaves the top;
    // the decrement undoes it by the same route.
    EXPECT_EQ(mpi_increment(a), 0);
    EXPECT_EQ(a[0], 0u);
    EXPECT_EQ(a[1], 0u);
    EXPECT_EQ(a[2], 1u);
    EXPECT_EQ(mpi_decrement(a), 0);
    EXPECT_EQ(a[0], 0xFFFFFFFFu);
    EXPECT_EQ(a[1], 0xFFFFFFFFu);
    EXPECT_EQ(a[2], 0u);
    mpi_set_small(a, 0);
    // Zero has nothing to borrow from, so the value wraps to all ones in the four units and the
    // borrow is returned.
    EXPECT_EQ(mpi_decrement(a), 1);
    EXPECT_EQ(mpi_used_units(a), 4);
}

TEST(MpiBasics, ReverseBytes) {
    struct reverse_case {
        std::vector<std::uint8_t> in, out;
    };
    const reverse_case cases[] = {
        {{}, {}}, {{1}, {1}}, {{1, 2}, {2, 1}}, {{1, 2, 3}, {3, 2, 1}}, {{1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}}};
    // Takes a copy of each case, because the bytes are reversed in place and the table is const.
    // The empty case passes a length of 0.
    for (auto c : cases) {
        reverse_bytes(c.in.data(), c.in.size());
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(MpiBasics, PrintDumpsUnitsFourToALine) {
    select_precision(8);
    mpi a;
    mpi_set_small(a, 0);
    testing::internal::CaptureStdout();
    mpi_print("zero =", a);
    // Zero prints as a single digit without the trailing space that follows each printed unit.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "zero = 0\n");

    a[0] = 0xABCDEF01;
    testing::internal::CaptureStdout();
    mpi_print("x=", a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x=ABCDEF01 \n");

    // Units 0 to 5 are nonzero and 6 and 7 stay zero, so printing starts at unit 5 and goes down.
    // 0xA is padded to eight digits, and the second line is indented by the five characters of the
    // label.
    for (int i = 0; i < 6; ++i) a[i] = static_cast<mp_unit>(i + 1) * 0x11111111u;
    a[5] = 0xA;
    testing::internal::CaptureStdout();
    mpi_print(" n = ", a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              " n = 0000000A 55555555 44444444 33333333 \n"
              "     22222222 11111111 \n");
}

// ---- Multiplication, division, gcd, inverse ----

TEST(MpiArithmetic, MultiplyMatchesBignumAndTruncatesToPrecision) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    for (int p : {1, 3, 16, 33, 64, 258}) {
        SCOPED_TRACE(p);
        select_precision(p);
        bn x, y, want, two_p;
        BN_set_bit(two_p.p, 32 * p);
        for (int round = 0; round < 10; ++round) {
            mpi a, b, r;
            // sizes that fit and sizes whose product overflows P units
            const int ba = 1 + g.below(32 * p), bb = 1 + g.below(32 * p);
            g.fill(a, ba);
            // In the first five rounds the two sizes add up to at most 32P + 1 bits, so the
            // product fits or barely passes the top. Later b has any size, and the reduction by
            // 2^(32P) below accounts for the truncation.
            g.fill(b, round < 5 ? 1 + g.below(32 * p - ba + 1) : bb);
            to_bn(x, a);
            to_bn(y, b);
            mpi_multiply(r, a, b);
            BN_mul(want.p, x.p, y.p, c.ctx);
            BN_mod(want.p, want.p, two_p.p, c.ctx);
            expect_equal(r, want.p);
        }
        mpi a, z, r;
        g.fill(a, 32 * p);
        mpi_set_small(z, 0);
        mpi_multiply(r, a, z);
        EXPECT_EQ(mpi_used_units(r), 0);
        mpi_multiply(r, z, a);
        EXPECT_EQ(mpi_used_units(r), 0);
    }
}

TEST(MpiArithmetic, DivideMatchesBignum) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    // The largest sizes below are 8256 bits, which need 258 units.
    select_precision(MPI_MAX_UNITS);
    bn x, y, wq, wr;
    struct size_case {
        int dividend_bits, divisor_bits;
    };
    // Includes dividends shorter than the divisor, where the quotient is 0 and the remainder is
    // the dividend, and a one-bit divisor, which is the value 1.
    const size_case sizes[] = {{1, 1},       {31, 32},  {64, 64},    {65, 64},     {127, 63},
                               {128, 96},    {200, 33}, {1024, 512}, {2048, 1024}, {2048, 17},
                               {4096, 4095}, {8256, 1}, {8256, 129}, {8256, 8200}, {100, 2000}};
    for (const auto& s : sizes) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::to_string(s.dividend_bits) + " / " + std::to_string(s.divisor_bits));
            mpi a, d, q, r;
            g.fill(a, s.dividend_bits);
            g.fill(d, s.divisor_bits);
            // (bits - 1) / 32 is the index of the divisor's leading unit, for instance 1 for 64
            // bits. Only the units under it are set to ones, or to zeros in round 2, so the size
            // stays as listed and the divisor cannot become 0.
            if (round == 1)
                for (int i = 0; i < (s.divisor_bits - 1) / 32; ++i) d[i] = 0xFFFFFFFFu;
            if (round == 2)
                for (int i = 0; i < (s.divisor_bits - 1) / 32; ++i) d[i] = 0;
            to_bn(x, a);
            to_bn(y, d);
            ASSERT_EQ(BN_div(wq.p, wr.p, x.p, y.p, c.ctx), 1);
            ASSERT_EQ(mpi_divide(r, q, a, d), 0);
            expect_equal(q, wq.p);
            expect_equal(r, wr.p);
            mpi r2;
            ASSERT_EQ(mpi_remainder(r2, a, d), 0);
            expect_equal(r2, wr.p);
            // results may overwrite the operands
            ASSERT_EQ(mpi_remainder(a, a, d), 0);
            expect_equal(a, wr.p);
            ASSERT_EQ(mpi_divide(r, d, r2, d), 0);  // quotient over the divisor
            EXPECT_EQ(mpi_used_units(d), 0);        // r2 < d
            expect_equal(r, wr.p);
        }
    }
}

TEST(MpiArithmetic, DivisionByZeroIsRefusedAndClearsOutputs) {
    select_precision(8);
    mpi a, zero, q, r;
    mpi_set_small(a, 1234);
    mpi_set_small(zero, 0);
    // Nonzero filler, so that zero outputs prove the refused call cleared them.
    for (int i = 0; i < 8; ++i) q[i] = r[i] = 0xDEADBEEF;
    EXPECT_EQ(mpi_divide(r, q, a, zero), MPI_DIVIDE_BY_ZERO);
    EXPECT_EQ(mpi_used_units(q), 0);
    EXPECT_EQ(mpi_used_units(r), 0);
    // The divide has just zeroed r, so it is filled again before the remainder is tried.
    for (int i = 0; i < 8; ++i) r[i] = 0xDEADBEEF;
    EXPECT_EQ(mpi_remainder(r, a, zero), MPI_DIVIDE_BY_ZERO);
    EXPECT_EQ(mpi_used_units(r), 0);
}

TEST(MpiArithmetic, GcdAndInverseMatchBignum) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    bn x, y, want, common;
    for (int bits : {40, 512, 1024, 2048, 4000}) {
        SCOPED_TRACE(bits);
        // A number of the given size times a factor of up to a quarter of it has at most 5/4 as
        // many bits. For 40 that is 50 bits, or 2 units, and one unit is added as room, so the
        // products keep their common factor.
        select_precision(units_for(bits * 5 / 4) + 1);
        for (int round = 0; round < 4; ++round) {
            mpi a, n, r, f;
            g.fill(a, bits - g.below(bits / 2));
            g.fill(n, bits);
            // a shared factor for the gcd
            g.fill(f, 1 + g.below(bits / 4));
            to_bn(common, f);
            to_bn(x, a);
            to_bn(y, n);
            BN_mul(x.p, x.p, common.p, c.ctx);
            BN_mul(y.p, y.p, common.p, c.ctx);
            BN_mask_bits(x.p, 32 * precision_units - 1);
            BN_mask_bits(y.p, 32 * precision_units - 1);
            from_bn(a, x.p);
            from_bn(n, y.p);
            BN_gcd(want.p, x.p, y.p, c.ctx);
            mpi_gcd(r, a, n);
            expect_equal(r, want.p);
            mpi_gcd(a, a, n);  // in place
            expect_equal(a, want.p);

            // inverse: odd n and a made coprime to it
            g.fill(n, bits);
            // An inverse exists only if a and n share no factor, so a is redrawn until BN_gcd
            // reports 1. At full size a may come out larger than n, which mpi_inverse has to cope
            // with.
            n[0] |= 1;
            to_bn(y, n);
            do {
                g.fill(a, 2 + g.below(bits - 1));
                to_bn(x, a);
                BN_gcd(want.p, x.p, y.p, c.ctx);
            } while (!BN_is_one(want.p));
            ASSERT_NE(BN_mod_inverse(want.p, x.p, y.p, c.ctx), nullptr);
            mpi_inverse(r, a, n);
            expect_equal(r, want.p);
        }
    }
    select_precision(4);
    mpi a, n, r;
    mpi_set_small(a, 3);
    mpi_set_small(n, 7);
    mpi_inverse(r, a, n);
    // 3 * 5 = 15 = 2 * 7 + 1.
    EXPECT_EQ(r[0], 5u);
    mpi_set_small(a, 1);
    mpi_inverse(r, a, n);
    EXPECT_EQ(r[0], 1u);
    mpi_set_small(a, 6);
    mpi_inverse(a, a, n);  // in place
    // 6 * 6 = 36 = 5 * 7 + 1, so 6 is its own inverse.
    EXPECT_EQ(a[0], 6u);
    mpi_set_small(a, 0);
    mpi_set_small(n, 0);
    mpi_gcd(r, a, n);
    EXPECT_EQ(mpi_used_units(r), 0);
}

// ---- Modular multiplication and powers ----

void expect_modmul(const mp_unit* m, const mp_unit* a, const mp_unit* b, bn_ctx_holder& c) {
    // Operands are converted at the caller's precision; then the precision is narrowed to the
    // units m really uses for the setup, the products and their comparison. The reduction state is
    // cleared before the caller's precision comes back, and an early return on a failed setup
    // would skip both.
    const int saved = precision_units;
    bn x, y, n, want;
    to_bn(x, a);
    to_bn(y, b);
    to_bn(n, m);
    BN_mod_mul(want.p, x.p, y.p, n.p, c.ctx);
    select_precision(mpi_used_units(m));
    ASSERT_EQ(reduction_setup(m), 0);
    mpi r;
    mpi_modmul(r, a, b);
    expect_equal(r, want.p);
    mpi t;
    // Copies a full mpi, so a must point to a whole array and not just to the units in use.
    std::memcpy(t, a, sizeof t);
    mpi_modmul(t, t, t);  // result over an operand, and squaring
    BN_mod_mul(want.p, x.p, x.p, n.p, c.ctx);
    expect_equal(t, want.p);
    reduction_clear();
    select_precision(saved);
}

// Runs `body` once on every arithmetic path this machine has, the path in
// the trace; the path in use before is restored.
template <class Body>
void on_every_path(Body body) {
    const int saved = mpi_current_path();
    // A path the machine lacks is printed and passed over, so the test output tells which paths
    // were really exercised.
    for (int path : {MPI_PATH_PORTABLE, MPI_PATH_ADX, MPI_PATH_IFMA}) {
        if (!mpi_path_available(path)) {
            std::printf("arithmetic path %d: not on this machine, skipped\n", path);
            continue;
        }
        SCOPED_TRACE("path " + std::to_string(path));
        ASSERT_EQ(mpi_select_path(path), 0);
        EXPECT_EQ(mpi_current_path(), path);
        // A fatal assertion inside body returns from body alone, so the remaining paths still run
        // and the saved one is restored.
        body();
    }
    ASSERT_EQ(mpi_select_path(saved), 0);
}

void expect_modpow(const mp_unit* base, const mp_unit* e, const mp_unit* m, bn_ctx_holder& c) {
    bn x, y, n, want;
    to_bn(x, base);
    to_bn(y, e);
    to_bn(n, m);
    // The operands must satisfy mpi_modpow's own checks: base and e below m, and not both zero.
    // Otherwise the return code would not be 0.
    ASSERT_EQ(BN_mod_exp(want.p, x.p, y.p, n.p, c.ctx), 1);
    const int saved = precision_units;
    mpi r;
    ASSERT_EQ(mpi_modpow(r, base, e, m), 0);
    EXPECT_EQ(precision_units, saved);
    expect_equal(r, want.p);
}

// Moduli the digit estimate finds hardest: leading units all ones (the
// estimate reaches its clamp with operands m-1 and m-2), leading 64 bits
// exactly 2^63, and powers of two minus one, at every alignment.
void special_moduli(std::vector<std::vector<mp_unit>>& out, int units, rng& g) {
    // Allocated at full mpi length because the callers pass these vectors where whole arrays are
    // expected. The buffer is reused from one modulus to the next; push_back stores a copy.
    std::vector<mp_unit> m(MPI_MAX_UNITS);
    for (int lead = 1; lead <= units && lead <= 5; ++lead) {
        for (int i = 0; i < units; ++i) m[i] = i >= units - lead ? 0xFFFFFFFFu : g.unit();
        out.push_back(m);
    }
    for (int i = 0; i < units; ++i) m[i] = 0;
    m[units - 1] = 0x80000000u;
    out.push_back(m);  // 2^(32u-1)
    // Stops before unit units - 2, which has to stay zero to keep the leading 64 bits at exactly
    // 2^63.
    for (int i = 0; i + 2 < units; ++i) m[i] = g.unit();
    out.push_back(m);  // leading 64 bits 2^63, random low bits
    // With a single unit the next pattern would give the modulus 1.
    if (units < 2) return;
    for (int i = 0; i < units; ++i) m[i] = 0xFFFFFFFFu;
    // For two units this gives 0x1FFFFFFFF, which is 2^33 - 1.
    m[units - 1] = 1;
    out.push_back(m);  // 2^(32(u-1)+1) - 1
    for (int i = 0; i < units; ++i) m[i] = i == units - 1 ? 1 : 0;
    if (units > 2) {
        m[0] = 1;
        out.push_back(m);  // 2^(32(u-1)) + 1: a leading unit of 1
    }
}

TEST(MpiModmul, ExactOnModuliAtTheEstimateLimits) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    for (int units : {1, 2, 3, 4, 5, 16, 17, 32, 33, 64, 128, 129, 256, 257, 258}) {
        SCOPED_TRACE("units " + std::to_string(units));
        std::vector<std::vector<mp_unit>> moduli;
        special_moduli(moduli, units, g);
        for (auto& mv : moduli) {
            mp_unit* m = mv.data();
            select_precision(units);
            mpi m1, m2, small, a;
            std::memcpy(m1, m, sizeof(mp_unit) * units);
            // m - 1 and m - 2 are the largest residues, so their products come closest to the
            // upper limit of what the reduction must handle.
            mpi_decrement(m1);
            std::memcpy(m2, m1, sizeof(mp_unit) * units);
            mpi_decrement(m2);
            expect_modmul(m, m1, m1, c);
            expect_modmul(m, m1, m2, c);
            expect_modmul(m, m2, m2, c);
            // At least one bit shorter than m, so a is below m without a comparison.
            g.fill(a, 1 + g.below(mpi_bits(m) - 1));
            expect_modmul(m, a, m1, c);
            // a product with fewer units than the modulus comes back as it is
            mpi_set_small(small, 0xFFFF);
            expect_modmul(m, small, small, c);
            if (units >= 4) {
                mpi t;
                mpi_set_small(t, 0);
                // The operand has units / 2 - 1 full units, so its square is at least two units
                // shorter than the modulus. For four units it is 2^32 - 1, whose square fills two.
                for (int i = 0; i < units / 2 - 1; ++i) t[i] = 0xFFFFFFFFu;
                expect_modmul(m, t, t, c);
            }
            // Up to 64 units every modulus is raised to powers; above that only the first of the
            // list is.
            if (units <= 64 || &mv == &moduli.front()) {  // full-size powers cost
                mpi e;
                std::memcpy(e, m2, sizeof e);
                // m - 1 is -1 modulo m, so this power is m - 1 for an odd exponent and 1 for an
                // even one.
                expect_modpow(m1, e, m, c);
                expect_modpow(m2, m1, m, c);
            }
        }
    }
}

TEST(MpiModpow, MatchesBignumOnRandomOperands) {
    on_every_path([] {
        TRACE_SEED();
        // Created inside the body, so every path starts from the seed and computes with identical
        // operands.
        rng g;
        bn_ctx_holder c;
        struct size_case {
            int bits, rounds;
        };
        const size_case sizes[] = {{33, 20},  {64, 20},  {65, 20},  {100, 10}, {512, 8}, {1024, 6},
                                   {1030, 4}, {2048, 4}, {4096, 2}, {8192, 1}, {8256, 1}};
        for (const auto& s : sizes) {
            SCOPED_TRACE(s.bits);
            for (int round = 0; round < s.rounds; ++round) {
                // the caller's precision is wider than the modulus and must survive
                select_precision(round % 2 ? MPI_MAX_UNITS : units_for(s.bits));
                mpi m, base, e;
                g.fill(m, s.bits);
                if (round % 2) m[0] |= 1;  // odd, as RSA moduli are
                // One to eight bits shorter than the modulus, which keeps the base below it. The
                // exponent also has at most s.bits - 1 bits, and in round 0 exactly that many.
                g.fill(base, s.bits - 1 - g.below(8));
                g.fill(e, round == 0 ? s.bits - 1 : 1 + g.below(s.bits - 1));
                expect_modpow(base, e, m, c);
            }
        }
        // small bases with full-size exponents, as the probable-prime tests use
        for (int bits : {65, 96, 512, 1024, 2048}) {
            SCOPED_TRACE(bits);
            select_precision(units_for(bits) + 1);
            mpi m, base, e;
            g.fill(m, bits);
            m[0] |= 1;
            // The exponent is m - 1, the one Fermat's test uses.
            std::memcpy(e, m, sizeof e);
            mpi_decrement(e);
            for (mp_unit lo : {0u, 1u, 2u, 3u, 5u, 7u, 0xFFFFFFFFu}) {
                mpi_set_small(base, 0);
                // Written directly into the unit because mpi_set_small would keep only 16 bits of
                // 0xFFFFFFFF.
                base[0] = lo;
                expect_modpow(base, e, m, c);
                // The base now has 64 bits at most, and the smallest modulus here has 65, so it is
                // still below m.
                base[1] = 0xFFFFFFFFu;  // the largest bases of one limb
                expect_modpow(base, e, m, c);
            }
        }
        // exponents of a few bits and the public exponent
        select_precision(units_for(2048));
        for (unsigned ev : {1u, 2u, 3u, 17u, 65537u}) {
            SCOPED_TRACE(ev);
            mpi m, base, e;
            g.fill(m, 2048);
            // 2000 bits under a 2048-bit modulus, so the base check passes.
            g.fill(base, 2000);
            mpi_set_small(e, ev);
            expect_modpow(base, e, m, c);
            mpi_set_small(base, 0);
            expect_modpow(base, e, m, c);
        }
    });
}

TEST(MpiModpow, ChecksRunInOrder) {
    select_precision(8);
    mpi zero, one, two, five, seven, big;
    mpi_set_small(zero, 0);
    mpi_set_small(one, 1);
    mpi_set_small(two, 2);
    mpi_set_small(five, 5);
    mpi_set_small(seven, 7);
    mpi_set_small(big, 0);
    // Sets the top unit of the eight, making big 2^224.
    big[7] = 1;
    struct check_case {
        const mp_unit *base, *e, *m;
        int rc;
        unsigned result;
        const char* what;
    };
    // Several rows break more than one rule, and the code returned shows which check comes first:
    // 0^0, then a zero exponent, the zero modulus, the base and last the exponent. Error rows
    // still expect the result 1.
    const check_case cases[] = {
        {zero, zero, seven, MODPOW_ZERO_TO_ZERO, 1, "0^0"},
        {zero, zero, zero, MODPOW_ZERO_TO_ZERO, 1, "0^0 is checked before the modulus"},
        {five, zero, seven, 0, 1, "x^0 is 1"},
        {five, zero, two, 0, 1, "x^0 is 1 before the base is checked"},
        {five, two, zero, MODPOW_ZERO_MODULUS, 1, "zero modulus"},
        {seven, two, seven, MODPOW_BASE_TOO_LARGE, 1, "base equal to the modulus"},
        {big, two, seven, MODPOW_BASE_TOO_LARGE, 1, "base above the modulus"},
        {big, seven, five, MODPOW_BASE_TOO_LARGE, 1, "base checked before exponent"},
        {two, seven, seven, MODPOW_EXPONENT_TOO_LARGE, 1, "exponent equal to the modulus"},
        {two, big, seven, MODPOW_EXPONENT_TOO_LARGE, 1, "exponent above the modulus"},
        {five, two, seven, 0, 4, "5^2 mod 7"},
        {zero, five, seven, 0, 0, "0^5"},
        {two, five, big, 0, 32, "small values under a wide modulus"},
        {zero, zero, one, MODPOW_ZERO_TO_ZERO, 1, "modulus one"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        mpi r;
        // The filler makes the unit count below fail if any upper unit is left unwritten.
        for (int i = 0; i < 8; ++i) r[i] = 0xDEADBEEF;
        EXPECT_EQ(mpi_modpow(r, k.base, k.e, k.m), k.rc);
        EXPECT_EQ(r[0], k.result);
        EXPECT_EQ(mpi_used_units(r), k.result ? 1 : 0);
        EXPECT_EQ(precision_units, 8);
    }
    // the result may overwrite any argument
    mpi b, e, m;
    mpi_set_small(b, 3);
    mpi_set_small(e, 4);
    mpi_set_small(m, 100);
    ASSERT_EQ(mpi_modpow(b, b, e, m), 0);
    // 3^4 = 81 is below the modulus 100, so no reduction takes place.
    EXPECT_EQ(b[0], 81u);
    mpi_set_small(b, 3);
    ASSERT_EQ(mpi_modpow(m, b, e, m), 0);
    EXPECT_EQ(m[0], 81u);
}

// An RSA key from OpenSSL's prime generator, in mpi form.
struct crt_key {
    // n is p * q and d the inverse of 65537 modulo (p - 1)(q - 1). dp and dq are d reduced modulo
    // p - 1 and q - 1, and u is the inverse of p modulo q.
    mpi n, d, p, q, dp, dq, u;
};

// A key with primes of `p_bits` and `q_bits` bits, p below q.
void make_key(crt_key& k, int p_bits, int q_bits, bn_ctx_holder& c) {
    bn p, q, n, d, e, pm1, qm1, phi, t;
    BN_set_word(e.p, 65537);
    // Draws again until 65537 has no factor in common with (p - 1)(q - 1), without which d would
    // not exist, and until the primes differ. They come from OpenSSL's own generator, not from
    // rng, so the seed in the trace does not reproduce them.
    do {
        ASSERT_EQ(BN_generate_prime_ex(p.p, p_bits, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(BN_generate_prime_ex(q.p, q_bits, 0, nullptr, nullptr, nullptr), 1);
        if (BN_cmp(p.p, q.p) > 0) BN_swap(p.p, q.p);
        BN_sub(pm1.p, p.p, BN_value_one());
        BN_sub(qm1.p, q.p, BN_value_one());
        BN_mul(phi.p, pm1.p, qm1.p, c.ctx);
        BN_gcd(t.p, e.p, phi.p, c.ctx);
    } while (!BN_is_one(t.p) || BN_cmp(p.p, q.p) == 0);
    BN_mul(n.p, p.p, q.p, c.ctx);
    ASSERT_NE(BN_mod_inverse(d.p, e.p, phi.p, c.ctx), nullptr);
    // The selected precision must already be wide enough for n; from_bn fails the test if a value
    // does not fit.
    from_bn(k.n, n.p);
    from_bn(k.d, d.p);
    from_bn(k.p, p.p);
    from_bn(k.q, q.p);
    BN_mod(t.p, d.p, pm1.p, c.ctx);
    from_bn(k.dp, t.p);
    BN_mod(t.p, d.p, qm1.p, c.ctx);
    from_bn(k.dq, t.p);
    ASSERT_NE(BN_mod_inverse(t.p, p.p, q.p, c.ctx), nullptr);
    from_bn(k.u, t.p);
}

// An odd size gives the extra bit to q: 1031 splits into 515 and 516.
void make_key(crt_key& k, int bits, bn_ctx_holder& c) { make_key(k, bits / 2, bits - bits / 2, c); }

// mpi_modpow_crt against BN_mod_exp with the whole d.
void expect_crt(const mp_unit* x, const crt_key& k, bn_ctx_holder& c) {
    bn bx, bd, bn_n, want;
    to_bn(bx, x);
    to_bn(bd, k.d);
    to_bn(bn_n, k.n);
    ASSERT_EQ(BN_mod_exp(want.p, bx.p, bd.p, bn_n.p, c.ctx), 1);
    mpi got;
    // Filler in the whole array, so a unit below P that the call fails to write shows up in the
    // comparison.
    for (int i = 0; i < MPI_MAX_UNITS; ++i) got[i] = 0xDEADBEEF;
    ASSERT_EQ(mpi_modpow_crt(got, x, k.p, k.q, k.dp, k.dq, k.u), 0);
    expect_equal(got, want.p);
}

TEST(MpiModpowCrt, MatchesBignumOnEveryPath) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    // Key sizes whose halves fill whole limbs or part of one, of one limb
    // count or two, up to halves past the widest the IFMA path takes.
    for (int bits : {128, 200, 512, 1024, 1030, 2048, 3072, 4096, 5000}) {
        SCOPED_TRACE(bits);
        // Room for one bit more than the key: 128 bits get 5 units, 200 get 7.
        select_precision((bits + 32) / 32);
        crt_key k;
        // Made outside on_every_path, so all paths work with the same key. The generator g is
        // shared as well and moves on, so the random blocks differ between paths.
        make_key(k, bits, c);
        on_every_path([&] {
            for (int round = 0; round < 4; ++round) {
                mpi x;
                // OpenSSL sets the top two bits of each prime, so n has exactly the requested
                // number of bits and a shorter x is below it.
                g.fill(x, bits - 1 - round);
                if (round == 2) mpi_set_small(x, 0);
                if (round == 3) mpi_set_small(x, 1);
                expect_crt(x, k, c);
            }
            // x = q + 1 gives s = 1 below r: the borrow of s - r
            mpi x;
            std::memcpy(x, k.q, sizeof x);
            mpi_increment(x);
            expect_crt(x, k, c);
            // n - 1, the largest block
            std::memcpy(x, k.n, sizeof x);
            // d is odd, being an inverse modulo an even number, so (-1)^d is -1 and the result is
            // n - 1 again.
            mpi_decrement(x);
            expect_crt(x, k, c);
        });
    }
}

TEST(MpiModpowCrt, UnevenHalvesInPlaceAndErrors) {
    TRACE_SEED();
    rng g;
    bn_ctx_holder c;
    // p and q of different limb counts take the plain powers
    {
        // 40 units are 1280 bits, enough for the 448 + 640 = 1088 bits of n.
        select_precision(40);
        crt_key k;
        // A fatal failure in make_key returns only from make_key, so this wrapper is what stops
        // the test before it uses a half-filled key.
        ASSERT_NO_FATAL_FAILURE(make_key(k, 448, 640, c));
        on_every_path([&] {
            mpi x;
            g.fill(x, 1000);
            expect_crt(x, k, c);
        });
    }
    select_precision((1024 + 32) / 32);
    crt_key k;
    make_key(k, 1024, c);
    on_every_path([&] {
        mpi x, want;
        std::memcpy(x, k.q, sizeof x);
        mpi_increment(x);
        // The reference is the plain power with the whole d, computed before x is overwritten by
        // the in-place call.
        ASSERT_EQ(mpi_modpow(want, x, k.d, k.n), 0);
        ASSERT_EQ(mpi_modpow_crt(x, x, k.p, k.q, k.dp, k.dq, k.u), 0);  // in place
        EXPECT_EQ(mpi_cmp(x, want), 0);
        // errors pass through with r = 1: dp not below p
        mpi got;
        // q is passed where dp belongs. make_key keeps p below q, so that exponent is too large
        // for the modulus p.
        ASSERT_EQ(mpi_modpow_crt(got, want, k.p, k.q, k.q, k.dq, k.u), MODPOW_EXPONENT_TOO_LARGE);
        EXPECT_EQ(got[0], 1u);
        EXPECT_EQ(mpi_used_units(got), 1);
        mpi zero;
        mpi_set_small(zero, 0);
        ASSERT_EQ(mpi_modpow_crt(got, want, k.p, zero, k.dp, k.dq, k.u), MODPOW_ZERO_MODULUS);
        EXPECT_EQ(got[0], 1u);
    });
}

TEST(MpiPaths, SelectionRefusesWhatTheMachineLacks) {
    EXPECT_TRUE(mpi_path_available(MPI_PATH_PORTABLE));
    const int saved = mpi_current_path();
    // An unknown number must be refused and leave the current path selected.
    EXPECT_EQ(mpi_select_path(7), -1);
    EXPECT_EQ(mpi_current_path(), saved);
    for (int path : {MPI_PATH_ADX, MPI_PATH_IFMA}) {
        if (!mpi_path_available(path)) {
            EXPECT_EQ(mpi_select_path(path), -1);
        }
    }
    EXPECT_EQ(mpi_current_path(), saved);
}

}  // namespace
}  // namespace vek
