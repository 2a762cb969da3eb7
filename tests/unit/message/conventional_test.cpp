/*
 * Encrypts files under a pass phrase, decrypts them again and checks the bytes, return codes,
 * printed messages and keys left over. A test puts phrases on the shared list with give_phrase or
 * types them at a fake terminal, then goes from "plain" to "cipher" to "out" in the fixture's
 * directory. A run that succeeds uses up the listed key it worked with, so the phrase has to be
 * given again before the next run. The encrypted file is one CTB byte, four length bytes, ten
 * prefix bytes and the payload. libgcrypt serves as a second reader of that layout, and stored
 * messages from another implementation are read at the end.
 */
#include "message/conventional.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "message/compression.h"
#include "message/literal.h"
#include "message_env.h"
#include "packet/framing.h"
#include "unit/crypto/gcrypt_oracle.h"
#include "unit/support/keyboard.h"

using vektest::give_phrase;
using vektest::hex;
using vektest::listed_keys;
using vektest::read_file;
using vektest::write_file;

namespace {

struct Conventional : vektest::message_env {
    // Passed to idea_encryptfile beside the real paths. It only has to match what a diagnostic
    // should show, since the data is read from path("plain") whatever this says.
    const char* input_name = "plain";
    // A phrase must be listed or typed beforehand, or the call returns CKE_FAILED. Success is 0,
    // unlike decrypt(), whose success is CKE_DECRYPTED.
    int encrypt(const std::string& data, bool compress) {
        write_file(path("plain"), data);
        return vek::idea_encryptfile(path("plain").c_str(), path("cipher").c_str(), compress, input_name);
    }
    // Reads whatever "cipher" holds now, so a test can overwrite that file with cut or altered
    // bytes before calling this.
    int decrypt() { return vek::idea_decryptfile(path("cipher").c_str(), path("out").c_str()); }
};

// What encryption always carries: a packet. A literal packet that runs to
// the end (CTB 0xAF) in front of `data` makes any bytes one.
std::string as_packet(const std::string& data) { return hex("AF") + data; }

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(Conventional, PacketHoldsTheExactBodyLengthAndDecryptsBack) {
    // With the AF byte in front the payloads are 1, 2, 4097 and 100002 bytes. None is a multiple
    // of eight, so each one ends inside a cipher block, and the ciphertext must still not be
    // padded.
    for (std::size_t size : {0u, 1u, 4096u, 100001u}) {
        SCOPED_TRACE(size);
        const std::string data = as_packet(vektest::noise_bytes(size, 5));
        give_phrase("secret");
        ASSERT_EQ(encrypt(data, false), 0) << messages();
        EXPECT_EQ(listed_keys(), 0);  // a listed key serves one encryption

        std::string cipher = read_file(path("cipher"));
        // Header 5, prefix 10, then one ciphertext byte per payload byte. For size 1 the payload
        // is 2 bytes, the file 17, and the length field holds 12 because it counts the prefix but
        // not the header.
        ASSERT_EQ(cipher.size(), 5 + 10 + data.size());
        EXPECT_EQ(static_cast<unsigned char>(cipher[0]), 0xA6);
        EXPECT_EQ(vek::get_be32(reinterpret_cast<const std::uint8_t*>(cipher.data()) + 1), 10 + data.size());

        give_phrase("secret");
        ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED) << messages();
        EXPECT_EQ(read_file(path("out")), data);
        EXPECT_EQ(listed_keys(), 0);
    }
}

// libgcrypt reads the body: the prefix under a zero vector, then the payload
// under a vector of the prefix's last eight ciphertext bytes.
TEST_F(Conventional, BodyIsPrefixThenPayloadUnderResynchronisedCfb) {
    vektest::gcrypt_ready();
    const std::string data = vektest::noise_bytes(1000, 9);
    give_phrase("oracle");
    ASSERT_EQ(encrypt(data, false), 0);
    const std::string cipher = read_file(path("cipher"));
    ASSERT_EQ(cipher.size(), 5 + 10 + data.size());
    // With the header dropped, body[0] to body[9] are the encrypted prefix and the payload starts
    // at body[10].
    std::vector<std::uint8_t> body(cipher.begin() + 5, cipher.end());

    vektest::phrase_key key("oracle");
    const std::uint8_t zero[8] = {};
    auto prefix = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, key.key, zero,
                                       std::vector<std::uint8_t>(body.begin(), body.begin() + 10));
    // Bytes 6 and 7 of the prefix are repeated as bytes 8 and 9. That repeat is how decryption
    // recognises a likely key before it touches the payload.
    EXPECT_EQ(prefix[6], prefix[8]);
    EXPECT_EQ(prefix[7], prefix[9]);
    // The vector is ciphertext bytes 2 to 9, the last eight of the ten. Carrying the first CFB run
    // straight on would use a different alignment and give other plaintext.
    auto payload = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, key.key, body.data() + 2,
                                        std::vector<std::uint8_t>(body.begin() + 10, body.end()));
    EXPECT_EQ(std::string(payload.begin(), payload.end()), data);

    // Fresh prefix bytes for every message.
    give_phrase("oracle");
    // Same data and same key as before, so only the prefix can make the two messages differ.
    ASSERT_EQ(encrypt(data, false), 0);
    // The prefix is encrypted under a zero vector and an unchanged key, so different ciphertext
    // here means different prefix bytes underneath.
    EXPECT_NE(read_file(path("cipher")).substr(5, 10), cipher.substr(5, 10));
}

TEST_F(Conventional, CompressedPayloadStartsWithTheCompressedPacket) {
    std::string data;
    for (int i = 0; i < 2000; ++i) data += "a line that repeats itself\n";
    give_phrase("secret");
    ASSERT_EQ(encrypt(data, true), 0);
    std::string cipher = read_file(path("cipher"));
    // The input is 2000 lines of 27 bytes, 54000 in all, so the whole encrypted file must stay
    // below 5400 bytes.
    EXPECT_LT(cipher.size(), data.size() / 10);
    EXPECT_EQ(vek::get_be32(reinterpret_cast<const std::uint8_t*>(cipher.data()) + 1), cipher.size() - 5);

    give_phrase("secret");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    std::string payload = read_file(path("out"));
    EXPECT_EQ(payload.substr(0, 2), hex("A3 01"));
    // Decryption stops at the compressed packet and does not expand it. The test has to take this
    // second step itself, and here 1 is the success value.
    ASSERT_EQ(vek::expand_compressed(path("out").c_str(), path("expanded").c_str()), 1);
    EXPECT_EQ(read_file(path("expanded")), data);
    // The compressed form lived in a temporary file that is gone again.
    for (const auto& slot : vek::temp_slots) EXPECT_EQ(slot.flags, 0u);
}

TEST_F(Conventional, EmptyInputCompressedHoldsTheEmptyStream) {
    give_phrase("secret");
    ASSERT_EQ(encrypt("", true), 0);
    // Even no input gives a payload of four bytes: the two packet bytes A3 01 and the empty
    // deflate stream 03 00. The file is therefore 19 bytes long.
    EXPECT_EQ(read_file(path("cipher")).size(), 5 + 10 + 4u);
    give_phrase("secret");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    EXPECT_EQ(read_file(path("out")), hex("A3 01 03 00"));
}

TEST_F(Conventional, SecondListedKeyDecryptsSilentlyAndOnlyItIsConsumed) {
    give_phrase("right");
    ASSERT_EQ(encrypt(as_packet("payload"), false), 0);
    give_phrase("wrong");
    give_phrase("right");
    // messages() keeps growing during a test, so the length before the run marks where this run's
    // own output begins.
    std::size_t before = messages().size();
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    EXPECT_EQ(read_file(path("out")), as_packet("payload"));
    // "Just a moment..." appears once for each key tried, in list order. No complaint about the
    // first key may stand between them.
    EXPECT_EQ(messages().substr(before), "Just a moment...Just a moment....Pass phrase appears good. ");
    ASSERT_EQ(listed_keys(), 1);
    vektest::phrase_key wrong("wrong");
    // The list holds 16-byte keys, so the survivor is identified by deriving the key of "wrong"
    // again and comparing the bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vek::given_pass_phrases->key), 16),
              std::string(reinterpret_cast<char*>(wrong.key), 16));
}

// About one wrong key in 65536 repeats the check bytes. Such a key must not
// be taken while the right one waits further down the list or is typed
// next: the first payload byte has to begin a known packet as well.
TEST_F(Conventional, WrongKeyThatPassesTheCheckBytesIsPassedOver) {
    const std::string payload = as_packet("the right plaintext");
    // This phrase collides only with the exact key and prefix set up below. Changing the right
    // phrase, the prefix bytes or the start of the payload calls for a new search.
    const char* wrong = "wrong 76434";  // found by trying "wrong 0", "wrong 1", ...
    // A fixed message: the key of "right phrase" and the prefix 01..08.
    std::uint8_t material[vek::CFB_KEY_MATERIAL_SIZE];
    vektest::phrase_key right("right phrase");
    std::memcpy(material, right.key, 16);
    // Bytes 0 to 15 of the material are the key and 16 to 23 the prefix. Fixing both makes the
    // ciphertext the same on every run.
    for (int i = 0; i < 8; ++i) material[16 + i] = static_cast<std::uint8_t>(i + 1);
    write_file(path("plain"), payload);
    {
        std::FILE* in = std::fopen(path("plain").c_str(), "rb");
        std::FILE* out = std::fopen(path("cipher").c_str(), "wb");
        ASSERT_TRUE(in != nullptr && out != nullptr);
        // encrypt() would draw fresh prefix bytes and lose the collision, so the packet is written
        // one level lower with the material given directly.
        EXPECT_EQ(vek::encrypt_data_packet(material, in, out, false, "in"), 0);
        // Both files are closed before "cipher" is read, since buffered output might not have
        // reached the disk yet.
        std::fclose(in);
        std::fclose(out);
    }
    const std::string cipher = read_file(path("cipher"));
    ASSERT_EQ(cipher.size(), 5 + 10 + payload.size());

    // libgcrypt confirms what the wrong key makes of the body: the check
    // bytes repeat, and the first payload byte starts no packet.
    vektest::gcrypt_ready();
    vektest::phrase_key bad(wrong);
    const std::uint8_t zero[8] = {};
    const std::vector<std::uint8_t> body(cipher.begin() + 5, cipher.end());
    auto prefix = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, bad.key, zero,
                                       std::vector<std::uint8_t>(body.begin(), body.begin() + 10));
    // These are assertions on the test's own setup. If the phrase no longer collided, the checks
    // further down would still pass but would exercise only an ordinary wrong key.
    ASSERT_EQ(prefix[6], prefix[8]);
    ASSERT_EQ(prefix[7], prefix[9]);
    // One byte is enough, because CFB can decrypt the first payload byte without the rest of its
    // block.
    auto first = vektest::gcrypt_idea(GCRY_CIPHER_MODE_CFB, true, bad.key, body.data() + 2,
                                      std::vector<std::uint8_t>(body.begin() + 10, body.begin() + 11));
    ASSERT_FALSE(vek::is_known_packet(first[0]));

    // Listed first: passed over silently, and it stays on the list.
    give_phrase(wrong);
    give_phrase("right phrase");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED) << messages();
    EXPECT_EQ(read_file(path("out")), payload);
    ASSERT_EQ(listed_keys(), 1);
    EXPECT_EQ(std::memcmp(vek::given_pass_phrases->key, bad.key, 16), 0);
    // The wrong key is still listed at this point. Clearing the list makes the next run ask at the
    // terminal.
    vek::passphrase_free_all(&vek::given_pass_phrases);

    // Typed: a bad pass phrase, and the second attempt opens it.
    vektest::fake_terminal tty;
    tty.type(std::string(wrong) + "\rright phrase\r");
    const std::size_t before = messages().size();
    // Google Test allows one stderr capture at a time, so each start needs its matching
    // GetCapturedStderr before another can begin.
    testing::internal::CaptureStderr();
    EXPECT_EQ(decrypt(), vek::CKE_DECRYPTED);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(messages().substr(before), "\n\aError:  Bad pass phrase.\n"), 1u);
    EXPECT_EQ(read_file(path("out")), payload);
}

TEST_F(Conventional, WrongListedKeyInBatchModeFailsWithoutAsking) {
    give_phrase("right");
    ASSERT_EQ(encrypt("payload", false), 0);
    // Set only after the encryption, so that batch mode affects just the run under test.
    vek::settings.BATCHMODE = true;
    give_phrase("wrong");
    std::size_t before = messages().size();
    EXPECT_EQ(decrypt(), vek::CKE_FAILED);
    std::string printed = messages().substr(before);
    EXPECT_NE(printed.find("\nYou need a pass phrase to decrypt this file. "), std::string::npos);
    // This complaint belongs to typed phrases. A listed key that fails is dropped without it, and
    // batch mode then ends the run at the point where it would have asked.
    EXPECT_EQ(printed.find("Bad pass phrase"), std::string::npos);
    EXPECT_EQ(listed_keys(), 1);  // a key that failed stays
    EXPECT_EQ(read_file(path("out")), "");
}

TEST_F(Conventional, BatchModeWithoutAPhraseCannotEncrypt) {
    vek::settings.BATCHMODE = true;
    EXPECT_EQ(encrypt("payload", true), vek::CKE_FAILED);
    EXPECT_NE(messages().find("\nYou need a pass phrase to encrypt the file. "), std::string::npos);
}

TEST_F(Conventional, EmptyPassPhraseNeverEncrypts) {
    const std::string refused = "\n\aError: Empty pass phrase refused for encryption.\n";
    // Three ways to end up with an empty phrase: from the list, from pressing Enter twice, and
    // from standard input that is already at its end.
    struct {
        const char* what;
        bool listed;    // an empty phrase on the list (-z "", VEKPASSFD at its end)
        bool terminal;  // else no terminal and nothing on standard input
        std::string typed;
    } cases[] = {
        {"listed", true, true, ""},
        {"typed twice", false, true, "\r\r"},
        {"no input to type it from", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.listed) give_phrase("");
        const std::size_t before = messages().size();
        testing::internal::CaptureStderr();
        int rc;
        if (c.terminal) {
            // The terminal lives only inside this branch, so the last row really runs without one.
            vektest::fake_terminal tty;
            tty.type(c.typed);
            rc = encrypt("payload", true);
        } else {
            vektest::piped_stdin in("");
            rc = encrypt("payload", true);
        }
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, vek::CKE_FAILED);
        const std::string printed = messages().substr(before);
        EXPECT_EQ(count_of(printed, refused), 1u) << printed;
        // The working message must be absent, which shows that the refusal comes before any
        // encryption starts.
        EXPECT_EQ(printed.find("Just a moment"), std::string::npos);
        // For the listed row this means that the refused empty phrase was still taken off the
        // list.
        EXPECT_EQ(listed_keys(), 0);
    }
    // Decrypting, an empty listed phrase is still tried, then the next.
    give_phrase("k");
    // Compression matters here: the payload then begins with A3, a known packet. Plain "payload"
    // begins with 'p', which has no CTB bit, and even the right key would be passed over.
    ASSERT_EQ(encrypt("payload", true), 0);
    give_phrase("");
    give_phrase("k");
    EXPECT_EQ(decrypt(), vek::CKE_DECRYPTED) << messages();
    // Only the key that decrypted is consumed, so the one left is the empty phrase.
    EXPECT_EQ(listed_keys(), 1);
}

TEST_F(Conventional, TypedPhrasesGetTwoAttempts) {
    give_phrase("right");
    ASSERT_EQ(encrypt("payload", true), 0);
    const std::string bad = "\n\aError:  Bad pass phrase.\n";
    {
        vektest::fake_terminal tty;
        tty.type("first\rright\r");
        testing::internal::CaptureStderr();
        EXPECT_EQ(decrypt(), vek::CKE_DECRYPTED);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(count_of(messages(), bad), 1u);
        EXPECT_EQ(count_of(messages(), "Enter pass phrase: "), 2u);
        EXPECT_EQ(read_file(path("out")).substr(0, 2), hex("A3 01"));
    }
    {
        vektest::fake_terminal tty;
        // The right phrase waits in third place. A third attempt would succeed, so CKE_BAD_KEY
        // proves that asking stops after two.
        tty.type("first\rsecond\rright\r");
        std::size_t before = messages().size();
        testing::internal::CaptureStderr();
        EXPECT_EQ(decrypt(), vek::CKE_BAD_KEY);
        (void)testing::internal::GetCapturedStderr();
        std::string printed = messages().substr(before);
        EXPECT_EQ(count_of(printed, bad), 2u);
        EXPECT_EQ(count_of(printed, "Enter pass phrase: "), 2u);  // no third attempt
        // The successful run in the block above left an "out" file, so a failed run must also
        // clear away older output.
        EXPECT_FALSE(vektest::exists(path("out")));
    }
}

TEST_F(Conventional, TypedPhraseIsConfirmedForEncryption) {
    {
        vektest::fake_terminal tty;
        // The phrase is typed once and then again to confirm it. Decrypting with the listed form
        // afterwards shows that typed and listed phrases give the same key.
        tty.type("pw one\rpw one\r");
        testing::internal::CaptureStderr();
        ASSERT_EQ(encrypt(as_packet("typed"), false), 0);
        (void)testing::internal::GetCapturedStderr();
    }
    give_phrase("pw one");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    EXPECT_EQ(read_file(path("out")), as_packet("typed"));
}

TEST_F(Conventional, DamagedInputIsRefused) {
    give_phrase("k");
    ASSERT_EQ(encrypt(as_packet(vektest::noise_bytes(5000, 1)), false), 0);
    const std::string cipher = read_file(path("cipher"));
    // The whole message is 5016 bytes. Cut to 3000, its length field still promises 5011 but 2995
    // follow; cut to 12, seven of the ten prefix bytes remain; cut to 3, two of the four length
    // bytes. The last two rows have no encrypted-packet CTB at all, which is a plain failure and
    // not damage.
    struct {
        const char* what;
        std::string bytes;
        int rc;
        const char* message;
    } cases[] = {
        {"cut short", cipher.substr(0, 3000), vek::CKE_DAMAGED, "\n\aError: Decrypted plaintext is corrupted.\n"},
        {"prefix cut", cipher.substr(0, 12), vek::CKE_DAMAGED, "corrupted"},
        {"length field cut", cipher.substr(0, 3), vek::CKE_DAMAGED, "corrupted"},
        {"not encrypted", hex("A3 01 03 00"), vek::CKE_FAILED, "\a\nBad or missing CTB_CKE byte.\n"},
        {"empty", "", vek::CKE_FAILED, "Bad or missing CTB_CKE byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("cipher"), c.bytes);
        give_phrase("k");
        std::size_t before = messages().size();
        EXPECT_EQ(decrypt(), c.rc);
        EXPECT_NE(messages().substr(before).find(c.message), std::string::npos) << messages().substr(before);
        if (c.rc == vek::CKE_DAMAGED) {
            EXPECT_FALSE(vektest::exists(path("out")));
            EXPECT_EQ(listed_keys(), 1);  // only a key that decrypted is consumed
        }
        // Keys that failed stay listed, so without this the next row would count two.
        vek::passphrase_free_all(&vek::given_pass_phrases);
    }
}

TEST_F(Conventional, LengthCodeThreeIsReadToTheEnd) {
    give_phrase("k");
    ASSERT_EQ(encrypt(as_packet("to the very end"), false), 0);
    std::string cipher = read_file(path("cipher"));
    // A7 is the same packet type as A6 with length code 3, meaning no length field. The five
    // header bytes are replaced by this single one, and the body runs to the end of the file.
    write_file(path("cipher"), hex("A7") + cipher.substr(5));
    give_phrase("k");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    EXPECT_EQ(read_file(path("out")), as_packet("to the very end"));
}

TEST_F(Conventional, QuietRunsPrintNothing) {
    vek::settings.quiet = true;
    give_phrase("k");
    ASSERT_EQ(encrypt("data", true), 0);
    give_phrase("k");
    ASSERT_EQ(decrypt(), vek::CKE_DECRYPTED);
    // The whole log is compared, so encryption, compression and decryption must all have been
    // silent.
    EXPECT_EQ(messages(), "");
}

TEST_F(Conventional, DiagnosticsNameTheInputOfTheRun) {
    vek::settings.diagnostics = true;
    struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"letter.txt", "\nCompressing [letter.txt] compressed.  "},
        {"stdin", "\nCompressing [stdin] compressed.  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        input_name = c.name;
        give_phrase("k");
        std::size_t before = messages().size();
        EXPECT_EQ(encrypt("some data", true), 0);
        EXPECT_NE(messages().substr(before).find(c.shown), std::string::npos) << messages().substr(before);
    }
}

// Messages made by another implementation decrypt to the plaintexts.
TEST_F(Conventional, ForeignMessagesDecrypt) {
    const std::string fixtures = std::string(VEK_TEST_FIXTURES) + "/foreign/";
    struct {
        const char* file;
        bool compressed;
        char mode;
        const char* plain;
    } cases[] = {
        {"conv-plain.vek", false, 'b', "plain.bin"},
        {"conv-compressed.vek", true, 'b', "plain.bin"},
        {"conv-text.vek", true, 't', "plain.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        give_phrase("fixture pass");
        const std::string in = fixtures + c.file;
        ASSERT_EQ(vek::idea_decryptfile(in.c_str(), path("layer1").c_str()), vek::CKE_DECRYPTED) << messages();
        std::string literal = path("layer1");
        const int first = static_cast<unsigned char>(read_file(literal)[0]);
        EXPECT_EQ(vek::ctb_type(first) == vek::CTB_COMPRESSED, c.compressed);
        if (c.compressed) {
            ASSERT_EQ(vek::expand_compressed(literal.c_str(), path("layer2").c_str()), 1);
            literal = path("layer2");
        }
        // The name's length is a single byte in the packet, so 255 characters and the ending null
        // are the most this has to hold.
        char name[256];
        char mode;
        ASSERT_EQ(vek::strip_literal(literal.c_str(), path("plain").c_str(), name, sizeof name, &mode), 0);
        EXPECT_EQ(mode, c.mode);
        EXPECT_STREQ(name, c.plain);
        EXPECT_EQ(read_file(path("plain")), read_file(fixtures + c.plain));
    }
}

}  // namespace
