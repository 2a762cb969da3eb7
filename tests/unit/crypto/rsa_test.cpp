// RSA block operations against OpenSSL's PKCS #1 v1.5 (MD5 signatures and
// type-2 encryption) in both directions, and the block readers against
// hand-made blocks, standard and older, well formed and not.
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rsa_oracle.h"

namespace vek {
namespace {

using namespace rsatest;
using bytes = std::vector<unsigned char>;

// Keys made once per run: sizes on and off byte and unit boundaries.
constexpr int KEY_SIZES[] = {512, 777, 1024, 2048};

// One RSA key in two forms: parts in our layout (p < q, u = p^-1 mod q) and the OpenSSL object it
// was read from. The pkey member cannot be copied, so a test that wants a changed key copies parts
// alone.
struct test_key {
    key_parts parts;
    pkey openssl;
};

// Makes the key of a given size on first use and keeps it in a static map, so the reference stays
// valid for the whole run and is shared by later tests. Alter a copy of parts, not the key itself.
// The call also has a global effect: it sets the working precision to fit this key.
test_key& key_of(int bits) {
    static std::map<int, std::unique_ptr<test_key>> keys;
    auto& slot = keys[bits];
    if (!slot) {
        // make_unique value-initializes the struct, which zeroes the number arrays. That matters
        // because from_bn writes just the units within the current precision, while a test that
        // widens the precision afterwards reads the units above them too.
        slot = std::make_unique<test_key>();
        openssl_key(slot->parts, slot->openssl, bits);
    }
    // openssl_key sets the precision only when it makes a key, so a cached key needs this line, as
    // does a test that follows one run at another width. Rounding up gives 777 bits (777 + 31) /
    // 32 = 25 units, and 512 bits exactly 16.
    select_precision((bits + 31) / 32);
    return *slot;
}

// Takes the low byte of each generator output. The tests seed the generator with fixed numbers, so
// the data repeats from run to run, although the keys from OpenSSL do not. Zero bytes can occur in
// it.
bytes random_bytes(std::mt19937& gen, std::size_t n) {
    bytes out(n);
    for (auto& b : out) b = static_cast<unsigned char>(gen());
    return out;
}

// OpenSSL context for one operation with PKCS #1 v1.5 padding.
struct op_ctx {
    EVP_PKEY_CTX* c;
    // Owns the context but not the key, which stays with its pkey. Each operation makes its own
    // context, and the destructor releases it on the early returns of the helpers below.
    explicit op_ctx(EVP_PKEY* k) : c(EVP_PKEY_CTX_new(k, nullptr)) {}
    op_ctx(const op_ctx&) = delete;
    op_ctx& operator=(const op_ctx&) = delete;
    ~op_ctx() { EVP_PKEY_CTX_free(c); }
};

// Takes the digest itself, not the message. Naming MD5 as the signature digest makes OpenSSL
// expect the MD5 header in front of it, which is how our header bytes get checked. A setup failure
// and a bad signature both give false.
bool openssl_verify_md5(EVP_PKEY* k, const bytes& sig, const bytes& digest) {
    op_ctx ctx(k);
    if (EVP_PKEY_verify_init(ctx.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.c, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.c, EVP_md5()) != 1)
        return false;
    return EVP_PKEY_verify(ctx.c, sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

// Uses EXPECT rather than ASSERT because a fatal assertion needs a function returning void; after
// a failure the function carries on and returns whatever it has.
bytes openssl_sign_md5(EVP_PKEY* k, const bytes& digest) {
    op_ctx ctx(k);
    EXPECT_EQ(EVP_PKEY_sign_init(ctx.c), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.c, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_signature_md(ctx.c, EVP_md5()), 1);
    std::size_t len = 0;
    // With a null output the call only reports how large the buffer must be. The second call does
    // the work and sets len to the length written, hence the final resize.
    EXPECT_EQ(EVP_PKEY_sign(ctx.c, nullptr, &len, digest.data(), digest.size()), 1);
    bytes sig(len);
    EXPECT_EQ(EVP_PKEY_sign(ctx.c, sig.data(), &len, digest.data(), digest.size()), 1);
    sig.resize(len);
    return sig;
}

bytes openssl_encrypt(EVP_PKEY* k, const bytes& data) {
    op_ctx ctx(k);
    EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.c), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.c, RSA_PKCS1_PADDING), 1);
    std::size_t len = 0;
    // Size query again, with a null output. The ciphertext is as long as the modulus, for example
    // 98 bytes for 777 bits.
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.c, nullptr, &len, data.data(), data.size()), 1);
    bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.c, out.data(), &len, data.data(), data.size()), 1);
    out.resize(len);
    return out;
}

// Returns the plaintext, or an empty vector when OpenSSL refuses.
bytes openssl_decrypt(EVP_PKEY* k, const bytes& cipher) {
    op_ctx ctx(k);
    if (EVP_PKEY_decrypt_init(ctx.c) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.c, RSA_PKCS1_PADDING) != 1) return {};
    std::size_t len = 0;
    // For decryption the size query gives an upper bound, not the plaintext length, which is known
    // only after the padding has been removed. Without the resize below, the result would carry
    // extra bytes at its end and fail the comparison.
    if (EVP_PKEY_decrypt(ctx.c, nullptr, &len, cipher.data(), cipher.size()) != 1) return {};
    bytes out(len);
    if (EVP_PKEY_decrypt(ctx.c, out.data(), &len, cipher.data(), cipher.size()) != 1) return {};
    out.resize(len);
    return out;
}

// r = (block read big-endian)^x mod n, by OpenSSL: how raw blocks are
// turned into signatures (x = d) or ciphertexts (x = e).
void raw_power(mp_unit* r, const bytes& block, const mp_unit* x, const key_parts& key) {
    // No padding is added or checked here, so a test can put any block it likes under the key.
    // Both to_bn and from_bn work at the current precision, so key_of must have been called for
    // this key first.
    bn m, ex, n, out;
    bn_ctx ctx;
    BN_bin2bn(block.data(), static_cast<int>(block.size()), m.p);
    to_bn(ex.p, x);
    to_bn(n.p, key.n);
    ASSERT_EQ(BN_mod_exp(out.p, m.p, ex.p, n.p, ctx.c), 1);
    from_bn(r, out.p);
}

// Length of a block without its leading 00 byte: k - 1, where k is the modulus length in bytes.
// That gives 63 for 512 bits, 97 for 777 and 127 for 1024. A number of k - 1 bytes is below the
// modulus, whose top byte is not zero.
int block_length(const key_parts& key) { return (key.bits + 7) / 8 - 1; }

// ---- Interoperation with OpenSSL ----

TEST(RsaInterop, OurSignaturesVerifyWithOpenssl) {
    std::mt19937 gen(1);
    for (int bits : KEY_SIZES) {
        // at the modulus's own width and at the full width the pipelines use
        for (bool wide : {false, true}) {
            SCOPED_TRACE(std::to_string(bits) + (wide ? " bits, full precision" : " bits"));
            test_key& k = key_of(bits);
            // Must follow key_of, which would set the precision back to the key's own width.
            if (wide) select_precision(MPI_MAX_UNITS);
            const bytes digest = random_bytes(gen, 16);
            mpi sig;
            ASSERT_EQ(rsa_sign_block(sig, digest.data(), 16, k.parts.e, k.parts.d, k.parts.p, k.parts.q, k.parts.u,
                                     k.parts.n),
                      0);
            // to_k_bytes reads the signature at the current precision, then pads or trims leading
            // zeros to exactly k bytes. OpenSSL rejects a signature of another length, so a result
            // with a small leading part would otherwise fail.
            EXPECT_TRUE(openssl_verify_md5(k.openssl.k, to_k_bytes(sig, bits), digest));
            // and our check opens it too
            std::uint8_t out[RSA_MAX_BLOCK_BYTES];
            ASSERT_EQ(rsa_check_block(out, sizeof out, sig, k.parts.e, k.parts.n), 16);
            EXPECT_EQ(bytes(out, out + 16), digest);
        }
    }
}

TEST(RsaInterop, OpensslSignaturesCheckWithOurs) {
    std::mt19937 gen(2);
    for (int bits : KEY_SIZES) {
        SCOPED_TRACE(bits);
        test_key& k = key_of(bits);
        const bytes digest = random_bytes(gen, 16);
        const bytes sig = openssl_sign_md5(k.openssl.k, digest);
        mpi s;
        from_bytes(s, sig.data(), sig.size());
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        // A non-negative result is the number of data bytes recovered, here the 16 of the digest
        // with padding and header removed.
        ASSERT_EQ(rsa_check_block(out, sizeof out, s, k.parts.e, k.parts.n), 16);
        EXPECT_EQ(bytes(out, out + 16), digest);
    }
}

TEST(RsaInterop, OurEncryptionDecryptsWithOpenssl) {
    std::mt19937 gen(3);
    for (int bits : KEY_SIZES) {
        SCOPED_TRACE(bits);
        test_key& k = key_of(bits);
        const bytes data = random_bytes(gen, 24);  // a session key record
        mpi c;
        ASSERT_EQ(rsa_encrypt_block(c, data.data(), 24, k.parts.e, k.parts.n), 0);
        EXPECT_EQ(openssl_decrypt(k.openssl.k, to_k_bytes(c, bits)), data);
    }
}

TEST(RsaInterop, OpensslEncryptionDecryptsWithOurs) {
    std::mt19937 gen(4);
    for (int bits : KEY_SIZES) {
        SCOPED_TRACE(bits);
        test_key& k = key_of(bits);
        // The last length is the most that PKCS #1 v1.5 allows, k - 11, since OpenSSL insists on
        // eight random bytes. For 512 bits that is 63 - 10 = 53 = 64 - 11.
        for (std::size_t len :
             {std::size_t{1}, std::size_t{24}, static_cast<std::size_t>(block_length(k.parts) - 10)}) {
            const bytes data = random_bytes(gen, len);
            const bytes cipher = openssl_encrypt(k.openssl.k, data);
            mpi c;
            from_bytes(c, cipher.data(), cipher.size());
            std::uint8_t out[RSA_MAX_BLOCK_BYTES];
            ASSERT_EQ(rsa_decrypt_block(out, sizeof out, c, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n),
                      static_cast<int>(len));
            EXPECT_EQ(bytes(out, out + len), data);
        }
    }
}

// ---- Signing ----

TEST(RsaSign, RefusesInconsistentKeysWithTheirMessage) {
    test_key& k = key_of(1024);
    const key_parts& good = k.parts;
    // A key whose primes are too small, made consistent: 120-bit p.
    key_parts small;
    {
        bn p, q, n;
        bn_ctx ctx;
        // The product of a 120-bit and a 900-bit prime has at most 1020 bits, so it fits the 32
        // units that key_of(1024) selected. The order p < q holds as well, which leaves the size
        // of p as the intended reason for refusal.
        ASSERT_EQ(BN_generate_prime_ex(p.p, 120, 0, nullptr, nullptr, nullptr), 1);
        ASSERT_EQ(BN_generate_prime_ex(q.p, 900, 0, nullptr, nullptr, nullptr), 1);
        BN_mul(n.p, p.p, q.p, ctx.c);
        from_bn(small.p, p.p);
        from_bn(small.q, q.p);
        from_bn(small.n, n.p);
        // These three values belong to the good key and do not match the new primes. The message
        // expected below is the one for an inconsistent key, not the one for a failed self-check.
        std::memcpy(small.e, good.e, sizeof small.e);
        std::memcpy(small.d, good.d, sizeof small.d);
        std::memcpy(small.u, good.u, sizeof small.u);
    }
    key_parts altered = good;
    // Flips bit 1 rather than bit 0, so n stays odd and differs from p * q by just 2.
    altered.n[0] ^= 2;  // n no longer p * q

    const std::uint8_t digest[16] = {1, 2, 3};
    for (const key_parts* key : {&altered, &small}) {
        SCOPED_TRACE(key == &small ? "120-bit prime" : "n is not p * q");
        message_capture messages;
        mpi sig;
        // Fills the result with a non-zero pattern, so that finding no used units afterwards
        // proves the failing call cleared it.
        for (auto& w : sig) w = 0xA5A5A5A5u;
        EXPECT_EQ(rsa_sign_block(sig, digest, 16, key->e, key->d, key->p, key->q, key->u, key->n), RSA_FAILED);
        EXPECT_EQ(messages.take(), "\n\aMathematically inconsistent key. Private key files modified?\n");
        EXPECT_EQ(mpi_used_units(sig), 0) << "no signature may come out";
    }
}

TEST(RsaSign, SelfCheckCatchesDamagedSecretParts) {
    test_key& k = key_of(1024);
    key_parts bad_d = k.parts, bad_u = k.parts;
    // p, q and n are left alone in both copies, so the product still matches and the key gets past
    // the consistency check. The damage shows only in the computed signature, and the different
    // message below tells which check caught it. This one flips bit 3 * 32 + 8 = 104 of d.
    bad_d.d[3] ^= 0x100;
    bad_u.u[0] ^= 4;
    const std::uint8_t digest[16] = {9, 8, 7};
    for (const key_parts* key : {&bad_d, &bad_u}) {
        SCOPED_TRACE(key == &bad_d ? "damaged d" : "damaged u");
        message_capture messages;
        mpi sig;
        EXPECT_EQ(rsa_sign_block(sig, digest, 16, key->e, key->d, key->p, key->q, key->u, key->n), RSA_FAILED);
        EXPECT_EQ(messages.take(), "\n\aDecryption check failed. Private key files modified?\n");
        EXPECT_EQ(mpi_used_units(sig), 0);
    }
}

TEST(RsaSign, DataMayFillTheBlockExactlyButNoMore) {
    for (int bits : {512, 777}) {
        SCOPED_TRACE(bits);
        test_key& k = key_of(bits);
        // The 20 bytes are the 01, the 00 and the 18-byte MD5 header. That leaves 63 - 20 = 43
        // data bytes for 512 bits and 97 - 20 = 77 for 777.
        const int full = block_length(k.parts) - 20;  // no FF bytes left
        std::mt19937 gen(5);
        // One byte more than fits, so the same buffer serves the refusal at the end of the loop.
        const bytes data = random_bytes(gen, static_cast<std::size_t>(full + 1));
        mpi sig;
        ASSERT_EQ(
            rsa_sign_block(sig, data.data(), full, k.parts.e, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n),
            0);
        // the block is 01 00 header data
        mpi m;
        // Opens the signature with the bare public exponent, so the block can be seen before any
        // reader interprets it.
        ASSERT_EQ(mpi_modpow(m, sig, k.parts.e, k.parts.n), 0);
        const bytes block = to_k_bytes(m, bits);
        // to_k_bytes returns k bytes and the block has k - 1, so the first byte is the leading 00
        // and the type byte comes second.
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 1);
        EXPECT_EQ(block[2], 0);
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        ASSERT_EQ(rsa_check_block(out, sizeof out, sig, k.parts.e, k.parts.n), full);
        EXPECT_EQ(bytes(out, out + full), bytes(data.begin(), data.begin() + full));
        // a room too small for the data is a layout failure, not an overrun
        EXPECT_EQ(rsa_check_block(out, static_cast<std::size_t>(full - 1), sig, k.parts.e, k.parts.n), RSA_BAD_LAYOUT);

        // One more data byte would need a block of k bytes. It must be refused as too long, not
        // signed with something cut off.
        EXPECT_EQ(rsa_sign_block(sig, data.data(), full + 1, k.parts.e, k.parts.d, k.parts.p, k.parts.q, k.parts.u,
                                 k.parts.n),
                  RSA_DATA_TOO_LONG);
    }
}

// ---- Reading signature blocks ----

const bytes MD5_HEADER(DIGEST_INFO_MD5, DIGEST_INFO_MD5 + DIGEST_INFO_MD5_SIZE);
// The sixth byte is 00. In the older layout the data comes before the 00 separator, so a reader
// that stopped at the first 00 from the front would cut this digest to five bytes.
const bytes DIGEST = {0xD4, 0x1D, 0x8C, 0xD9, 0x8F, 0x00, 0xB2, 0x04, 0xE9, 0x80, 0x09, 0x98, 0xEC, 0xF8, 0x42, 0x7E};

// Joins byte runs in order. An inner brace such as {0x01, 0x00} becomes one vector holding those
// bytes.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The parentheses matter: they give n copies of b, while braces would make a vector of the two
// values n and b.
bytes run(std::size_t n, unsigned char b) { return bytes(n, b); }

// Takes the block by value, so the caller's copy is not changed. The index must lie inside the
// block.
bytes with_byte(bytes b, std::size_t at, unsigned char value) {
    b[at] = value;
    return b;
}

// A (k - 1)-byte type-1 block: 01, FF..., 00, header, data; `pad` is the
// padding length that fills the block.
bytes signature_block(int len, const bytes& header, const bytes& data) {
    // For a 1024-bit key with header and digest this is 127 - 2 - 18 - 16 = 91. The arithmetic is
    // unsigned, so header and data together must not exceed len - 2, or the count wraps to a huge
    // number.
    const std::size_t pad = static_cast<std::size_t>(len) - 2 - header.size() - data.size();
    return cat({{0x01}, run(pad, 0xFF), {0x00}, header, data});
}

TEST(RsaCheck, BlockLayouts) {
    test_key& k = key_of(1024);
    const int len = block_length(k.parts);
    // The older layout spends 19 bytes outside its padding: 01, sixteen digest bytes, 00 and the
    // closing 01. For 1024 bits that leaves 127 - 19 = 108.
    const std::size_t older_pad = static_cast<std::size_t>(len) - 19;
    // Has the same 18 bytes in length as the MD5 header, so its row is laid out like the standard
    // one and differs in the header's content alone.
    const bytes MD2_HEADER = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                              0x86, 0xF7, 0x0D, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
    struct row {
        const char* what;
        bytes block;  // k - 1 bytes, or k with a non-zero first byte
        // Either the number of data bytes recovered or one of the RSA_ error codes.
        int expected;
    };
    // The older layout carries its type byte last, and the standard rows that succeed end in 7E or
    // 5A, so they cannot pass for it. The older row without data is 01, 00, 124 FF bytes and 01,
    // and is a success of length 0. The cut header is refused for its layout, while a complete
    // header of another digest gets RSA_NOT_MD5.
    const row rows[] = {
        {"standard layout", signature_block(len, MD5_HEADER, DIGEST), 16},
        {"no padding at all", cat({{0x01, 0x00}, MD5_HEADER, run(static_cast<std::size_t>(len) - 20, 0x5A)}), len - 20},
        {"older reversed layout", cat({{0x01}, DIGEST, {0x00}, run(older_pad, 0xFF), {0x01}}), 16},
        {"older layout, no data", cat({{0x01, 0x00}, run(static_cast<std::size_t>(len) - 3, 0xFF), {0x01}}), 0},
        {"header of another digest", signature_block(len, MD2_HEADER, DIGEST), RSA_NOT_MD5},
        {"header cut short",
         cat({{0x01},
              run(static_cast<std::size_t>(len) - 10, 0xFF),
              {0x00},
              bytes(MD5_HEADER.begin(), MD5_HEADER.begin() + 8)}),
         RSA_BAD_LAYOUT},
        {"type byte 02", with_byte(signature_block(len, MD5_HEADER, DIGEST), 0, 0x02), RSA_BAD_LAYOUT},
        {"padding byte not FF",
         cat({{0x01, 0xFF, 0xFE}, run(static_cast<std::size_t>(len) - 38, 0xFF), {0x00}, MD5_HEADER, DIGEST}),
         RSA_BAD_LAYOUT},
        {"no 00 after the padding", cat({{0x01}, run(static_cast<std::size_t>(len) - 1, 0xFF)}), RSA_BAD_LAYOUT},
        {"block as long as the modulus", cat({{0x01}, signature_block(len, MD5_HEADER, DIGEST)}), RSA_BAD_LAYOUT},
        {"older layout, first byte not 01", cat({{0x02}, DIGEST, {0x00}, run(older_pad, 0xFF), {0x01}}), RSA_NOT_MD5},
        {"older layout, no 00 before the padding", cat({{0x01}, DIGEST, {0x07}, run(older_pad, 0xFF), {0x01}}),
         RSA_BAD_LAYOUT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mpi sig;
        // Raising to d is undone by the public exponent inside the check, so the reader is given
        // exactly the block in the row.
        raw_power(sig, r.block, k.parts.d, k.parts);
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        // The stack may still hold the digest from the row before; the fill makes the comparison
        // below prove that this call wrote it.
        std::memset(out, 0xEE, sizeof out);
        const int rc = rsa_check_block(out, sizeof out, sig, k.parts.e, k.parts.n);
        EXPECT_EQ(rc, r.expected);
        if (rc == 16) {
            EXPECT_EQ(bytes(out, out + 16), DIGEST);
        }
    }
}

TEST(RsaCheck, SignatureNotBelowTheModulusFails) {
    test_key& k = key_of(512);
    mpi sig;
    // The modulus itself is the smallest value that must be refused.
    std::memcpy(sig, k.parts.n, sizeof sig);
    std::uint8_t out[RSA_MAX_BLOCK_BYTES];
    EXPECT_EQ(rsa_check_block(out, sizeof out, sig, k.parts.e, k.parts.n), RSA_FAILED);
    (void)mpi_increment(sig);
    // Now n + 1, which would reduce to 1 if it were let through.
    EXPECT_EQ(rsa_check_block(out, sizeof out, sig, k.parts.e, k.parts.n), RSA_FAILED);
}

// ---- Encryption blocks ----

TEST(RsaEncrypt, PaddingIsNonZeroRandomAndAtLeastOneByte) {
    test_key& k = key_of(512);
    const int len = block_length(k.parts);
    std::mt19937 gen(6);
    // With len = 63 the random runs are 63 - 2 - 60 = 1 byte, then 45 and 37.
    for (int data_len : {len - 3, 16, 24}) {  // exactly one random byte first
        SCOPED_TRACE(data_len);
        const bytes data = random_bytes(gen, static_cast<std::size_t>(data_len));
        mpi c1, c2, m;
        ASSERT_EQ(rsa_encrypt_block(c1, data.data(), data_len, k.parts.e, k.parts.n), 0);
        // A plain power with d gives the raw block, so the padding can be inspected without
        // relying on our own reader.
        ASSERT_EQ(mpi_modpow(m, c1, k.parts.d, k.parts.n), 0);
        const bytes block = to_k_bytes(m, k.parts.bits);  // 00 02 random 00 data
        const std::size_t random = static_cast<std::size_t>(len - 2 - data_len);
        EXPECT_EQ(block[0], 0);
        EXPECT_EQ(block[1], 2);
        // A zero among the random bytes would be taken for the separator, and the data would seem
        // to start too early.
        for (std::size_t i = 0; i < random; ++i) EXPECT_NE(block[2 + i], 0) << "random byte " << i;
        EXPECT_EQ(block[2 + random], 0);
        EXPECT_EQ(bytes(block.begin() + static_cast<long>(3 + random), block.end()), data);
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        ASSERT_EQ(rsa_decrypt_block(out, sizeof out, c1, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n),
                  data_len);
        EXPECT_EQ(bytes(out, out + data_len), data);
        // A single random byte has just 255 possible values, so two encryptions could agree by
        // chance; the comparison is left to the longer runs.
        if (random >= 8) {
            ASSERT_EQ(rsa_encrypt_block(c2, data.data(), data_len, k.parts.e, k.parts.n), 0);
            EXPECT_NE(mpi_cmp(c1, c2), 0) << "the padding must differ between two encryptions";
        }
    }
    // Here 02, 00 and 61 data bytes would fill all 63 bytes. Signing accepts a block without
    // padding, but encryption must keep at least one random byte.
    const bytes data(static_cast<std::size_t>(len - 2), 0x33);  // no room for a random byte
    mpi c;
    EXPECT_EQ(rsa_encrypt_block(c, data.data(), len - 2, k.parts.e, k.parts.n), RSA_DATA_TOO_LONG);
}

TEST(RsaDecrypt, BlockLayouts) {
    test_key& k = key_of(1024);
    const std::size_t len = static_cast<std::size_t>(block_length(k.parts));
    // Contains no 00, so the separator is the only zero in the rows that use it without extra
    // bytes.
    const bytes key24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    struct row {
        const char* what;
        bytes block;
        int expected;
    };
    // The reader is more lenient than the writer: an empty random run is accepted, with 125 data
    // bytes. In the older layout the last 00 separates, so the row starting 00 05 must give back
    // 26 bytes, its leading zero included. Unlike a signature block, an encryption block without
    // data is refused in both layouts.
    const row rows[] = {
        {"standard layout", cat({{0x02}, run(len - 26, 0x9C), {0x00}, key24}), 24},
        {"empty random run", cat({{0x02, 0x00}, run(len - 2, 0x41)}), static_cast<int>(len - 2)},
        {"older reversed layout", cat({key24, {0x00}, run(len - 26, 0x9C), {0x02}}), 24},
        {"zeros inside the older data", cat({{0x00, 0x05}, key24, {0x00}, run(len - 28, 0x9C), {0x02}}), 26},
        {"02 and no 00 before the end", cat({{0x02}, run(len - 1, 0x9C)}), RSA_BAD_LAYOUT},
        {"00 as the last byte: no data", cat({{0x02}, run(len - 2, 0x9C), {0x00}}), RSA_BAD_LAYOUT},
        {"type byte 01", cat({{0x01}, run(len - 26, 0x9C), {0x00}, key24}), RSA_BAD_LAYOUT},
        {"older layout without a 00", cat({{0x05}, run(len - 2, 0x9C), {0x02}}), RSA_BAD_LAYOUT},
        {"older layout, 00 first: no data", cat({{0x00}, run(len - 2, 0x9C), {0x02}}), RSA_BAD_LAYOUT},
        {"block as long as the modulus", cat({{0x01, 0x02}, run(len - 25, 0x9C), {0x00}, key24}), RSA_BAD_LAYOUT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        mpi c;
        // Raised to e, so decryption with the private parts brings back the row's block.
        raw_power(c, r.block, k.parts.e, k.parts);
        std::uint8_t out[RSA_MAX_BLOCK_BYTES];
        const int rc = rsa_decrypt_block(out, sizeof out, c, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n);
        EXPECT_EQ(rc, r.expected);
        if (rc == 24) {
            EXPECT_EQ(bytes(out, out + 24), key24);
        }
        // The leading 00 vanishes when the block is held as a number, so this shows that the
        // reader restores it from the block length.
        if (rc == 26) {
            EXPECT_EQ(bytes(out, out + 26), cat({{0x00, 0x05}, key24}));
        }
    }
}

TEST(RsaDecrypt, CiphertextNotBelowTheModulusFails) {
    test_key& k = key_of(512);
    mpi c;
    std::memcpy(c, k.parts.n, sizeof c);
    std::uint8_t out[RSA_MAX_BLOCK_BYTES];
    EXPECT_EQ(rsa_decrypt_block(out, sizeof out, c, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n), RSA_FAILED);
    // and data longer than the caller's room is refused, not overrun
    const bytes data(40, 0x61);
    ASSERT_EQ(rsa_encrypt_block(c, data.data(), 40, k.parts.e, k.parts.n), 0);
    // Forty bytes fit the block easily, as up to 60 do at this size, so the refusal comes from the
    // stated room of 39 alone. It is reported as a layout error, not as RSA_FAILED.
    EXPECT_EQ(rsa_decrypt_block(out, 39, c, k.parts.d, k.parts.p, k.parts.q, k.parts.u, k.parts.n), RSA_BAD_LAYOUT);
}

}  // namespace
}  // namespace vek
