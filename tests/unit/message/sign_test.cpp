// Signing files (the forms written, OpenSSL's verdict over the digested
// bytes, the key selection) and the trust warnings about a key.
#include "message/sign.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/rsa.h"
#include "message/sigcheck.h"
#include "message/trustwarn.h"
#include "message_env.h"
#include "packet/framing.h"
#include "support/globals.h"
#include "harness/harness.h"
#include "unit/packet/key_fixture.h"
#include "unit/packet/sig_fixture.h"

namespace {

using sigtest::bytes;
using sigtest::test_key;

// Base for the signing tests and for the two fixtures below. SetUp puts one 768-bit key on a
// secret and a public ring named by the global settings; sign() then writes its data to "in" and
// has the result put in "out".
struct SignFile : vektest::message_env {
    test_key key;
    const std::string user = "Sally Signer <sally@example.org>";

    void SetUp() override {
        message_env::SetUp();
        sigtest::make_key(key, 768);
        rings(key, user);
    }
    // With append false the rings hold this key alone, which is how a test drops the fixture's
    // key; with append true it joins those already there. The settings are pointed at the rings
    // each time.
    void rings(const test_key& k, const std::string& uid, bool append = false) {
        sigtest::write_key(path("secring.vek"), k, uid, true, 1700000000, append);
        sigtest::write_key(path("pubring.vek"), k, uid, false, 1700000000, append);
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", path("secring.vek").c_str());
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", path("pubring.vek").c_str());
    }
    // Returns signfile's result, 0 on success. An empty uid names no key, and the tests that pass
    // it expect the ring's single key to sign.
    int sign(const bytes& data, bool packets, bool only, char mode, const char* name, const char* uid = "") {
        sigtest::spill(path("in"), data);
        return vek::signfile(packets, only, uid, path("in").c_str(), path("out").c_str(), mode, name);
    }
};

// The output of each case is taken apart: a signature packet, then exactly the bytes listed in
// after. The data mixes CR LF pairs, a zero byte and bytes above 0x7F, so converted line ends or a
// stop at zero would show.
TEST_F(SignFile, FormsWrittenAndVerifiedByOpenSsl) {
    const bytes data = sigtest::concat(sigtest::text_bytes("line one\r\nline two\r\n"), bytes{0, 0xFF, 0x80});
    struct Case {
        const char* label;
        bool packets;
        bool only;
        char mode;
        bytes after;  // what follows the signature packet
    };
    const bytes name = sigtest::text_bytes("dir/Name.TXT");
    // The length byte counts 6 fixed bytes (mode, name length, four zeros) plus name and data: 12
    // + 6 + 23 = 41. It holds at most 255, so much longer data would need a wider header.
    bytes literal{0xAC, static_cast<std::uint8_t>(name.size() + 6 + data.size()), 'b',
                  static_cast<std::uint8_t>(name.size())};
    literal = sigtest::concat(sigtest::concat(literal, name), bytes{0, 0, 0, 0});
    bytes text_literal = literal;
    text_literal[2] = 't';
    const Case cases[] = {
        {"signed message", false, false, 'b', sigtest::concat(literal, data)},
        {"signed text", false, false, 't', sigtest::concat(text_literal, data)},
        {"signature only", false, true, 'b', {}},
        {"input already packets", true, false, 'b', data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The name goes in with a backslash and must come out with a slash, as in the expected
        // literal header.
        ASSERT_EQ(sign(data, c.packets, c.only, c.mode, "dir\\Name.TXT"), 0) << messages();
        const bytes out = sigtest::slurp(path("out"));
        const sigtest::parsed_signature s = sigtest::parse_signature(out);
        ASSERT_TRUE(s.ok);
        EXPECT_EQ(s.sig_class, c.mode == 't' ? 1 : 0);
        EXPECT_EQ(s.signer, bytes(key.id, key.id + 8));
        EXPECT_EQ(bytes(out.begin() + static_cast<long>(s.length), out.end()), c.after);
        // The digest covers the data and then the hashed fields of the signature packet, which are
        // therefore taken from the parsed output. The literal header and file name are not
        // covered.
        const bytes covered = sigtest::concat(data, s.hashed);
        EXPECT_TRUE(sigtest::openssl_verifies(key, covered, sigtest::k_bytes(s.integer, key.parts.bits)));
        // The digest stays for a following encryption.
        std::uint8_t kept[16];
        std::uint8_t expected[16];
        vek::md5_buffer(covered.data(), covered.size(), expected);
        ASSERT_TRUE(vek::kept_message_digest(kept));
        EXPECT_EQ(0, std::memcmp(kept, expected, 16));
    }
    EXPECT_TRUE(vektest::has(messages(),
                             "\nAdvisory warning: This RSA secret key is not protected by a passphrase.\n"
                             "Just a moment...."));
}

// A modulus whose top byte is 0x01 often gives signatures an integer one
// byte shorter than the modulus: those messages must come out just as
// exact as the others.
TEST_F(SignFile, ShortSignatureIntegersLeaveExactMessages) {
    // 521 is 65 * 8 + 1, so the modulus takes 66 bytes. Signature values below 2^520 fit in 65,
    // and since the modulus is below 2^521 they make up more than half of the possible values.
    test_key odd;
    sigtest::make_key(odd, 521);
    rings(odd, user);
    const std::size_t k = (521 + 7) / 8;
    bool short_seen = false, full_seen = false;
    // Stops once both lengths have turned up, after 24 tries at most. The number in the text
    // changes the digest and with it the signature value.
    for (int i = 0; i < 24 && !(short_seen && full_seen); ++i) {
        SCOPED_TRACE(i);
        const bytes data = sigtest::text_bytes("message number " + std::to_string(i) + "\n");
        ASSERT_EQ(sign(data, false, false, 'b', ""), 0) << messages();
        const bytes out = sigtest::slurp(path("out"));
        const sigtest::parsed_signature s = sigtest::parse_signature(out);
        ASSERT_TRUE(s.ok);
        (s.integer.size() < k ? short_seen : full_seen) = true;
        // With an empty name the length is 6 plus the data: message 0 has 17 bytes, giving 23. A
        // stray or lost byte after a short integer would shift this header.
        const bytes literal{0xAC, static_cast<std::uint8_t>(6 + data.size()), 'b', 0, 0, 0, 0, 0};
        EXPECT_EQ(bytes(out.begin() + static_cast<long>(s.length), out.end()), sigtest::concat(literal, data));
        EXPECT_TRUE(sigtest::openssl_verifies(odd, sigtest::concat(data, s.hashed), sigtest::k_bytes(s.integer, 521)));
    }
    EXPECT_TRUE(short_seen);
    EXPECT_TRUE(full_seen);
}

TEST_F(SignFile, EncryptionOnlyKeyIsRetriedWithItsSignKey) {
    test_key sign_key;
    sigtest::make_key(sign_key, 512);
    // This call drops the fixture's key. The next one must append, or it would overwrite the ENCR
    // key. Both user IDs contain "Pat", so the name passed to sign() fits either key.
    rings(key, "Pat (ENCR)");
    rings(sign_key, "Pat (SIGN)", true);
    ASSERT_EQ(sign(sigtest::text_bytes("x"), false, true, 'b', "x", "Pat"), 0) << messages();
    EXPECT_TRUE(
        vektest::has(messages(), "This key is an ENCRyption only key.\nTry to obtain the corresponding SIGN key.\n"));
    const sigtest::parsed_signature s = sigtest::parse_signature(sigtest::slurp(path("out")));
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.signer, bytes(sign_key.id, sign_key.id + 8));

    // Without the SIGN key there is nothing to retry with.
    rings(key, "Pat (ENCR)");
    EXPECT_EQ(sign(sigtest::text_bytes("x"), false, true, 'b', "x", "Pat"), vek::SIGN_FAILED);
}

TEST_F(SignFile, FailuresLeaveNoSignature) {
    // Expired key: its user ID's expiry date lies before now.
    test_key old;
    sigtest::make_key(old, 512);
    sigtest::write_key(path("old-sec.vek"), old, "Old (EXPIRE:2001-01-01)", true, 900000000);
    sigtest::write_key(path("old-pub.vek"), old, "Old (EXPIRE:2001-01-01)", false, 900000000);
    struct Case {
        const char* label;
        std::string secring, pubring;
        const char* input;
        std::string message;
    };
    // Kept in a variable because the cases store a bare pointer to its characters; a temporary
    // from path() would be gone before the loop runs.
    const std::string in = path("in");
    const Case cases[] = {
        {"not on the public keyring", path("secring.vek"), path("none.vek"), in.c_str(), ""},
        {"expired", path("old-sec.vek"), path("old-pub.vek"), in.c_str(), ""},
        {"no such secret key", path("secring.vek"), path("pubring.vek"), in.c_str(), "not found"},
        {"input missing", path("secring.vek"), path("pubring.vek"), "missing", "\n\aCan't open file 'missing'\n"},
    };
    vek::settings.BATCHMODE = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", c.secring.c_str());
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", c.pubring.c_str());
        sigtest::spill(in, sigtest::text_bytes("data"));
        // A leftover output would make the emptiness check below say nothing about this run.
        std::remove(path("out").c_str());
        const char* uid = std::string(c.label) == "no such secret key" ? "nobody" : "";
        EXPECT_EQ(vek::signfile(false, false, uid, c.input, path("out").c_str(), 'b', "in"), vek::SIGN_FAILED);
        EXPECT_TRUE(vektest::has(messages(), c.message)) << messages();
        EXPECT_TRUE(sigtest::slurp(path("out")).empty());
    }
}

// trust_warnings over the trust byte after the user ID.
struct TrustWarnings : SignFile {
    // Offset in pubring.vek of the trust byte that follows the user ID. It holds as long as
    // nothing before it changes length.
    long trust_at = 0;
    void SetUp() override {
        SignFile::SetUp();
        const bytes ring = sigtest::slurp(path("pubring.vek"));
        // The key packet comes first, with a three-byte header whose last two bytes are the body
        // length, high byte first. cert is the offset just past that packet.
        const long cert = 3 + (ring[1] << 8 | ring[2]);
        // Skips the key's own trust packet (3 bytes), the user ID's header (2) and text, and the
        // next trust packet's header (2). With the 32-byte user ID this is cert + 39.
        trust_at = cert + 3 + 2 + static_cast<long>(user.size()) + 2;
        ASSERT_EQ(ring[static_cast<std::size_t>(trust_at)], 0x03);
    }
    void set_trust(std::uint8_t value) {
        bytes ring = sigtest::slurp(path("pubring.vek"));
        ring[static_cast<std::size_t>(trust_at)] = value;
        sigtest::spill(path("pubring.vek"), ring);
    }
    // Reads the file afresh, so it shows what trust_warnings stored on disk.
    std::uint8_t trust() { return sigtest::slurp(path("pubring.vek"))[static_cast<std::size_t>(trust_at)]; }
};

TEST_F(TrustWarnings, ValidityWarningsQuestionAndApproval) {
    const std::string not_certified =
        "\a\nWARNING:  Because this public key is not certified with a trusted\nsignature, it is not known with high "
        "confidence that this public key\nactually belongs to: \"" +
        user + "\".\n";
    const std::string untrusted =
        "\a\nWARNING:  This public key is not trusted to actually belong to:\n\"" + user + "\".\n";
    const std::string marginal =
        "\a\nWARNING:  Because this public key is not certified with enough trusted\nsignatures, it is not known with "
        "high confidence that this public key\nactually belongs to: \"" +
        user + "\".\n";
    const std::string approved = "But you previously approved using this public key anyway.\n";
    const std::string question = "\nAre you sure you want to use this public key (y/N)? ";
    struct Case {
        const char* label;
        std::uint8_t trust;
        bool checking;
        bool filter;
        std::string typed;
        int result;
        std::string output;
        std::uint8_t after;
    };
    // The low bits of the trust byte choose the text: 0 not certified, 1 untrusted, 2 marginal, 3
    // none. A yes adds 0x80, so 0x02 becomes 0x82, and a key with that bit gets a reminder instead
    // of the question. A no returns -1 and leaves the byte alone.
    const Case cases[] = {
        {"complete", 0x03, false, false, "", 0, "", 0x03},
        {"checking a signature asks nothing", 0x00, true, false, "", 0, not_certified, 0x00},
        {"declined", 0x01, false, false, "n\n", -1, untrusted + question, 0x01},
        {"accepted and remembered", 0x02, false, false, "y\n", 0, marginal + question, 0x82},
        {"approved before", 0x82, false, false, "", 0, marginal + approved, 0x82},
        {"filter mode asks nothing", 0x00, false, true, "", 0, not_certified, 0x00},
    };
    const long key_position = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        set_trust(c.trust);
        vek::settings.filter_io = c.filter;
        const std::size_t from = messages().size();
        int rc;
        {
            keytest::typed_answers answers(c.typed);
            rc = vek::trust_warnings(path("pubring.vek").c_str(), key_position, user.c_str(), c.checking);
        }
        EXPECT_EQ(rc, c.result);
        // Every warning is followed by its explanation (shown in full by the
        // CLI tests), and the texts around it stay as they were.
        std::string got = messages().substr(from);
        const std::size_t why = got.find("Why: of its 0 certifications");
        const std::string last = "vek -ks \"" + user + "\"\n";
        if (c.output.empty()) {
            EXPECT_EQ(why, std::string::npos) << got;
        } else {
            // If why was not found, this search fails too, and the asserts stop the test before
            // erase uses either value.
            const std::size_t end = got.find(last, why);
            ASSERT_NE(why, std::string::npos) << got;
            ASSERT_NE(end, std::string::npos) << got;
            // The warning ends in a quote, a full stop and a newline, so the explanation must
            // start 3 characters past the first match.
            EXPECT_EQ(why, got.find("\".\n") + 3) << "right after the warning";
            // Cutting out the explanation leaves the warning with its question or reminder, which
            // is what the table holds.
            got.erase(why, end + last.size() - why);
        }
        EXPECT_EQ(got, c.output);
        EXPECT_EQ(trust(), c.after);
    }
}

TEST_F(TrustWarnings, RevokedKey) {
    bytes ring = sigtest::slurp(path("pubring.vek"));
    const std::size_t cert = 3 + (ring[1] << 8 | ring[2]);
    const bytes revocation = keytest::signature_packet(0x20, bytes(key.id, key.id + 8));
    // cert + 3 lies past the key and its trust packet, so the revocation lands before the user ID.
    // What follows moves, so trust_at no longer fits in this test.
    ring.insert(ring.begin() + static_cast<long>(cert + 3), revocation.begin(), revocation.end());
    sigtest::spill(path("pubring.vek"), ring);
    const std::string warning =
        "\a\nWARNING:  This key has been revoked by its owner,\npossibly because the secret key was compromised.\n";
    // Checking a signature goes on with result 1, while using the key is refused with -1. The
    // closing sentences differ, so the first call's text cannot satisfy the second search.
    EXPECT_EQ(vek::trust_warnings(path("pubring.vek").c_str(), 0, user.c_str(), true), 1);
    EXPECT_TRUE(vektest::has(messages(), warning + "This could mean that this signature is a forgery.\n"))
        << messages();
    EXPECT_EQ(vek::trust_warnings(path("pubring.vek").c_str(), 0, user.c_str(), false), -1);
    EXPECT_TRUE(vektest::has(messages(), warning + "You cannot use this revoked key.\n")) << messages();
}

}  // namespace

namespace {

struct CheckSignature : SignFile {
    char name[64] = "";
    // Writes the contents to "plain" and has the file name found in the message put in name. With
    // separately set, the signature packet is also saved, as "plain.sig".
    int check(const std::string& file, bool separately = false) {
        return vek::check_signaturefile(path(file).c_str(), path("plain").c_str(), separately, nullptr, name,
                                        sizeof name);
    }
    // Both globals outlive a test and are changed by the checks, so they are reset for the next
    // test in the process.
    void TearDown() override {
        vek::charset_retry = vek::RETRY_OFF;
        vek::bad_signature_seen = false;
        SignFile::TearDown();
    }
};

// A first attempt at a clear-signed text that does not match asks quietly
// for another; the second attempt reports the verdict.
TEST_F(CheckSignature, RetryStateOfAClearSignedText) {
    const bytes data = sigtest::text_bytes("some text\r\n");
    ASSERT_EQ(sign(data, false, false, 't', "t.txt"), 0);
    bytes message = sigtest::slurp(path("out"));
    sigtest::spill(path("good.vek"), message);
    // Turns the final 0x0A into 0x0B. The packet lengths stay right, so the message still parses
    // and fails on its digest.
    message.back() ^= 0x01;
    sigtest::spill(path("bad.vek"), message);

    vek::charset_retry = vek::RETRY_FIRST;
    std::size_t from = messages().size();
    EXPECT_EQ(check("bad.vek"), -1);
    EXPECT_EQ(vek::charset_retry, vek::RETRY_AGAIN);
    EXPECT_FALSE(vektest::has(messages().substr(from), "signature from")) << messages();
    EXPECT_FALSE(vek::bad_signature_seen);

    // charset_retry is not reset here: it still says RETRY_AGAIN, which makes this attempt the
    // final one.
    from = messages().size();
    EXPECT_EQ(check("bad.vek"), vek::SIGCHECK_PLAINTEXT);
    EXPECT_TRUE(vektest::has(messages().substr(from), "\nBad signature from user \"" + user + "\".\n")) << messages();
    EXPECT_TRUE(vek::bad_signature_seen);

    vek::charset_retry = vek::RETRY_FIRST;
    from = messages().size();
    EXPECT_EQ(check("good.vek"), vek::SIGCHECK_PLAINTEXT);
    EXPECT_EQ(vek::charset_retry, vek::RETRY_FIRST);
    EXPECT_TRUE(vektest::has(messages().substr(from), "\nGood signature from user \"" + user + "\".\n")) << messages();
    EXPECT_TRUE(vek::settings.good_signature_seen);
    EXPECT_EQ(std::string(name), "t.txt");
    EXPECT_EQ(sigtest::slurp(path("plain")), sigtest::text_bytes("some text\n"));
}

// A message signature whose hashed part holds a validity period after the
// time (hashed length 7) checks good over all seven bytes; a signature
// followed by other packets hands them on whole.
TEST_F(CheckSignature, HashedLengthSevenAndNestedData) {
    const bytes data{0xA3, 0x01, 0x02, 0x03, 0x04};  // some packet, not a literal one
    const bytes hashed{0x00, 0x6B, 0x2B, 0x3D, 0x80, 0x00, 0x1E};
    std::uint8_t digest[16];
    const bytes covered = sigtest::concat(data, hashed);
    vek::md5_buffer(covered.data(), covered.size(), digest);
    // Precision is a global count of 32-bit units and must cover the modulus before the
    // arithmetic: (768 + 31) / 32 = 24.
    vek::select_precision((key.parts.bits + 31) / 32);
    vek::mpi value;
    ASSERT_EQ(vek::rsa_sign_block(value, digest, 16, key.parts.e, key.parts.d, key.parts.p, key.parts.q, key.parts.u,
                                  key.parts.n),
              0);
    std::uint8_t wire[vek::MPI_WIRE_MAX];
    const std::size_t magnitude = vek::mpi_to_wire(wire, value);
    bytes body{0x03, 0x07};
    body = sigtest::concat(body, hashed);
    body = sigtest::concat(body, bytes(key.id, key.id + 8));
    body = sigtest::concat(body, bytes{0x01, 0x01, digest[0], digest[1]});
    body = sigtest::concat(body, bytes(wire, wire + 2 + magnitude));
    // 0x89 announces a two-byte length. The body is at most 2 + 7 + 8 + 4 + 2 + 96 = 119 bytes, so
    // the high byte can stay zero.
    const bytes packet = sigtest::concat(bytes{0x89, 0x00, static_cast<std::uint8_t>(body.size())}, body);
    sigtest::spill(path("m.vek"), sigtest::concat(packet, data));

    EXPECT_EQ(check("m.vek", true), vek::SIGCHECK_NESTED);
    EXPECT_TRUE(vektest::has(messages(), "\nGood signature from user \"" + user + "\".\n")) << messages();
    EXPECT_EQ(sigtest::slurp(path("plain")), data);
    EXPECT_EQ(std::string(name), "");
    // -b wrote the packet beside the output, exactly as it stood.
    EXPECT_EQ(sigtest::slurp(path("plain.sig")), packet);
}

}  // namespace
