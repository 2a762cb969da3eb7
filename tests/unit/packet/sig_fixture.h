// Shared by the signature tests: keys made with OpenSSL and written as
// keyrings, signature packets taken apart, and OpenSSL's PKCS #1 v1.5 MD5
// verification over the exact bytes a signature covers.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "unit/crypto/rsa_oracle.h"

namespace sigtest {

using bytes = std::vector<std::uint8_t>;
using vek::rsatest::key_parts;
using vek::rsatest::pkey;

inline bytes slurp(const std::string& path) {
    bytes out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return out;
}

inline void spill(const std::string& path, const bytes& content, const char* mode = "wb") {
    std::FILE* f = std::fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr) << path;
    if (!content.empty()) {
        ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    std::fclose(f);
}

inline bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// A key made by OpenSSL, in both forms.
struct test_key {
    key_parts parts;
    pkey ossl;
    std::uint8_t id[vek::KEYFRAGSIZE] = {};
};

// Makes a key of `bits` bits (OpenSSL's default exponent unless `exponent`
// is given) and leaves the precision at its modulus.
inline void make_key(test_key& k, int bits, unsigned exponent = 0) {
    if (exponent == 0) {
        vek::rsatest::openssl_key(k.parts, k.ossl, bits);
    } else {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits), 1);
        BIGNUM* e = BN_new();
        BN_set_word(e, exponent);
        ASSERT_EQ(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e), 1);
        BN_free(e);
        ASSERT_EQ(EVP_PKEY_keygen(ctx, &k.ossl.k), 1);
        EVP_PKEY_CTX_free(ctx);
        // Read the parts back through the same path as openssl_key.
        BIGNUM *n = nullptr, *ee = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.ossl.k, OSSL_PKEY_PARAM_RSA_N, &n), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.ossl.k, OSSL_PKEY_PARAM_RSA_E, &ee), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.ossl.k, OSSL_PKEY_PARAM_RSA_D, &d), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.ossl.k, OSSL_PKEY_PARAM_RSA_FACTOR1, &p), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(k.ossl.k, OSSL_PKEY_PARAM_RSA_FACTOR2, &q), 1);
        if (BN_cmp(p, q) > 0) std::swap(p, q);
        vek::rsatest::bn_ctx bctx;
        vek::rsatest::bn u;
        ASSERT_NE(BN_mod_inverse(u.p, p, q, bctx.c), nullptr);
        vek::select_precision((BN_num_bits(n) + 31) / 32);
        k.parts.bits = BN_num_bits(n);
        vek::rsatest::from_bn(k.parts.n, n);
        vek::rsatest::from_bn(k.parts.e, ee);
        vek::rsatest::from_bn(k.parts.d, d);
        vek::rsatest::from_bn(k.parts.p, p);
        vek::rsatest::from_bn(k.parts.q, q);
        vek::rsatest::from_bn(k.parts.u, u.p);
        BN_free(n);
        BN_free(ee);
        BN_clear_free(d);
        BN_clear_free(p);
        BN_clear_free(q);
    }
    vek::key_id_of_modulus(k.parts.n, k.id);
}

// Writes the key as a key file at `path`: public (certificate, trust 0x87,
// user ID, trust 0x03) or secret without a pass phrase. With `append` the
// file is added to what `path` holds already.
inline void write_key(const std::string& path, const test_key& k, const std::string& user_id, bool secret,
                      std::uint32_t created = 1700000000, bool append = false) {
    const std::string one = path + ".one";
    vek::select_precision((k.parts.bits + 31) / 32);
    ASSERT_EQ(vek::emit_key_file(one.c_str(), nullptr, created, 0, user_id.c_str(), k.parts.n, k.parts.e,
                                 secret ? k.parts.d : nullptr, k.parts.p, k.parts.q, k.parts.u),
              0);
    const bytes b = slurp(one);
    std::remove(one.c_str());
    spill(path, b, append ? "ab" : "wb");
}

// OpenSSL's verdict on a k-byte signature over `message` (MD5 computed by
// OpenSSL itself, PKCS #1 v1.5 padding).
inline bool openssl_verifies(const test_key& k, const bytes& message, const bytes& signature) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &pctx, EVP_md5(), nullptr, k.ossl.k) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerifyUpdate(ctx, message.data(), message.size()) == 1 &&
              EVP_DigestVerifyFinal(ctx, signature.data(), signature.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// A signature packet (0x89, 2-byte length) taken apart.
struct parsed_signature {
    bool ok = false;
    std::uint8_t sig_class = 0;
    bytes hashed;  // class and timestamp
    bytes signer;
    bytes digest_check;
    bytes integer;           // magnitude, most significant first
    std::size_t length = 0;  // of the whole packet
};

inline parsed_signature parse_signature(const bytes& b, std::size_t at = 0) {
    parsed_signature s;
    if (b.size() < at + 3 || b[at] != 0x89) return s;
    const std::size_t body = static_cast<std::size_t>(b[at + 1]) << 8 | b[at + 2];
    if (b.size() < at + 3 + body || body < 21) return s;
    const std::uint8_t* p = b.data() + at + 3;
    if (p[1] != 5) return s;
    s.hashed.assign(p + 2, p + 7);
    s.sig_class = p[2];
    s.signer.assign(p + 7, p + 15);
    if (p[15] != 1 || p[16] != 1) return s;
    s.digest_check.assign(p + 17, p + 19);
    const std::size_t bits = static_cast<std::size_t>(p[19]) << 8 | p[20];
    if (21 + (bits + 7) / 8 != body) return s;
    s.integer.assign(p + 21, p + body);
    s.length = 3 + body;
    s.ok = true;
    return s;
}

// The magnitude padded on the left to the modulus length.
inline bytes k_bytes(const bytes& magnitude, int modulus_bits) {
    const std::size_t k = static_cast<std::size_t>((modulus_bits + 7) / 8);
    bytes out(k > magnitude.size() ? k - magnitude.size() : 0, 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

inline bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace sigtest
