// OpenSSL as the oracle for the RSA tests: keys moved between BIGNUM and
// mpi, OpenSSL keys built from our parts, captured message output.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "harness/capture.h"
#include "support/globals.h"

namespace vek::rsatest {

using vektest::message_capture;

struct bn {
    BIGNUM* p = BN_new();
    bn() = default;
    bn(const bn&) = delete;
    bn& operator=(const bn&) = delete;
    ~bn() { BN_free(p); }
};

struct bn_ctx {
    BN_CTX* c = BN_CTX_new();
    bn_ctx() = default;
    bn_ctx(const bn_ctx&) = delete;
    bn_ctx& operator=(const bn_ctx&) = delete;
    ~bn_ctx() { BN_CTX_free(c); }
};

struct pkey {
    EVP_PKEY* k = nullptr;
    pkey() = default;
    pkey(const pkey&) = delete;
    pkey& operator=(const pkey&) = delete;
    ~pkey() { EVP_PKEY_free(k); }
};

// The first `units` units of a as a BIGNUM.
inline void to_bn(BIGNUM* out, const mp_unit* a, int units = precision_units) {
    std::vector<unsigned char> le(static_cast<std::size_t>(units) * 4);
    for (int i = 0; i < units; ++i)
        for (int k = 0; k < 4; ++k)
            le[static_cast<std::size_t>(i * 4 + k)] = static_cast<unsigned char>(a[i] >> (8 * k));
    BN_lebin2bn(le.data(), static_cast<int>(le.size()), out);
}

// Sets the P units of r from x, which must fit.
inline void from_bn(mp_unit* r, const BIGNUM* x) {
    std::vector<unsigned char> le(static_cast<std::size_t>(precision_units) * 4);
    ASSERT_GE(BN_bn2lebinpad(x, le.data(), static_cast<int>(le.size())), 0) << "value does not fit";
    for (int i = 0; i < precision_units; ++i) {
        mp_unit u = 0;
        for (int k = 3; k >= 0; --k) u = u << 8 | le[static_cast<std::size_t>(i * 4 + k)];
        r[i] = u;
    }
}

// A key in our form: p < q and u = p^-1 mod q.
struct key_parts {
    mpi n, e, d, p, q, u;
    int bits = 0;
};

// Makes a key with OpenSSL, sets the precision to its modulus's unit count
// and fills `key` (swapping the primes to p < q).
inline void openssl_key(key_parts& key, pkey& k, int bits) {
    k.k = EVP_RSA_gen(static_cast<unsigned>(bits));
    ASSERT_NE(k.k, nullptr);
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, OSSL_PKEY_PARAM_RSA_D, &d), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, OSSL_PKEY_PARAM_RSA_FACTOR1, &p), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(k.k, OSSL_PKEY_PARAM_RSA_FACTOR2, &q), 1);
    if (BN_cmp(p, q) > 0) std::swap(p, q);
    bn_ctx ctx;
    bn u;
    ASSERT_NE(BN_mod_inverse(u.p, p, q, ctx.c), nullptr);
    select_precision((BN_num_bits(n) + 31) / 32);
    key.bits = BN_num_bits(n);
    from_bn(key.n, n);
    from_bn(key.e, e);
    from_bn(key.d, d);
    from_bn(key.p, p);
    from_bn(key.q, q);
    from_bn(key.u, u.p);
    BN_free(n);
    BN_free(e);
    BN_clear_free(d);
    BN_clear_free(p);
    BN_clear_free(q);
}

// Builds an OpenSSL key from our parts (at the current precision). OpenSSL
// keeps its primes the other way round: its coefficient is q^-1 mod p with
// its p our q, which makes it our u. Without `with_private`, a public key.
inline void openssl_from_parts(pkey& out, const key_parts& key, bool with_private) {
    bn n, e, d, p, q, dp, dq, u, t;
    bn_ctx ctx;
    to_bn(n.p, key.n);
    to_bn(e.p, key.e);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.p);
    if (with_private) {
        to_bn(d.p, key.d);
        to_bn(p.p, key.p);
        to_bn(q.p, key.q);
        to_bn(u.p, key.u);
        BN_sub(t.p, q.p, BN_value_one());
        BN_mod(dq.p, d.p, t.p, ctx.c);
        BN_sub(t.p, p.p, BN_value_one());
        BN_mod(dp.p, d.p, t.p, ctx.c);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, q.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, p.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dq.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dp.p);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, u.p);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(pctx, &out.k, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
}

// The k-byte big-endian form of an integer below n (k = bytes of n).
inline std::vector<unsigned char> to_k_bytes(const mp_unit* a, int modulus_bits) {
    bn x;
    to_bn(x.p, a);
    std::vector<unsigned char> out(static_cast<std::size_t>((modulus_bits + 7) / 8));
    EXPECT_GE(BN_bn2binpad(x.p, out.data(), static_cast<int>(out.size())), 0);
    return out;
}

inline void from_bytes(mp_unit* r, const unsigned char* bytes, std::size_t length) {
    bn x;
    BN_bin2bn(bytes, static_cast<int>(length), x.p);
    from_bn(r, x.p);
}

}  // namespace vek::rsatest
