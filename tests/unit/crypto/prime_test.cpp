// Prime search: the Fermat test and its progress marks, candidate stepping,
// the search against a plain candidate-by-candidate search, and random
// primes checked by OpenSSL.
#include "crypto/prime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "rsa_oracle.h"

namespace vek {
namespace {

using namespace rsatest;

// Must return void, because ASSERT_NE leaves the function with a bare return. That return ends
// only this helper, not the test that called it.
void set_hex(mp_unit* r, const char* hex) {
    bn x;
    // Given a non-null pointer, BN_hex2bn fills the BIGNUM already there instead of allocating
    // one, so x stays the owner.
    BIGNUM* p = x.p;
    ASSERT_NE(BN_hex2bn(&p, hex), 0);
    from_bn(r, x.p);
}

// Each base passed prints one star and the first failure ends the test, so the star count tells
// which base stopped a number. For 341, 2^10 = 1024 = 3 * 341 + 1, so base 2 passes and base 3
// fails: one star.
TEST(PrimeFermat, FourBasesWithAStarForEachPassed) {
    struct row {
        const char* hex;
        const char* what;
        bool probable;
        const char* stars;
    };
    const row rows[] = {
        {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "2^127 - 1", true, "****"},
        {"1FFFFFFFFFFFFFFF", "2^61 - 1", true, "****"},
        {"155", "341 = 11 * 31, a base-2 pseudoprime", false, "*"},
        {"231", "561 = 3 * 11 * 17, Carmichael, stopped by base 3", false, "*"},
        {"451", "1105 = 5 * 13 * 17, Carmichael, stopped by base 5", false, "**"},
        {"729D", "29341 = 13 * 37 * 61, Carmichael prime to 210: passes", true, "****"},
        {"7", "7: base 7 is not below it", false, "***"},
        {"19", "25", false, ""},
        {"1", "1", false, ""},
        {"0", "0", false, ""},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "2^128 - 1", false, ""},
    };
    select_precision(8);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mpi n;
        set_hex(n, r.hex);
        testing::internal::CaptureStdout();
        const bool probable = prime_is_probable(n);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.stars);
        EXPECT_EQ(probable, r.probable);
    }
}

// The bits under the mask are first forced to the value, then mask + 1 is added. With low unit
// 0x10, value 5 and mask 7 this gives 0x15, then 0x1D.
TEST(PrimeStep, PatternForcedThenAdvanced) {
    struct row {
        mp_unit low, value, mask;
        mp_unit want_low, want_unit1;
        const char* what;
    };
    const row rows[] = {
        {4, 1, 1, 7, 5, "odd, step 2"},
        {7, 1, 1, 9, 5, "already odd"},
        {8, 3, 3, 15, 5, "3 mod 4, step 4"},
        {0xFFFFFFFEu, 1, 1, 1, 6, "unit wraps: carry"},
        {0xFFFFFFFCu, 3, 3, 3, 6, "wraps with mask 3"},
        {0x12345678u, 0x89ABCDEFu, 0xFFFFFFFFu, 0x89ABCDEFu, 6, "mask all ones: value, plus 2^32"},
        {0x10u, 0x5u, 0x7u, 0x1Du, 5, "value bits under the mask"},
    };
    select_precision(3);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mpi n;
        mpi_set_small(n, 0);
        // A non-zero second unit makes a carry visible as 6, while the zero unit above it shows
        // that the carry goes no further.
        n[0] = r.low;
        n[1] = 5;
        step_candidate(n, r.value, r.mask);
        EXPECT_EQ(n[0], r.want_low);
        EXPECT_EQ(n[1], r.want_unit1);
        EXPECT_EQ(n[2], 0u);
    }
}

TEST(PrimeSearch, ProgressAroundPseudoprimes) {
    select_precision(1);
    struct row {
        mp_unit start;
        mp_unit found;
        const char* output;
        const char* what;
    };
    // The output holds one dot per candidate, a star per base passed and a closing space. The
    // start itself is the first candidate, which is why 29341 is found without a step.
    const row rows[] = {
        // 2043, 2045 composite; 2047 = 23 * 89 passes base 2 only; 2049,
        // 2051 composite; 2053 prime
        {2043, 2053, "...*...**** ", "a base-2 pseudoprime with small factors is tested in full"},
        {29341, 29341, ".**** ", "a Carmichael number with small factors passes, as the test says"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mpi n;
        mpi_set_small(n, 0);
        n[0] = r.start;
        testing::internal::CaptureStdout();
        prime_search(n, 1, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.output);
        EXPECT_EQ(n[0], r.found);
    }
}

// The same search done plainly: every candidate through the full test.
std::string plain_search(mp_unit* n, mp_unit value, mp_unit mask) {
    // Only one stdout capture can be active at a time, so a caller must finish its own before
    // calling this. The prime found is left in n.
    testing::internal::CaptureStdout();
    for (;;) {
        std::fputs(".", stdout);
        if (prime_is_probable(n)) break;
        step_candidate(n, value, mask);
    }
    std::fputs(" ", stdout);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(PrimeSearch, SkipsNothingThePlainSearchWouldFind) {
    // The fixed seed repeats the same starts on every run, so a failure can be reproduced.
    std::mt19937_64 gen(0x7072696d65ULL);
    struct row {
        int bits;
        mp_unit value, mask, low;  // low: forced lowest unit of the start, 0 = random
    };
    // In the last row the first candidate ends in 0xFFFFFF03, which leaves 127 odd values before
    // the lowest unit wraps.
    const row rows[] = {
        {256, 1, 1, 0},
        {256, 3, 3, 0},
        {512, 1, 1, 0},
        {384, 0x1F, 0x1F, 0},
        {256, 0x12345679u, 0xFFFFFFFFu, 0},  // steps of 2^32
        {256, 1, 1, 0xFFFFFF01u},            // the lowest unit wraps on the way
    };
    for (const row& r : rows) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(std::to_string(r.bits) + " bits, pattern " + std::to_string(r.value) + "/" +
                         std::to_string(r.mask) + ", round " + std::to_string(round));
            // Gives one unit more than the number fills: 256 bits make 291 / 32 = 9 units, not 8.
            select_precision((r.bits + 35) / 32);
            mpi start, ours, plain;
            mpi_set_small(start, 0);
            for (int i = 0; i < r.bits / 32; ++i) start[i] = static_cast<mp_unit>(gen());
            start[r.bits / 32 - 1] |= 0xC0000000u;
            if (r.low != 0) start[0] = r.low;
            // Both searches test their start before stepping, so it must already carry the
            // pattern.
            step_candidate(start, r.value, r.mask);
            std::memcpy(ours, start, sizeof start);
            std::memcpy(plain, start, sizeof start);
            testing::internal::CaptureStdout();
            prime_search(ours, r.value, r.mask);
            const std::string our_output = testing::internal::GetCapturedStdout();
            const std::string plain_output = plain_search(plain, r.value, r.mask);
            EXPECT_EQ(our_output, plain_output);
            EXPECT_EQ(mpi_cmp(ours, plain), 0);
        }
    }
}

TEST(PrimeRandom, ExactSizeTopBitsPatternAndPrimality) {
    struct row {
        int bits;
        mp_unit value, mask;
        unsigned mod4;  // 4 = any odd
    };
    // With 161 bits the top bit is alone in unit 5 and the next one is bit 31 of unit 4, so the
    // two top-bit checks cross a unit boundary.
    const row rows[] = {{256, 1, 1, 4}, {161, 3, 3, 3}, {192, 0, 1, 4} /* even pattern: made odd */};
    for (const row& r : rows) {
        SCOPED_TRACE(r.bits);
        // Wider than any row needs (40 units are 1280 bits), so a precision changed during the
        // search and not restored would show.
        select_precision(40);
        mpi p;
        for (auto& w : p) w = 0xA5A5A5A5u;  // junk a careless clear would leave
        testing::internal::CaptureStdout();
        ASSERT_EQ(random_prime(p, r.bits, r.value, r.mask), 0);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(precision_units, 40) << "the caller's precision comes back";
        EXPECT_EQ(mpi_bits(p), r.bits);
        const int top = r.bits - 1;
        EXPECT_TRUE(p[top / 32] >> (top % 32) & 1);
        EXPECT_TRUE(p[(top - 1) / 32] >> ((top - 1) % 32) & 1);
        EXPECT_EQ(p[0] & 1, 1u);
        if (r.mod4 != 4) {
            EXPECT_EQ(p[0] % 4, r.mod4);
        }
        // A candidate that passed some bases and then failed would put stars among the dots and
        // break this match; among random numbers of these sizes that is very rare.
        EXPECT_TRUE(std::regex_match(output, std::regex("\\.+\\*\\*\\*\\* "))) << output;
        bn x;
        bn_ctx ctx;
        to_bn(x.p, p);
        // The result is 1 for a probable prime, 0 for a composite and -1 on error, so comparing
        // with 1 also catches an error.
        EXPECT_EQ(BN_check_prime(x.p, ctx.c, nullptr), 1);
    }
}

}  // namespace
}  // namespace vek
