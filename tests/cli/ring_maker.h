// Keyrings for the key command tests, written here with OpenSSL and byte by
// byte, not by vek: RSA keys, certificates, user IDs, trust packets and
// certifications signed with PKCS #1 v1.5 over MD5 of the bytes a
// certification covers. Also a walk that checks a keyring parses whole.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace ringmaker {

using bytes = std::string;  // raw bytes

inline void put16(bytes& b, unsigned v) {
    b += static_cast<char>(v >> 8);
    b += static_cast<char>(v);
}
inline void put32(bytes& b, std::uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}

// A big number's magnitude, most significant byte first.
inline bytes magnitude(const BIGNUM* x) {
    bytes out(static_cast<std::size_t>(BN_num_bytes(x)), '\0');
    BN_bn2bin(x, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

// The wire form: bit count, then the magnitude.
inline bytes wire(const BIGNUM* x) {
    bytes b;
    put16(b, static_cast<unsigned>(BN_num_bits(x)));
    return b + magnitude(x);
}

inline std::string hex8(const bytes& id) {
    char text[9];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X", static_cast<unsigned char>(id[4]),
                  static_cast<unsigned char>(id[5]), static_cast<unsigned char>(id[6]),
                  static_cast<unsigned char>(id[7]));
    return text;
}

inline bytes md5(const bytes& data) {
    unsigned char d[16];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr), 1);
    return bytes(reinterpret_cast<char*>(d), 16);
}

// One RSA key made by OpenSSL.
struct key {
    EVP_PKEY* k = nullptr;
    BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr, *u = nullptr;
    int bits = 0;
    bytes id;  // 8 bytes: the low 64 bits of n
    key() = default;
    key(const key&) = delete;
    key& operator=(const key&) = delete;
    key(key&& o) noexcept { *this = std::move(o); }
    key& operator=(key&& o) noexcept {
        std::swap(k, o.k);
        std::swap(n, o.n);
        std::swap(e, o.e);
        std::swap(d, o.d);
        std::swap(p, o.p);
        std::swap(q, o.q);
        std::swap(u, o.u);
        bits = o.bits;
        id = o.id;
        return *this;
    }
    ~key() {
        EVP_PKEY_free(k);
        for (BIGNUM* x : {n, e, d, p, q, u}) BN_clear_free(x);
    }
    std::string id_text() const { return hex8(id); }
};

inline key make_key(int bits = 512) {
    key out;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx, &out.k), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_get_bn_param(out.k, OSSL_PKEY_PARAM_RSA_N, &out.n);
    EVP_PKEY_get_bn_param(out.k, OSSL_PKEY_PARAM_RSA_E, &out.e);
    EVP_PKEY_get_bn_param(out.k, OSSL_PKEY_PARAM_RSA_D, &out.d);
    EVP_PKEY_get_bn_param(out.k, OSSL_PKEY_PARAM_RSA_FACTOR1, &out.p);
    EVP_PKEY_get_bn_param(out.k, OSSL_PKEY_PARAM_RSA_FACTOR2, &out.q);
    if (BN_cmp(out.p, out.q) > 0) std::swap(out.p, out.q);
    out.u = BN_new();
    BN_CTX* bctx = BN_CTX_new();
    BN_mod_inverse(out.u, out.p, out.q, bctx);
    BN_CTX_free(bctx);
    out.bits = BN_num_bits(out.n);
    const bytes m = magnitude(out.n);
    out.id = m.substr(m.size() - 8);
    return out;
}

// The public certificate (0x99, 2-byte length, version 3).
inline bytes public_cert(const key& k, std::uint32_t created, unsigned validity = 0) {
    bytes body;
    body += '\x03';
    put32(body, created);
    put16(body, validity);
    body += '\x01';
    body += wire(k.n) + wire(k.e);
    bytes b = "\x99";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

// The secret certificate with the private part in the clear.
inline bytes secret_cert(const key& k, std::uint32_t created) {
    bytes body;
    body += '\x03';
    put32(body, created);
    put16(body, 0);
    body += '\x01';
    body += wire(k.n) + wire(k.e);
    body += '\x00';
    const bytes priv = wire(k.d) + wire(k.p) + wire(k.q) + wire(k.u);
    unsigned sum = 0;
    for (char c : priv) sum += static_cast<unsigned char>(c);
    body += priv;
    put16(body, sum & 0xFFFF);
    bytes b = "\x95";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

inline bytes user_id(const std::string& text) { return bytes("\xB4") + static_cast<char>(text.size()) + text; }
inline bytes trust(unsigned char value) { return bytes("\xB0\x01", 2) + static_cast<char>(value); }

// A signature packet by `signer` over `covered` (the certificate, then for
// key certifications the user ID text), class and time digested after it.
inline bytes signature(const key& signer, const bytes& covered, unsigned char sig_class, std::uint32_t time) {
    bytes hashed;
    hashed += static_cast<char>(sig_class);
    put32(hashed, time);
    const bytes data = covered + hashed;
    const bytes digest = md5(data);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx, &pctx, EVP_md5(), nullptr, signer.k), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_DigestSignUpdate(ctx, data.data(), data.size()), 1);
    std::size_t len = 0;
    EXPECT_EQ(EVP_DigestSignFinal(ctx, nullptr, &len), 1);
    bytes sig(len, '\0');
    EXPECT_EQ(EVP_DigestSignFinal(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len), 1);
    EVP_MD_CTX_free(ctx);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), static_cast<int>(len), nullptr);
    bytes body;
    body += "\x03\x05";
    body += hashed;
    body += signer.id;
    body += "\x01\x01";
    body += digest.substr(0, 2);
    body += wire(s);
    BN_free(s);
    bytes b = "\x89";
    put16(b, static_cast<unsigned>(body.size()));
    return b + body;
}

inline bytes certification(const key& signer, const bytes& cert, const std::string& uid, unsigned char cls,
                           std::uint32_t time) {
    return signature(signer, cert + uid, cls, time);
}
inline bytes compromise(const key& k, const bytes& cert, std::uint32_t time) { return signature(k, cert, 0x20, time); }

// "YYYY/MM/DD" of a time in UTC.
inline std::string date(std::uint32_t t) {
    const std::time_t tt = t;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%4d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return text;
}

// Empty when `ring` is a whole keyring: packets of the keyring types with
// lengths that fit the file, each key starting at a certificate, and in a
// public keyring a trust packet after each certificate, user ID and
// signature that follows a user ID. Otherwise what is wrong and where.
// A key file (`with_trust` false) has no trust packets at all.
inline std::string keyring_problem(const bytes& ring, bool with_trust = true) {
    std::size_t i = 0;
    bool in_key = false, public_key = false, need_trust = false, seen_uid = false;
    auto at = [&](const std::string& what) { return what + " at offset " + std::to_string(i); };
    while (i < ring.size()) {
        const unsigned char c = static_cast<unsigned char>(ring[i]);
        if ((c & 0x80) == 0) return at("no packet header");
        const int type = (c & 0x7C) >> 2;
        const int code = c & 3;
        if (code == 3) return at("packet without length");
        const std::size_t width = code == 0 ? 1 : code == 1 ? 2 : 4;
        if (i + 1 + width > ring.size()) return at("length cut short");
        std::size_t length = 0;
        for (std::size_t k = 0; k < width; ++k) length = length << 8 | static_cast<unsigned char>(ring[i + 1 + k]);
        const std::size_t end = i + 1 + width + length;
        if (end > ring.size()) return at("packet runs past the end");
        if (need_trust && type != 12) return at("trust packet missing");
        need_trust = false;
        switch (type) {
            case 5:
            case 6:
                if (c != 0x95 && c != 0x99) return at("certificate with a wrong length field");
                in_key = true;
                public_key = c == 0x99;
                seen_uid = false;
                need_trust = public_key && with_trust;
                break;
            case 13:
                if (!in_key) return at("user ID outside a key");
                seen_uid = true;
                need_trust = public_key && with_trust;
                break;
            case 2:
                if (!in_key) return at("signature outside a key");
                need_trust = public_key && seen_uid && with_trust;
                break;
            case 12:
                if (length != 1) return at("trust packet of another length");
                if (!public_key || !with_trust) return at("trust packet where none belongs");
                break;
            case 14:
                break;
            default:
                return at("packet of type " + std::to_string(type));
        }
        i = end;
    }
    if (need_trust) return at("trust packet missing at the end");
    return "";
}

}  // namespace ringmaker
