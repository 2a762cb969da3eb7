// Key derivation from given primes, and whole key generation checked by
// OpenSSL's key check and by the properties the key must have.
#include "crypto/rsakeygen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "crypto/random.h"
#include "crypto/rsa.h"
#include "rsa_oracle.h"

namespace vek {
namespace {

using namespace rsatest;

struct key_bns {
    bn n, e, d, p, q, u;
    explicit key_bns(const key_parts& k) {
        to_bn(n.p, k.n);
        to_bn(e.p, k.e);
        to_bn(d.p, k.d);
        to_bn(p.p, k.p);
        to_bn(q.p, k.q);
        to_bn(u.p, k.u);
    }
};

// n = p q with p < q, d e = 1 mod lcm(p - 1, q - 1), u p = 1 mod q, and e the
// smallest odd number from `e_start` on that is prime to (p - 1)(q - 1).
void expect_sound_key(const key_parts& k, unsigned long e_start) {
    key_bns b(k);
    bn_ctx ctx;
    bn t, p1, q1, phi, g, lcm, r;
    BN_mul(t.p, b.p.p, b.q.p, ctx.c);
    EXPECT_EQ(BN_cmp(t.p, b.n.p), 0) << "n = p q";
    EXPECT_LT(BN_cmp(b.p.p, b.q.p), 0) << "p < q";
    BN_sub(p1.p, b.p.p, BN_value_one());
    BN_sub(q1.p, b.q.p, BN_value_one());
    BN_mul(phi.p, p1.p, q1.p, ctx.c);
    BN_gcd(g.p, p1.p, q1.p, ctx.c);
    BN_div(lcm.p, nullptr, phi.p, g.p, ctx.c);
    BN_mod_mul(r.p, b.d.p, b.e.p, lcm.p, ctx.c);
    EXPECT_TRUE(BN_is_one(r.p)) << "d e = 1 mod lcm(p - 1, q - 1)";
    EXPECT_LT(BN_cmp(b.d.p, lcm.p), 0);
    BN_mod_mul(r.p, b.u.p, b.p.p, b.q.p, ctx.c);
    EXPECT_TRUE(BN_is_one(r.p)) << "u p = 1 mod q";
    bn x;
    for (unsigned long e = e_start;; e += 2) {
        BN_set_word(x.p, e);
        BN_gcd(g.p, x.p, phi.p, ctx.c);
        if (BN_is_one(g.p)) {
            EXPECT_EQ(BN_cmp(x.p, b.e.p), 0) << "e is the first usable exponent from " << e_start;
            break;
        }
        ASSERT_LT(BN_cmp(x.p, b.e.p), 0) << "e skipped a usable exponent";
    }
}

TEST(RsaDerive, FromGivenPrimes) {
    struct row {
        int e_bits;
        mp_unit e, d;
        const char* what;
    };
    // p = 103, q = 107: phi = 10812 = 4 * 3 * 17 * 53, lcm = 5406
    const row rows[] = {
        {0, 19, 4837, "default size 5: 17 divides phi, so 19"},
        {1, 5, 4325, "size 1 becomes 2: 3 divides phi, so 5"},
        {40, 4099, 1063, "size capped at bits(phi) - 1 = 13: from 4097 = 17 * 241"},
    };
    select_precision(4);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        key_parts k;
        mpi_set_small(k.p, 107);  // given the wrong way round
        mpi_set_small(k.q, 103);
        derive_rsa_key(k.n, k.e, k.d, k.p, k.q, k.u, r.e_bits);
        EXPECT_EQ(k.p[0], 103u);
        EXPECT_EQ(k.q[0], 107u);
        EXPECT_EQ(k.n[0], 11021u);
        EXPECT_EQ(k.u[0], 80u);
        EXPECT_EQ(k.e[0], r.e);
        EXPECT_EQ(k.d[0], r.d);
        EXPECT_EQ(mpi_used_units(k.d), 1);
    }
}

// Key generation from a fixed random input (so a failure can be repeated),
// at the full precision the pipelines set before key material is handled.
class RsaKeygen : public testing::Test {
  protected:
    void TearDown() override { random_reset_for_tests(); }

    std::string generate(key_parts& k, int bits, int e_bits, mp_unit pv = 1, mp_unit pm = 1, mp_unit qv = 1,
                         mp_unit qm = 1) {
        const std::uint8_t seed[8] = {
            'k', 'e', 'y', 'g', 'e', 'n', static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(e_bits + pv)};
        random_set_deterministic_for_tests(seed, sizeof seed);
        select_precision(MPI_MAX_UNITS);
        testing::internal::CaptureStdout();
        const int rc = generate_rsa_key(k.n, k.e, k.d, k.p, k.q, k.u, bits, e_bits, pv, pm, qv, qm);
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(precision_units, MPI_MAX_UNITS);
        k.bits = mpi_bits(k.n);
        return output;
    }
};

TEST_F(RsaKeygen, Request384GivesSeparated192BitPrimesRepeatably) {
    key_parts k;
    const std::string output = generate(k, 384, 0);
    EXPECT_EQ(mpi_bits(k.n), 384);
    for (const mp_unit* prime : {k.p, k.q}) {
        EXPECT_EQ(mpi_bits(prime), 192);
        EXPECT_EQ(prime[5] >> 30, 3u) << "top two bits set";
    }
    // q - p >= 2^(bits(q) - 8)
    mpi gap;
    std::memcpy(gap, k.q, sizeof gap);
    ASSERT_EQ(prim_sub(gap, k.p, 0), 0);
    EXPECT_GE(mpi_bits(gap), mpi_bits(k.q) - 7);
    expect_sound_key(k, 17);
    // one run of dots and four stars per prime searched (q may be made again)
    EXPECT_TRUE(std::regex_match(output, std::regex("(\\.+\\*\\*\\*\\* ){2,}"))) << output;

    // the same random input makes the same key, with the same progress
    key_parts again;
    EXPECT_EQ(generate(again, 384, 0), output);
    EXPECT_EQ(mpi_cmp(again.n, k.n), 0);
    EXPECT_EQ(mpi_cmp(again.d, k.d), 0);
}

TEST_F(RsaKeygen, ExponentSizeAndPatterns) {
    {
        SCOPED_TRACE("exponent size 1: e from 3 on");
        key_parts k;
        generate(k, 512, 1);
        expect_sound_key(k, 3);
    }
    {
        SCOPED_TRACE("exponent size 20: e from 2^19 + 1 on");
        key_parts k;
        generate(k, 512, 20);
        expect_sound_key(k, (1ul << 19) + 1);
    }
    {
        SCOPED_TRACE("pattern (3, 3) for both primes");
        key_parts k;
        generate(k, 512, 0, 3, 3, 3, 3);
        EXPECT_EQ(k.p[0] % 4, 3u);
        EXPECT_EQ(k.q[0] % 4, 3u);
        expect_sound_key(k, 17);
    }
}

TEST_F(RsaKeygen, KeysPassOpensslKeyCheckAndSign) {
    for (int bits : {512, 1024, 1031}) {
        SCOPED_TRACE(bits);
        key_parts k;
        generate(k, bits, 0);
        EXPECT_EQ(k.bits, bits);
        expect_sound_key(k, 17);
        pkey ossl;
        openssl_from_parts(ossl, k, true);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ossl.k, nullptr);
        EXPECT_EQ(EVP_PKEY_check(ctx), 1);
        EVP_PKEY_CTX_free(ctx);
        // and a signature made with it at the modulus's own width verifies
        select_precision((bits + 31) / 32);
        const std::uint8_t digest[16] = {0xAA, 0xBB, 0xCC};
        mpi sig;
        ASSERT_EQ(rsa_sign_block(sig, digest, 16, k.e, k.d, k.p, k.q, k.u, k.n), 0);
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        EXPECT_EQ(rsa_check_block(out, sizeof out, sig, k.e, k.n), 16);
        EXPECT_EQ(std::memcmp(out, digest, 16), 0);
    }
}

}  // namespace
}  // namespace vek
