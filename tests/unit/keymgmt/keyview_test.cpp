// The description of one key, on the foreign keyrings.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "../packet/key_fixture.h"
#include "keymgmt/keyview.h"
#include "packet/keys.h"
#include "support/globals.h"

using keytest::bytes;
using keytest::operator+;

namespace {

// Holds one keyring file in a scratch directory and the reader opened on it. The tests build a
// ring from packets, pass it to open and compare what describe prints with literal text, so every
// offset they use counts from the start of the ring opened last.
class KeyView : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
    std::string alice_id;
    vek::keyring_reader ring;
    // Alice's key ID is computed from the modulus in the first packet of the ring, so the expected
    // texts follow the fixture file instead of repeating an ID by hand.
    void SetUp() override {
        vek::reset_settings();
        vek::select_precision(vek::MPI_MAX_UNITS);
        open(keytest::read_file(keytest::foreign("keyring-both.vek")));
        vek::mpi n;
        ASSERT_EQ(vek::parse_keyring_packet(ring, nullptr, {.n = n}), 0);
        std::uint8_t id[8];
        vek::key_id_of_modulus(n, id);
        alice_id = vek::key_id_text(id);
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
    void TearDown() override {
        ring.close();
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
    // Each call writes the same file name again, so a test can go through several rings in turn.
    void open(const bytes& content) {
        keytest::write_file(dir.path("ring.vek"), content);
        ASSERT_TRUE(ring.open(dir.path("ring.vek").c_str()));
    }
    // describe_key's output and result; the file offset and precision must
    // come back as they were.
    std::string describe(long at, int flags, int* result = nullptr) {
        keytest::message_capture messages;
        // The tests ask for keys at offset 0 or 3, so offset 7 and precision 100 come back only if
        // describe_key restores what it found.
        EXPECT_EQ(ring.seek(7), 0);
        vek::select_precision(100);
        const int r = vek::describe_key(ring, at, flags);
        if (result != nullptr) *result = r;
        EXPECT_EQ(ring.tell(), 7);
        EXPECT_EQ(vek::precision_units, 100);
        return messages.take();
    }
};

}  // namespace

TEST_F(KeyView, KeyAndUserIdLinesWithCertificationsAndFingerprint) {
    // The key description starts with an empty line. The certification and fingerprint flags
    // append to this text, while the updated and one-line forms below replace it.
    const std::string head = "\nKey for user ID: Alice Fixture <alice@example.org>\n1024-bit key, key ID " + alice_id +
                             ", created 2026/12/23\n";
    int result = 99;
    EXPECT_EQ(describe(0, 0, &result), head);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(describe(0, vek::DESCRIBE_SIGNATURES), head + "  Certified by: Alice Fixture <alice@example.org>\n");
    EXPECT_EQ(describe(0, vek::DESCRIBE_UPDATED), "Updated keyID: 0x" + alice_id + "\n");
    EXPECT_EQ(
        describe(0, vek::DESCRIBE_ONE_LINE),
        "pub  1024/" + alice_id + " 2026/12/23  Alice Fixture <alice@example.org>\n           Expire:             \n");

    // The fingerprint: MD5 of the magnitudes of n and e.
    const bytes file = keytest::read_file(keytest::foreign("keyring-both.vek"));
    // The modulus starts at 13: 3 bytes of packet header, 1 of version, 4 of creation time, 2 of
    // validity, 1 of algorithm and 2 of bit count. Its 1024 bits take 128 bytes. The exponent has
    // its own 2-byte bit count, which the digest leaves out just as it does that of the modulus.
    bytes magnitudes(file.begin() + 13, file.begin() + 13 + 128);
    magnitudes.push_back(file[13 + 128 + 2]);  // e = 17, one byte
    unsigned char digest[16];
    ASSERT_EQ(EVP_Digest(magnitudes.data(), magnitudes.size(), digest, nullptr, EVP_md5(), nullptr), 1);
    char line[128];
    int at = std::snprintf(line, sizeof line, "%s", "Key fingerprint =");
    // The ninth byte gets a second space before it, which splits the fingerprint into two groups
    // of eight.
    for (int i = 0; i < 16; ++i)
        at += std::snprintf(line + at, sizeof line - at, i == 8 ? "  %02X" : " %02X", digest[i]);
    EXPECT_EQ(describe(0, vek::DESCRIBE_FINGERPRINT), head + line + "\n");
}

TEST_F(KeyView, OtherUserIdsRevocationDisablingAndUsage) {
    const bytes both = keytest::read_file(keytest::foreign("keyring-both.vek"));
    // Bob's certificate starts at 0x154. It is 0x70 bytes long: 13 before the modulus, 96 for 768
    // bits, then 3 for the exponent. The 3-byte trust packet after it ends at 0x73, so the cuts at
    // 0x70 and 0x73 swap that packet and put a revocation directly behind it.
    const bytes bob(both.begin() + 0x154, both.end());
    // Bob disabled, revoked, with an encryption-only second user ID, and an
    // unknown signer on it.
    bytes changed = bytes(bob.begin(), bob.begin() + 0x70) + keytest::trust_packet(0x87 | 0x20) +
                    keytest::signature_packet(0x20, bytes(8, 0x11)) + bytes(bob.begin() + 0x73, bob.end()) +
                    keytest::user_id_packet("Bob Work (ENCR)") + keytest::trust_packet(0) +
                    keytest::signature_packet(0x12, bytes{0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF});
    open(changed);
    const std::string text = describe(0, vek::DESCRIBE_SIGNATURES);
    EXPECT_NE(text.find("\nKey for user ID: Bob Fixture <bob@example.org>\n768-bit key"), std::string::npos) << text;
    EXPECT_NE(text.find("Key has been revoked.\nKey is disabled.\n"), std::string::npos) << text;
    // A signer without a key in the ring is named by the last four of its eight ID bytes.
    EXPECT_NE(text.find("\nAlso known as: Bob Work (ENCR)\nMedium Cert by: (KeyID: DEADBEEF)\n"), std::string::npos)
        << text;

    // The user ID packet "x" takes 3 bytes, which puts the key at offset 3 and shows that
    // describe_key starts where it is told, not at the start of the ring.
    open(keytest::user_id_packet("x") + bytes(bob.begin(), bob.begin() + 0x73) + keytest::user_id_packet("Bob (ENCR)"));
    EXPECT_NE(describe(3, 0).find("Key is an ENCRyption only key.\n"), std::string::npos);

    // A key without user IDs.
    open(bytes(bob.begin(), bob.begin() + 0x73));
    int result = 0;
    // The warning is still text from the same call, but the result is -1 instead of 0.
    const std::string warning = describe(0, 0, &result);
    EXPECT_EQ(result, -1);
    EXPECT_NE(warning.find("\nWarning: keyid  768/"), std::string::npos) << warning;
    EXPECT_NE(warning.find("has no user id!\n"), std::string::npos);
}

TEST_F(KeyView, ControlCharactersOfAUserIdAreShownAsQuestionMarks) {
    const bytes both = keytest::read_file(keytest::foreign("keyring-both.vek"));
    const bytes bob_key(both.begin() + 0x154, both.begin() + 0x154 + 0x73);
    // On a terminal, ESC ]0; up to BEL sets the window title and ESC [2J clears the screen. Only
    // the control bytes are replaced; the printable rest of each sequence stays in the text.
    open(bob_key + keytest::user_id_packet("Eve\x1b]0;owned\x07 <eve@example.org>") + keytest::trust_packet(0) +
         keytest::user_id_packet("Second\x1b[2J"));
    const std::string text = describe(0, 0);
    EXPECT_NE(text.find("\nKey for user ID: Eve?]0;owned? <eve@example.org>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Also known as: Second?[2J\n"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(describe(0, vek::DESCRIBE_ONE_LINE).find('\x07'), std::string::npos);
}
