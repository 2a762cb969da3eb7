// Certifications, their revocation, compromise certificates, disabling,
// and the keyring check: every signature made here verified by OpenSSL
// over the bytes it must cover.
#include "keymgmt/certify.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness/capture.h"
#include "keymgmt/keycheck.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "trust/keymaint.h"
#include "unit/packet/key_fixture.h"
#include "unit/packet/sig_fixture.h"

namespace {

using sigtest::bytes;
using sigtest::test_key;

// Keys made once for the whole program: RSA key generation is slow.
struct keys_once {
    test_key alice, bob, carol;
    keys_once() {
        // 512 bits keep the generation short; verifies() passes the modulus size on from the key
        // itself.
        sigtest::make_key(alice, 512);
        sigtest::make_key(bob, 512);
        sigtest::make_key(carol, 512);
    }
};
const keys_once& keys() {
    // Made at the first call and kept until the program ends. It is const, so one test cannot
    // alter the keys another one uses.
    static const keys_once k;
    return k;
}

const std::string ALICE = "Alice <alice@example.org>";
const std::string BOB = "Bob <bob@example.org>";
const std::string CAROL = "Carol <carol@example.org>";

// Gives each test a fresh pair of keyrings in a scratch directory, with batch mode on so that no
// question is asked; tests of the dialogue switch it off themselves.
struct Certify : ::testing::Test {
    keytest::scratch_dir dir;
    std::string pub, sec;
    void SetUp() override {
        vek::reset_settings();
        vek::settings.BATCHMODE = true;
        vek::settings.quiet = true;
        pub = dir.path("pubring.vek");
        sec = dir.path("secring.vek");
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", pub.c_str());
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", sec.c_str());
        // Alice is the user; Bob and Carol are on her public keyring.
        sigtest::write_key(sec, keys().alice, ALICE, true);
        // All three keys must end up in this one file, since key_packets looks up each of them
        // there by user ID.
        sigtest::write_key(pub, keys().alice, ALICE, false);
        sigtest::write_key(pub, keys().bob, BOB, false, 1700000000, true);
        sigtest::write_key(pub, keys().carol, CAROL, false, 1700000000, true);
    }
    void TearDown() override {
        vek::reset_settings();
        // The precision is global, like the settings, so it goes back to the maximum for whichever
        // test comes next.
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
};

// The packets of the key whose user ID is `uid`, from its certificate up
// to the next certificate.
std::vector<bytes> key_packets(const std::string& ring, const std::string& uid) {
    // Each packet with tag byte 0x99, a public key certificate, opens a block that runs to the
    // next such packet or the end of the ring. The inner loop goes on after a match so that j ends
    // up at the end of the block. A ring of secret keys, whose certificates start with 0x95, would
    // give nothing.
    const std::vector<bytes> all = keytest::split_packets(keytest::read_file(ring));
    std::vector<bytes> out;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i][0] != 0x99) continue;
        std::size_t j = i + 1;
        bool match = false;
        for (; j < all.size() && all[j][0] != 0x99; ++j)
            if (all[j] == keytest::user_id_packet(uid)) match = true;
        if (match) return std::vector<bytes>(all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(j));
    }
    // Empty when no key on the ring carries this user ID.
    return out;
}

// OpenSSL's verdict on the signature packet `sig` by `signer` over the
// certificate `cert` and (unless empty) the user ID text.
bool verifies(const test_key& signer, const bytes& sig, const bytes& cert, const std::string& uid) {
    // Rebuilds the signed data in the order it was hashed: the whole certificate packet, the user
    // ID text without its packet header, then the signature's own hashed bytes. An unparsable
    // signature counts as not verifying. A compromise certificate covers no user ID, so its caller
    // passes an empty string.
    const sigtest::parsed_signature s = sigtest::parse_signature(sig);
    if (!s.ok) return false;
    bytes message = sigtest::concat(cert, sigtest::text_bytes(uid));
    message = sigtest::concat(message, s.hashed);
    return sigtest::openssl_verifies(signer, message, sigtest::k_bytes(s.integer, signer.parts.bits));
}

// 0x89 is the tag byte of a signature packet with a two-byte length.
bool is_signature(const bytes& p) { return p[0] == 0x89; }

// The keyring check writes to standard output: caught here in a file.
struct stdout_capture {
    int saved = -1;
    std::FILE* file = std::tmpfile();
    stdout_capture() {
        // Text already buffered belongs to the real standard output and must leave before
        // descriptor 1 is redirected.
        std::fflush(stdout);
        saved = dup(1);
        dup2(fileno(file), 1);
    }
    // Returns what has been written since the capture began. The flush comes first because printf
    // output may still sit in the stdio buffer. Nothing is discarded, so a second call would
    // return the earlier text again.
    std::string take() {
        std::fflush(stdout);
        std::string text;
        std::rewind(file);
        // c is an int so that a byte of 0xFF is not mistaken for EOF.
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    ~stdout_capture() {
        // Flushing before descriptor 1 is restored sends leftover text to the file; in the other
        // order it would appear on the real output.
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::fclose(file);
    }
};

TEST_F(Certify, CertificationGoesFirstUnderTheUserIdAndVerifies) {
    const bytes before = keytest::read_file(pub);
    vektest::message_capture capture;
    // The streamed take() is evaluated only if the assertion fails, so on success the messages
    // stay in the capture for later checks.
    ASSERT_EQ(vek::certify_key("bob@", ALICE.c_str(), pub.c_str()), 0) << capture.take();
    EXPECT_EQ(keytest::read_file(dir.path("pubring.bak")), before);
    const std::vector<bytes> p = key_packets(pub, BOB);
    // certificate, trust, user ID, trust, the new certification, 0xC7
    ASSERT_EQ(p.size(), 6u);
    ASSERT_TRUE(is_signature(p[4]));
    const sigtest::parsed_signature s = sigtest::parse_signature(p[4]);
    EXPECT_EQ(s.sig_class, 0x10) << "batch mode certifies with class 0x10";
    EXPECT_EQ(s.signer, bytes(keys().alice.id, keys().alice.id + 8));
    EXPECT_EQ(p[5], keytest::trust_packet(0xC7));
    EXPECT_TRUE(verifies(keys().alice, p[4], p[0], BOB));
    // The counterpart to the line above: the same signature must fail with another user ID, or
    // verification would prove nothing about the binding.
    EXPECT_FALSE(verifies(keys().alice, p[4], p[0], CAROL)) << "the user ID is covered";

    // A second certification by the same signer is refused before anything.
    const bytes once = keytest::read_file(pub);
    EXPECT_EQ(vek::certify_key("bob@", ALICE.c_str(), pub.c_str()), -1);
    EXPECT_NE(capture.take().find("Key is already signed by user '" + ALICE + "'."), std::string::npos);
    EXPECT_EQ(keytest::read_file(pub), once);
}

TEST_F(Certify, IdentificationAnswersChooseTheClass) {
    vek::settings.BATCHMODE = false;
    // Every row certifies a different key, because a second certification by the same signer is
    // refused. The typed "y" accepts, and the digit picks the class: 1 gives 0x11, 2 gives 0x12, 3
    // gives 0x13.
    const struct {
        const char* answers;
        const std::string* who;
        int klass;
    } cases[] = {{"y\n1\n", &BOB, 0x11}, {"y\n2\n", &CAROL, 0x12}, {"y\n3\n", &ALICE, 0x13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        keytest::typed_answers typed(c.answers);
        vektest::message_capture capture;
        ASSERT_EQ(vek::certify_key(c.who->c_str(), ALICE.c_str(), pub.c_str()), 0) << capture.take();
        const std::vector<bytes> p = key_packets(pub, *c.who);
        std::size_t at = 0;
        while (at < p.size() && !is_signature(p[at])) ++at;
        ASSERT_LT(at, p.size());
        EXPECT_EQ(sigtest::parse_signature(p[at]).sig_class, c.klass);
        EXPECT_TRUE(verifies(keys().alice, p[at], p[0], *c.who));
    }
    // Declining the first question changes nothing.
    const bytes before = keytest::read_file(pub);
    keytest::typed_answers typed("n\n");
    vektest::message_capture capture;
    vek::settings.BATCHMODE = false;
    // Bob was certified in the first row, so there is something to revoke and the typed "n" is
    // what stops it.
    ASSERT_EQ(vek::revoke_certification("bob@", ALICE.c_str(), pub.c_str()), -1);
    EXPECT_EQ(keytest::read_file(pub), before);
}

TEST_F(Certify, WithdrawnCertificationIsReplacedByAVerifyingRevocation) {
    vektest::message_capture capture;
    ASSERT_EQ(vek::certify_key("carol@", ALICE.c_str(), pub.c_str()), 0);
    // Bob certifies Carol too (his key is made the signer for the moment).
    sigtest::write_key(sec, keys().bob, BOB, true);
    ASSERT_EQ(vek::certify_key("carol@", BOB.c_str(), pub.c_str()), 0) << capture.take();
    sigtest::write_key(sec, keys().alice, ALICE, true);

    ASSERT_EQ(vek::revoke_certification("carol@", ALICE.c_str(), pub.c_str()), 0) << capture.take();
    const std::vector<bytes> p = key_packets(pub, CAROL);
    // certificate, trust, user ID, trust, revocation, 0x00, Bob's, 0xC7
    ASSERT_EQ(p.size(), 8u);
    const sigtest::parsed_signature rev = sigtest::parse_signature(p[4]);
    EXPECT_EQ(rev.sig_class, 0x30);
    EXPECT_EQ(p[5], keytest::trust_packet(0x00));
    EXPECT_TRUE(verifies(keys().alice, p[4], p[0], CAROL));
    EXPECT_EQ(sigtest::parse_signature(p[6]).signer, bytes(keys().bob.id, keys().bob.id + 8))
        << "another signer's certification stays";
    // Once revoked, Alice's certification can be neither revoked again nor made anew.
    EXPECT_EQ(vek::revoke_certification("carol@", ALICE.c_str(), pub.c_str()), -1);
    EXPECT_EQ(vek::certify_key("carol@", ALICE.c_str(), pub.c_str()), -1);
    EXPECT_NE(capture.take().find("Key cert is already revoked by user '" + ALICE + "'."), std::string::npos);
}

TEST_F(Certify, CompromiseCertificateAfterTheKeyTrustAndOnlyOnce) {
    vektest::message_capture capture;
    ASSERT_EQ(vek::issue_compromise_certificate(keys().alice.id, pub.c_str()), 0) << capture.take();
    const std::vector<bytes> p = key_packets(pub, ALICE);
    ASSERT_GE(p.size(), 5u);
    // Issuing the certificate leaves the key's trust byte at 0x87; the maintenance pass further
    // down is what changes it to 0x02.
    EXPECT_EQ(p[1], keytest::trust_packet(0x87));
    ASSERT_TRUE(is_signature(p[2]));
    EXPECT_EQ(sigtest::parse_signature(p[2]).sig_class, 0x20);
    EXPECT_EQ(p[3], keytest::user_id_packet(ALICE)) << "no trust packet after a compromise certificate";
    // The empty user ID means that only the key certificate and the signature's own hashed bytes
    // are covered.
    EXPECT_TRUE(verifies(keys().alice, p[2], p[0], ""));
    const bytes once = keytest::read_file(pub);
    EXPECT_EQ(vek::issue_compromise_certificate(keys().alice.id, pub.c_str()), -1);
    EXPECT_NE(capture.take().find("This key has already been revoked.\n"), std::string::npos);
    EXPECT_EQ(keytest::read_file(pub), once);
    // The maintenance pass gives the revoked key the trust byte 2.
    ASSERT_GE(vek::maint_update(pub.c_str(), nullptr), 0);
    EXPECT_EQ(key_packets(pub, ALICE)[1], keytest::trust_packet(0x02));
}

TEST_F(Certify, DisableTwiceOffersToEnable) {
    vek::settings.BATCHMODE = false;
    // The rounds share one keyring, so their order matters: the first "y" disables Bob's key
    // (0x27), the second finds it disabled and enables it (0x07), and the "n" leaves it enabled
    // and returns -1.
    for (const auto& [answers, trust] : {std::pair{"y\n", 0x27}, std::pair{"y\n", 0x07}, std::pair{"n\n", 0x07}}) {
        keytest::typed_answers typed(answers);
        vektest::message_capture capture;
        sigtest::write_key(sec, keys().alice, ALICE, true);
        const int rc = vek::disable_or_revoke_key("bob@", pub.c_str());
        const std::string out = capture.take();
        EXPECT_EQ(rc, answers[0] == 'y' ? 0 : -1) << out;
        if (trust == 0x07 && answers[0] == 'y') {
            EXPECT_NE(out.find("Key is already disabled."), std::string::npos);
        }
        // The trust byte of Bob's key: only the disabled bit changes.
        EXPECT_EQ(key_packets(pub, BOB)[1][2] & 0x20, trust & 0x20);
    }
}

TEST_F(Certify, KeyringCheckMarksGoodSignaturesAndRemovesABadOne) {
    vektest::message_capture capture;
    ASSERT_EQ(vek::certify_key("bob@", ALICE.c_str(), pub.c_str()), 0);
    ASSERT_EQ(vek::certify_key("carol@", ALICE.c_str(), pub.c_str()), 0);
    // Spoil the time of the certification on Carol: a bad signature.
    bytes ring = keytest::read_file(pub);
    const std::vector<bytes> carol = key_packets(pub, CAROL);
    // The ring's size stands for "not found" and is ruled out by the assertion below the search.
    std::size_t carol_at = ring.size();
    for (std::size_t i = 0; i + carol[0].size() <= ring.size(); ++i)
        if (std::equal(carol[0].begin(), carol[0].end(), ring.begin() + static_cast<long>(i))) carol_at = i;
    ASSERT_LT(carol_at, ring.size());
    // Adds up the packets before the signature: certificate, 3 bytes of trust, user ID, 3 bytes of
    // trust, then the signature itself.
    const std::size_t sig_end = carol_at + carol[0].size() + 3 + carol[2].size() + 3 + carol[4].size();
    // Byte 9 is the lowest byte of the signature's time, which follows tag, two length bytes,
    // version, hashed length and class. Flipping one bit there leaves the packet readable but
    // changes the hashed data.
    ring[sig_end - carol[4].size() + 9] ^= 0x01;
    keytest::write_file(pub, ring);
    capture.take();

    std::string out;
    {
        stdout_capture check_output;
        ASSERT_EQ(vek::dokeycheck("", pub.c_str(), vek::KEYCHECK_LIST), 0);
        out = check_output.take();
    }
    EXPECT_NE(out.find("sig!      " + std::string(vek::key_id_text(keys().alice.id)) + " "), std::string::npos) << out;
    EXPECT_NE(out.find("sig*      " + std::string(vek::key_id_text(keys().alice.id))), std::string::npos) << out;
    EXPECT_NE(out.find("\a**** BAD SIGNATURE! ****"), std::string::npos) << out;
    // BATCHMODE removes it with its trust packet; the backup keeps it.
    EXPECT_EQ(keytest::read_file(dir.path("pubring.bak")).size(), ring.size());
    const std::vector<bytes> after = key_packets(pub, CAROL);
    // The bad signature and its trust packet are gone, which takes the key from 6 packets back to
    // 4.
    EXPECT_EQ(after.size(), 4u);
    const std::vector<bytes> bob = key_packets(pub, BOB);
    ASSERT_EQ(bob.size(), 6u);
    EXPECT_EQ(bob[5][2] & 0x40, 0x40) << "the good one is marked checked";
}

}  // namespace
