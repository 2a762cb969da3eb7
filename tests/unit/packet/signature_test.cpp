// Signature packets: the packet built and checked by OpenSSL, its
// refusals, the reader's checks on damaged packets, and every result of
// verify_certification on certifications made here.
#include "packet/signature.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "crypto/md5.h"
#include "crypto/rsa.h"
#include "harness/capture.h"
#include "packet/keyring.h"
#include "support/globals.h"
#include "support/timefmt.h"
#include "unit/packet/key_fixture.h"
#include "unit/packet/sig_fixture.h"

namespace {

using sigtest::bytes;
using sigtest::test_key;
using vektest::message_capture;

// Precision and settings are process-wide, and the tests change both: sign_bytes and make_key
// narrow the precision to one key's size. TearDown puts the settings back and widens the precision
// to MPI_MAX_UNITS, so a later test does not inherit a width too small for its numbers. A derived
// fixture must call this SetUp first and set its own options afterwards.
struct SignatureTest : ::testing::Test {
    keytest::scratch_dir dir;
    void SetUp() override { vek::reset_settings(); }
    void TearDown() override {
        vek::reset_settings();
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
    std::string path(const std::string& name) const { return dir.path(name); }
};

// The values are matched by position, so their order must stay n, e, d, p, q, u. Where make_key
// reads a key back itself, it puts the smaller prime in p and sets u to the inverse of p modulo q;
// swapping p and q here would break that relation.
vek::signing_key parts_of(const test_key& k) {
    return {k.parts.n, k.parts.e, k.parts.d, k.parts.p, k.parts.q, k.parts.u};
}

// Builds a packet over `data`; returns it (empty on failure) and the result.
bytes sign_bytes(const test_key& k, const bytes& data, std::uint8_t sig_class, int* result = nullptr,
                 std::uint8_t* digest = nullptr) {
    // The precision must fit this key before its numbers are used. Rounding up to 32-bit units
    // gives (1024 + 31) / 32 = 32 units for a 1024-bit key and 24 for a 768-bit one.
    vek::select_precision((k.parts.bits + 31) / 32);
    vek::md5_context ctx;
    vek::md5_start(ctx);
    // The context is handed over unfinished, because the builder still has to hash the class and
    // timestamp behind the data before it closes the digest.
    vek::md5_feed(ctx, data.data(), data.size());
    bytes packet(vek::SIGNATURE_PACKET_MAX);
    const int rc = vek::build_signature_packet(packet.data(), packet.size(), ctx, sig_class, parts_of(k), digest);
    if (result != nullptr) *result = rc;
    // A positive result is the packet's length, so the buffer shrinks to exactly that. Zero or a
    // negative code leaves an empty vector, which callers test with empty().
    packet.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
    return packet;
}

TEST_F(SignatureTest, BuiltPacketsVerifyWithOpenSslOverDataClassAndTime) {
    test_key k;
    sigtest::make_key(k, 1024);
    const bytes data = sigtest::text_bytes("the signed bytes\r\nand more\r\n");
    for (const std::uint8_t version : {3, 2}) {
        for (const std::uint8_t sig_class : {vek::SIG_BINARY, vek::SIG_TEXT, vek::SIG_KEY_CERT_POSITIVE}) {
            SCOPED_TRACE(int(sig_class));
            // The builder takes the version byte from the settings rather than from an argument,
            // so it has to be set before sign_bytes runs.
            vek::settings.packet_version = version;
            message_capture log;
            std::uint8_t digest[16];
            // Taken before signing to bound the packet's timestamp from below. The upper bound of
            // two seconds leaves room for the clock to tick while the RSA operation runs.
            const std::uint32_t before = vek::current_timestamp();
            int rc = 0;
            const bytes packet = sign_bytes(k, data, sig_class, &rc, digest);
            ASSERT_GT(rc, 0);
            // Success shows four dots, while the refusals in the next test stop after three, so
            // the last dot tells a finished signature from a failed one.
            EXPECT_EQ(log.take(), "Just a moment....");
            const sigtest::parsed_signature s = sigtest::parse_signature(packet);
            ASSERT_TRUE(s.ok);
            EXPECT_EQ(s.length, packet.size());
            EXPECT_EQ(packet[3], version);
            EXPECT_EQ(s.sig_class, sig_class);
            // hashed holds five bytes, the class at index 0 and the big-endian time at 1 to 4,
            // hence the + 1.
            const std::uint32_t when = vek::get_be32(s.hashed.data() + 1);
            EXPECT_GE(when, before);
            EXPECT_LE(when, before + 2);
            EXPECT_EQ(s.signer, bytes(k.id, k.id + 8));
            // The digest covers the data, then class and timestamp.
            const bytes covered = sigtest::concat(data, s.hashed);
            std::uint8_t expected[16];
            vek::md5_buffer(covered.data(), covered.size(), expected);
            EXPECT_EQ(0, std::memcmp(digest, expected, 16));
            EXPECT_EQ(s.digest_check, bytes(expected, expected + 2));
            // The integer is stored without leading zero bytes, but OpenSSL wants a signature as
            // long as the modulus, so k_bytes pads it on the left to 128 bytes for this key.
            EXPECT_TRUE(sigtest::openssl_verifies(k, covered, sigtest::k_bytes(s.integer, k.parts.bits)));
            // The same signature must fail over the data alone. This proves that the class and
            // timestamp are really covered and not merely carried in the packet.
            EXPECT_FALSE(sigtest::openssl_verifies(k, data, sigtest::k_bytes(s.integer, k.parts.bits)));
        }
    }
    vek::settings.quiet = true;
    message_capture log;
    EXPECT_FALSE(sign_bytes(k, data, 0).empty());
    EXPECT_EQ(log.take(), "");
}

TEST_F(SignatureTest, RefusalsPrintTheirMessages) {
    const std::string too_short = "\n\aError: RSA key length must be at least 256 bits.\n";
    // Two 128-bit primes: a consistent key whose 32-byte modulus cannot
    // hold a digest block.
    vek::rsatest::bn p, q, n;
    vek::rsatest::bn_ctx ctx;
    ASSERT_EQ(BN_generate_prime_ex(p.p, 128, 0, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(BN_generate_prime_ex(q.p, 128, 0, nullptr, nullptr, nullptr), 1);
    if (BN_cmp(p.p, q.p) > 0) BN_swap(p.p, q.p);
    BN_mul(n.p, p.p, q.p, ctx.c);
    test_key small;
    // Nine units are one more than the eight that a 256-bit modulus needs, the same margin the
    // loop below uses for each case.
    vek::select_precision(9);
    vek::rsatest::from_bn(small.parts.p, p.p);
    vek::rsatest::from_bn(small.parts.q, q.p);
    vek::rsatest::from_bn(small.parts.n, n.p);
    // Only p * q = n holds for this key; 3, 7 and 1 are not a matching set of RSA values. That is
    // enough here, since the expected result is the length refusal and not the inconsistent-key
    // error.
    vek::mpi_set_small(small.parts.e, 3);
    vek::mpi_set_small(small.parts.d, 7);
    vek::mpi_set_small(small.parts.u, 1);
    small.parts.bits = BN_num_bits(n.p);
    // 249 bits is the least that still fills 32 bytes: (249 + 7) / 8 = 32, while 248 bits give 31.
    // A PKCS #1 v1.5 block for MD5 takes at least 45 bytes, so 32 cannot hold it.
    ASSERT_GE(small.parts.bits, 249);

    test_key tiny;  // a modulus of 31 bytes
    vek::select_precision(8);
    vek::rsatest::bn t;
    // Dropping 12 bits from a 256-bit product leaves 244 bits, or 31 bytes. Only the modulus is
    // filled in, because this key has to be refused on its size before its other parts matter; the
    // expected output accordingly has no "Just a moment...".
    BN_rshift(t.p, n.p, 12);
    vek::rsatest::from_bn(tiny.parts.n, t.p);
    tiny.parts.bits = BN_num_bits(t.p);

    test_key good;
    sigtest::make_key(good, 512);
    test_key broken;
    sigtest::make_key(broken, 512);
    // The modulus and its length stay intact, so the size checks pass and the fault shows up only
    // during the private-key operation, after the progress text has been printed.
    broken.parts.p[0] ^= 2;  // p * q no longer n

    // The keys are held by reference, so they must be declared before the table and outlive it.
    // The precision is set again for each case because their sizes differ.
    struct Case {
        const char* label;
        const test_key& key;
        std::int64_t tzfix;
        int result;
        std::string message;
    };
    const Case cases[] = {
        {"31-byte modulus", tiny, 0, -1, too_short},
        {"256-bit modulus", small, 0, vek::RSA_DATA_TOO_LONG, "Just a moment..." + too_short},
        {"clock before 1991", good, -static_cast<std::int64_t>(std::time(nullptr)) + 662716799, -1,
         "\n\aError: System clock/calendar is set wrong.\n"},
        {"inconsistent key", broken, 0, -1,
         "Just a moment...\n\aMathematically inconsistent key. Private key files modified?\n\a\nUnexpected error -1 "
         "signing\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Set for each case, so that the clock case does not carry its shift into the next one.
        // There the offset cancels the current time and leaves an adjusted clock of about
        // 662716799 seconds.
        vek::settings.TZFIX = c.tzfix;
        message_capture log;
        int rc = 0;
        vek::select_precision((c.key.parts.bits + 31) / 32 + 1);
        vek::md5_context md;
        vek::md5_start(md);
        bytes packet(vek::SIGNATURE_PACKET_MAX, 0xEE);
        // Nothing was fed to the digest, since these cases depend on the key and the clock and not
        // on the data. Passing nullptr also exercises the call without a digest output.
        rc = vek::build_signature_packet(packet.data(), packet.size(), md, 0, parts_of(c.key), nullptr);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(log.take(), c.message);
    }
}

// A packet written to a file and read back in key or message mode.
int read_back(const std::string& file, const bytes& packet, bool message, vek::signature_fields& out,
              int* integer = nullptr) {
    sigtest::spill(file, packet);
    std::FILE* f = std::fopen(file.c_str(), "rb");
    const int rc = vek::read_signature_packet(f, out, message);
    std::fclose(f);
    if (integer != nullptr) {
        // The integer is read only from a packet the reader accepted; otherwise the reader's own
        // code is passed on. That is why refused packets show the same code in both result columns
        // of the table below.
        vek::mpi value;
        *integer = rc == 0 ? vek::read_signature_integer(out, value) : rc;
    }
    return rc;
}

// Builds a header whose length matches the body, so a case fails for its intended reason and not
// for a wrong length. The low two bits of ctb give the length field's size: 0 means one byte, 1
// means two. For 1055 bytes the field is 0x04 0x1F. Types 2 and 3 are not handled here, so the
// table writes those headers by hand.
bytes with_body(const bytes& packet, bytes body, std::uint8_t ctb = 0x89) {
    bytes out{ctb};
    if ((ctb & 3) == 0) {
        out.push_back(static_cast<std::uint8_t>(body.size()));
    } else {
        out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(body.size()));
    }
    (void)packet;
    return sigtest::concat(out, body);
}

TEST_F(SignatureTest, ReaderRefusesDamagedPackets) {
    test_key k;
    sigtest::make_key(k, 512);
    vek::settings.quiet = true;
    const bytes good = sign_bytes(k, sigtest::text_bytes("data"), 0x10);
    ASSERT_FALSE(good.empty());
    // Without the three header bytes, offsets count from the version: 0 version, 1 hashed length,
    // 2 class, 3 to 6 time, 7 to 14 signer, 15 and 16 algorithms, 17 and 18 digest check, 19 and
    // 20 bit count. They are three lower than the packet offsets used by flipped in the
    // certification tests.
    const bytes body(good.begin() + 3, good.end());
    auto changed = [&](std::size_t at, std::uint8_t value) {
        bytes b = body;
        b[at] = value;
        return with_body(good, b);
    };
    bytes seven = body;  // hashed length 7: two validity bytes after the time
    seven[1] = 7;
    // Index 7 is the first byte after the timestamp, so the two new bytes extend the hashed part
    // and push the signer ID and what follows back by two.
    seven.insert(seven.begin() + 7, {0x00, 0x05});
    bytes long_body = body;
    // 1055 and 1056 bytes lie on either side of the reader's limit. The smaller body is read, but
    // its integer is then malformed, because the bit count does not account for the added zeros.
    long_body.resize(1056, 0);
    bytes just_fits = body;
    just_fits.resize(1055, 0);
    bytes trailing = body;
    trailing.push_back(0);

    struct Case {
        const char* label;
        bytes packet;
        bool message;
        int read;     // read_signature_packet
        int integer;  // read_signature_integer afterwards
        bool unsupported_message;
    };
    // Malformed packets are refused silently, while unsupported formats and algorithms print a
    // message even though quiet is set. The accepted but badly framed packets show that the reader
    // leaves the form of the length field and the integer's fit to read_signature_integer.
    const Case cases[] = {
        {"as built", good, false, 0, 0, false},
        {"1-byte length field", with_body(good, body, 0x88), false, 0, vek::SIG_MALFORMED, false},
        {"4-byte length field", sigtest::concat({0x8A, 0, 0, 0, static_cast<std::uint8_t>(body.size())}, body), false,
         0, vek::SIG_MALFORMED, false},
        {"no length", sigtest::concat({0x8B}, body), false, vek::SIG_MALFORMED, vek::SIG_MALFORMED, false},
        {"not a signature", with_body(good, body, 0x8D), false, vek::SIG_MALFORMED, vek::SIG_MALFORMED, false},
        {"body of 1056 bytes", with_body(good, long_body), false, vek::SIG_MALFORMED, vek::SIG_MALFORMED, false},
        {"body of 1055 bytes, integer short", with_body(good, just_fits), false, 0, vek::SIG_MALFORMED, false},
        {"trailing byte", with_body(good, trailing), false, 0, vek::SIG_MALFORMED, false},
        {"cut short", bytes(good.begin(), good.end() - 1), false, vek::SIG_MALFORMED, vek::SIG_MALFORMED, false},
        {"version 4", changed(0, 4), false, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"version 2", changed(0, 2), false, 0, 0, false},
        {"hashed length 7, key", with_body(good, seven), false, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"hashed length 6, message", changed(1, 6), true, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"key class in a message", good, true, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"message class in a key", changed(2, 0x01), false, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"class 0x14", changed(2, 0x14), false, vek::SIG_UNSUPPORTED, vek::SIG_UNSUPPORTED, true},
        {"public-key algorithm 2", changed(15, 2), false, vek::SIG_BAD_PK_ALGORITHM, vek::SIG_BAD_PK_ALGORITHM, true},
        {"digest algorithm 2", changed(16, 2), false, vek::SIG_BAD_DIGEST_ALGORITHM, vek::SIG_BAD_DIGEST_ALGORITHM,
         true},
    };
    const std::string unsupported = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        message_capture log;
        vek::signature_fields f;
        int integer = 0;
        EXPECT_EQ(read_back(path("sig"), c.packet, c.message, f, &integer), c.read);
        EXPECT_EQ(integer, c.integer);
        EXPECT_EQ(log.take(), c.unsupported_message ? unsupported : "");
    }

    // A message signature with hashed length 7 keeps all seven bytes.
    bytes message_seven = seven;
    // Class 0 makes this a message signature. The same seven hashed bytes are refused in key mode,
    // as the table shows, so the class and the mode have to change together.
    message_seven[2] = 0x00;
    vek::signature_fields f;
    int integer = 1;
    ASSERT_EQ(read_back(path("sig"), with_body(good, message_seven), true, f, &integer), 0);
    EXPECT_EQ(integer, 0);
    EXPECT_EQ(f.hashed_length, 7);
    EXPECT_EQ(bytes(f.hashed, f.hashed + 7), bytes(message_seven.begin() + 2, message_seven.begin() + 9));
    EXPECT_EQ(f.packet_length, message_seven.size() + 3);
}

// Keys, keyrings and a certification of the target's user ID by the signer.
struct CertificationTest : SignatureTest {
    // Two different key sizes, 768 bits for the signer and 512 for the target, so sign_bytes has
    // to set the precision for the signer whatever make_key left behind.
    test_key signer, target;
    std::string target_id = "Target <t@example.org>";
    std::string signer_id = "Signer <s@example.org>";
    long cert_length = 0;

    void SetUp() override {
        SignatureTest::SetUp();
        vek::settings.quiet = true;
        sigtest::make_key(signer, 768);
        sigtest::make_key(target, 512);
        sigtest::write_key(path("signer.vek"), signer, signer_id, false);
        sigtest::write_key(path("target.vek"), target, target_id, false);
        const bytes t = sigtest::slurp(path("target.vek"));
        // The length covers the whole certificate packet, its three header bytes plus the body,
        // and stops before the trust packet. Length bytes 0x00 0x50, for example, would give 83.
        cert_length = 3 + (t[1] << 8 | t[2]);
    }

    // A signature by the signer over the certificate (and user ID).
    bytes certify(std::uint8_t sig_class, const std::string& uid) {
        const bytes t = sigtest::slurp(path("target.vek"));
        bytes covered(t.begin(), t.begin() + cert_length);
        // The user ID is hashed as bare text without its packet header. An empty uid leaves the
        // certificate alone, which is what a compromise certificate covers.
        if (!uid.empty()) covered = sigtest::concat(covered, sigtest::text_bytes(uid));
        return sign_bytes(signer, covered, sig_class);
    }

    int verify(const bytes& sig, const char* uid, const std::string& ring, char* who = nullptr,
               std::uint32_t* when = nullptr, std::uint8_t* cls = nullptr) {
        // The signature stands after some other bytes, at a position.
        sigtest::spill(path("sigs"), sigtest::concat(bytes(7, 0xA5), sig));
        message_capture log;
        return vek::verify_certification(path("target.vek").c_str(), 0, cert_length, uid, path("sigs").c_str(), 7,
                                         path(ring).c_str(), who, when, cls);
    }
};

TEST_F(CertificationTest, EveryResultOfTheTable) {
    const bytes good = certify(vek::SIG_KEY_CERT_CASUAL, target_id);
    ASSERT_FALSE(good.empty());
    const bytes compromise = certify(vek::SIG_KEY_COMPROMISE, "");
    // Offsets count from the start of the packet and the mask is XORed in. At 18, for example, 1 ^
    // 3 gives algorithm 2; at 5, 0x12 ^ 0x12 gives message class 0 and 0x12 ^ 1 gives 0x13.
    auto flipped = [&](std::size_t at, std::uint8_t mask) {
        bytes b = good;
        b[at] ^= mask;
        return b;
    };
    bytes header_88{0x88, static_cast<std::uint8_t>(good.size() - 3)};
    header_88.insert(header_88.end(), good.begin() + 3, good.end());
    bytes trailing = good;
    trailing.push_back(0);
    // The header length grows with the added byte, so the packet itself reads whole and the
    // surplus is found only when the integer is checked against the body.
    trailing[2] += 1;
    bytes too_big = good;  // an integer not below the signer's modulus
    {
        const std::size_t k = (static_cast<std::size_t>(signer.parts.bits) + 7) / 8;
        // Keeps the first 22 bytes, up to and including the digest check, and writes a new integer
        // behind them. With a 768-bit signer the count is 0x0300, followed by 96 bytes of 0xFF, a
        // value no 768-bit modulus exceeds. The length is then set to 117, so the framing is right
        // and only the RSA step can refuse it.
        too_big.resize(22);
        too_big.push_back(static_cast<std::uint8_t>(k * 8 >> 8));
        too_big.push_back(static_cast<std::uint8_t>(k * 8));
        too_big.insert(too_big.end(), k, 0xFF);
        too_big[1] = static_cast<std::uint8_t>((too_big.size() - 3) >> 8);
        too_big[2] = static_cast<std::uint8_t>(too_big.size() - 3);
    }
    // Signer keyrings that make the signer invalid in some way.
    sigtest::write_key(path("future.vek"), signer, signer_id, false, vek::current_timestamp() + 100000);
    sigtest::write_key(path("encr.vek"), signer, signer_id + " (ENCR)", false);
    {
        const bytes ring = sigtest::slurp(path("signer.vek"));
        const std::size_t cert = 3 + (ring[1] << 8 | ring[2]);
        // The three bytes after the certificate are its trust packet. The class 0x20 signature
        // goes between that and the user ID, where it belongs to the key and not to the user ID.
        bytes revoked(ring.begin(), ring.begin() + static_cast<long>(cert + 3));
        revoked = sigtest::concat(revoked, keytest::signature_packet(0x20, bytes(signer.id, signer.id + 8)));
        revoked.insert(revoked.end(), ring.begin() + static_cast<long>(cert + 3), ring.end());
        sigtest::spill(path("revoked.vek"), revoked);
    }
    // Only the case of the first letter changes, so the length is the same and the difference can
    // be noticed only through the digest.
    std::string one_off = target_id;
    one_off[0] = 't';

    struct Case {
        const char* label;
        bytes sig;
        const char* uid;
        std::string ring;
        int result;
    };
    // SIG_BAD_BLOCK means that the packet's digest check disagrees with the RSA block; SIG_BAD
    // means that the block is sound but the digest of the data differs. Changing the user ID,
    // timestamp or class therefore gives SIG_BAD, while changing byte 21 gives SIG_BAD_BLOCK.
    const Case cases[] = {
        {"good", good, target_id.c_str(), "signer.vek", 0},
        {"user ID one character off", good, one_off.c_str(), "signer.vek", vek::SIG_BAD},
        {"compromise certificate, no user ID", compromise, nullptr, "signer.vek", 0},
        {"compromise certificate ignores a user ID", compromise, target_id.c_str(), "signer.vek", 0},
        {"signer not on the keyring", good, target_id.c_str(), "target.vek", vek::SIG_SIGNER_UNKNOWN},
        {"public-key algorithm", flipped(18, 3), target_id.c_str(), "signer.vek", vek::SIG_BAD_PK_ALGORITHM},
        {"digest algorithm", flipped(19, 3), target_id.c_str(), "signer.vek", vek::SIG_BAD_DIGEST_ALGORITHM},
        {"version", flipped(3, 7), target_id.c_str(), "signer.vek", vek::SIG_UNSUPPORTED},
        {"hashed length", flipped(4, 2), target_id.c_str(), "signer.vek", vek::SIG_UNSUPPORTED},
        {"message class", flipped(5, 0x12), target_id.c_str(), "signer.vek", vek::SIG_UNSUPPORTED},
        {"digest check", flipped(21, 1), target_id.c_str(), "signer.vek", vek::SIG_BAD_BLOCK},
        {"1-byte length field", header_88, target_id.c_str(), "signer.vek", vek::SIG_MALFORMED},
        {"trailing byte", trailing, target_id.c_str(), "signer.vek", vek::SIG_MALFORMED},
        {"timestamp", flipped(9, 1), target_id.c_str(), "signer.vek", vek::SIG_BAD},
        {"class 0x12 read as 0x13", flipped(5, 1), target_id.c_str(), "signer.vek", vek::SIG_BAD},
        {"made before the signer's key", good, target_id.c_str(), "future.vek", vek::SIG_OUTSIDE_VALIDITY},
        {"signer for encryption only", good, target_id.c_str(), "encr.vek", vek::SIG_ENCRYPT_ONLY_KEY},
        {"signer revoked", good, target_id.c_str(), "revoked.vek", vek::KEY_REVOKED},
        {"integer not below n", too_big, target_id.c_str(), "signer.vek", vek::RSA_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(verify(c.sig, c.uid, c.ring), c.result);
    }

    char who[vek::USER_ID_BUFFER] = "";
    std::uint32_t when = 0;
    std::uint8_t cls = 0;
    ASSERT_EQ(verify(good, target_id.c_str(), "signer.vek", who, &when, &cls), 0);
    EXPECT_EQ(std::string(who), signer_id);
    // Offset 6 skips three header bytes, the version, the hashed length and the class, and lands
    // on the timestamp.
    EXPECT_EQ(when, vek::get_be32(good.data() + 6));
    EXPECT_EQ(cls, vek::SIG_KEY_CERT_CASUAL);
}

// The RSA block is checked before the key and user ID are read: a damaged
// digest check is found even when the certificate cannot be read at all.
TEST_F(CertificationTest, DigestCheckComesBeforeTheDataIsRead) {
    bytes sig = certify(vek::SIG_KEY_CERT, target_id);
    // Byte 20 is the first of the two digest check bytes. XOR with the same mask restores it
    // further down, so the two calls differ in this one bit.
    sig[20] ^= 0x80;
    sigtest::spill(path("sigs"), sig);
    message_capture log;
    EXPECT_EQ(vek::verify_certification(path("missing.vek").c_str(), 0, cert_length, target_id.c_str(),
                                        path("sigs").c_str(), 0, path("signer.vek").c_str(), nullptr, nullptr, nullptr),
              vek::SIG_BAD_BLOCK);
    sig[20] ^= 0x80;
    sigtest::spill(path("sigs"), sig);
    // With the digest check intact the call gets as far as the certificate, and the absent file
    // now yields SIG_MALFORMED. Together the two results fix the order of the checks.
    EXPECT_EQ(vek::verify_certification(path("missing.vek").c_str(), 0, cert_length, target_id.c_str(),
                                        path("sigs").c_str(), 0, path("signer.vek").c_str(), nullptr, nullptr, nullptr),
              vek::SIG_MALFORMED);
}

}  // namespace
