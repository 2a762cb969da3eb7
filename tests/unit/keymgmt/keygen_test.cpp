// The key generation dialogue, run in-process with answers on standard
// input (no terminal) and a deterministic random pool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "../packet/key_fixture.h"
#include "crypto/random.h"
#include "keymgmt/keygen.h"
#include "packet/keys.h"
#include "packet/usage.h"
#include "support/exit_status.h"
#include "support/globals.h"
#include "support/passphrases.h"
#include "support/tempfiles.h"

using keytest::bytes;
using keytest::operator+;

namespace {

// Runs key generation inside a scratch directory that holds the keyrings, the seed file and the
// temporary files alike. dir.list() therefore reveals whatever a run leaves behind, and several
// tests rely on that.
class Keygen : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
    std::string secring, pubring;

    void SetUp() override {
        vek::reset_settings();
        keytest::clear_passphrase_lists();
        vek::select_precision(vek::MPI_MAX_UNITS);
        secring = dir.path("secring.vek");
        pubring = dir.path("pubring.vek");
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", secring.c_str());
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", pubring.c_str());
        std::snprintf(vek::settings.RANDSEED, sizeof vek::settings.RANDSEED, "%s", dir.path("randseed.bin").c_str());
        ASSERT_EQ(vek::set_tmp_directory(dir.dir.c_str()), 0);
        vek::set_temp_home(nullptr);
        const std::uint8_t seed[] = "key generation tests";
        // A fixed seed makes the random pool repeat from run to run, so a failure can be
        // reproduced.
        vek::random_set_deterministic_for_tests(seed, sizeof seed);
    }
    void TearDown() override {
        vek::random_reset_for_tests();
        keytest::clear_passphrase_lists();
        // Temporary files are removed while the directory they were made in is still set.
        vek::remove_all_temps();
        (void)vek::set_tmp_directory("");
        vek::set_temp_home(nullptr);
        vek::reset_settings();
        vek::select_precision(vek::MPI_MAX_UNITS);
    }

    struct outcome {
        int status;
        std::string messages;
    };
    // Runs "-kg" with `operands`, the user ID given as with -u (or typed
    // when null), and `typed` at the keyboard.
    outcome generate(std::vector<const char*> operands, const char* user_id, const std::string& typed) {
        // user_given stays set after the call. A test that wants the user ID typed in a later run
        // has to clear it first, or the previous ID is used again.
        if (user_id != nullptr) {
            vek::settings.user_given = true;
            std::snprintf(vek::settings.MYNAME, sizeof vek::settings.MYNAME, "%s", user_id);
        }
        keytest::message_capture messages;
        keytest::typed_answers answers(typed);
        outcome out;
        out.status = vek::key_command_generate(operands.data(), static_cast<int>(operands.size()));
        out.messages = messages.take();
        // An answer left over means that fewer questions were asked than the test expects, so
        // every run also checks the number of prompts.
        EXPECT_EQ(answers.unread(), 0) << "answers left unread";
        return out;
    }

    // The packets of a keyring file.
    static std::vector<bytes> packets(const std::string& path) {
        return keytest::split_packets(keytest::read_file(path));
    }
};

// An empty part is found in any text, which matters for the table rows below that expect no extra
// message.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(KeygenSize, AnswersAndClamping) {
    // The number is read from the leading digits, and 0 means no usable answer. 1, 2 and 3 are
    // menu choices even with leading zeros ("0002" gives 1535); other values are held within 384
    // to 8192. 70000 would wrap to 4464 in 16 bits, and the 20-digit number exceeds a signed
    // 64-bit integer, yet both must give 8192.
    struct {
        const char* text;
        int bits;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"abc", 0},
        {"x1024", 0},
        {"1", 1024},
        {"2", 1535},
        {"3", 2048},
        {"4", 384},
        {"100", 384},
        {"384", 384},
        {"385", 385},
        {"1024x", 1024},
        {"8192", 8192},
        {"8193", 8192},
        {"9000", 8192},
        {"70000", 8192},
        {"99999", 8192},
        {"0002", 1535},
        {"12345678901234567890", 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(vek::keygen_modulus_bits(c.text), c.bits);
    }
}

TEST_F(Keygen, ProtectedKeyGoesIntoNewKeyringsLaidOutAsKeyFiles) {
    const char uid[] = "Carol Test <carol@example.org>";
    // The phrase is typed twice, the second time as confirmation. The size comes as an operand, so
    // the menu must not appear.
    const outcome r = generate({"384"}, uid, "carol pass\ncarol pass\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages, "\nGenerating an RSA key with a 384-bit modulus.\n"));
    EXPECT_TRUE(has(r.messages, "Generating RSA key-pair with UserID \"Carol Test <carol@example.org>\".\n"));
    EXPECT_TRUE(has(r.messages, "\nYou need a pass phrase to protect your RSA secret key.\n"));
    EXPECT_TRUE(has(r.messages, "\nNote that key generation is a lengthy process.\n"));
    // 27 is the length of the expected text, bell and newline included, so this checks that the
    // messages end with it.
    EXPECT_EQ(r.messages.substr(r.messages.size() - 27), "\aKey generation completed.\n");
    EXPECT_FALSE(has(r.messages, "Pick your RSA key size"));

    const std::vector<bytes> sec = packets(secring), pub = packets(pubring);
    // The secret keyring holds just certificate and user ID; trust packets and the key's own
    // certification go to the public one.
    ASSERT_EQ(sec.size(), 2u);
    ASSERT_EQ(pub.size(), 6u);
    EXPECT_EQ(sec[0][0], 0x95);
    EXPECT_EQ(sec[1], keytest::user_id_packet(uid));
    EXPECT_EQ(pub[0][0], 0x99);
    EXPECT_EQ(pub[1], keytest::trust_packet(0x87));
    EXPECT_EQ(pub[2], keytest::user_id_packet(uid));
    EXPECT_EQ(pub[3], keytest::trust_packet(0x03));
    // AUTOSIGN: the new key certifies its own user ID (class 0x10, signer
    // its own key ID), with the trust byte of the user's own certification.
    ASSERT_GT(pub[4].size(), 18u);
    EXPECT_EQ(pub[4][0], 0x89);
    EXPECT_EQ(pub[4][5], 0x10);
    // The key ID is the low 8 bytes of the modulus. In the certificate they stand before the last
    // 3 bytes, which are the exponent 17 as a two-byte length and one value byte.
    EXPECT_EQ(bytes(pub[4].begin() + 10, pub[4].begin() + 18), bytes(pub[0].end() - 3 - 8, pub[0].end() - 3));
    EXPECT_EQ(pub[5], keytest::trust_packet(0xC7));
    // The public certificate is the secret one's public part.
    const std::size_t public_body = pub[0].size() - 3;
    EXPECT_EQ(bytes(pub[0].begin() + 3, pub[0].end()),
              bytes(sec[0].begin() + 3, sec[0].begin() + 3 + static_cast<long>(public_body)));
    // The byte right after the public part tells whether the secret numbers are enciphered; it is
    // 1 here and 0 for an unprotected key.
    EXPECT_EQ(sec[0][3 + public_body], 1);  // protected

    keytest::key_numbers key;
    // Without a phrase the key must report itself locked; the same call with the phrase then
    // succeeds, so the failure is due to the protection.
    EXPECT_EQ(keytest::read_secret(secring, nullptr, key), vek::KEYRING_LOCKED);
    std::string read_uid;
    ASSERT_EQ(keytest::read_secret(secring, "carol pass", key, &read_uid), 0);
    EXPECT_EQ(read_uid, uid);
    EXPECT_EQ(vek::mpi_bits(key.n), 384);
    EXPECT_EQ(key.e[0], 17u);
    EXPECT_EQ(key.validity, 0u);
    // The smaller prime is stored as p.
    EXPECT_LT(vek::mpi_cmp(key.p, key.q), 0);

    struct stat st {};
    ASSERT_EQ(stat(secring.c_str(), &st), 0);
    // Only the owner may read or write the secret keyring.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The phrase is remembered for the rest of the run.
    std::uint8_t phrase_key[16];
    keytest::passphrase_key("carol pass", phrase_key);
    ASSERT_NE(vek::env_pass_phrases, nullptr);
    EXPECT_EQ(std::memcmp(vek::env_pass_phrases->key, phrase_key, 16), 0);
    // No temporary files are left behind.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"pubring.vek", "secring.vek"}));
}

TEST_F(Keygen, SecondKeyGoesFirstAndEmptyPhraseLeavesItUnprotected) {
    ASSERT_EQ(generate({"384"}, "First <1@x>", "one\none\n").status, 0);
    // Kept to show that the second run puts its key in front and leaves the older bytes as they
    // were.
    const bytes old_sec = keytest::read_file(secring), old_pub = keytest::read_file(pubring);
    // generate() set this for the first key; left on, the typed line would not be taken as the
    // user ID.
    vek::settings.user_given = false;
    // The user ID is typed this time; the pass phrase is left empty twice.
    const outcome r = generate({"384"}, nullptr, "Second <2@x>\n\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages, "\nEmpty pass phrase: the secret key will be stored unprotected.\n"));
    EXPECT_TRUE(has(r.messages,
                    "\nYou need a user ID for your public key.  The desired form for this\n"
                    "user ID is your name, followed by your E-mail address enclosed in\n"
                    "<angle brackets>, if you have an E-mail address.\n"
                    "Form: Real Name (comment) <email> (options)\n"
                    "  Optional options: ENCR, SIGN, EXPIRE:yyyy-mm-dd\n"
                    "Enter a user ID for your public key: \n"));

    const bytes sec = keytest::read_file(secring), pub = keytest::read_file(pubring);
    ASSERT_GT(sec.size(), old_sec.size());
    // The old contents must be the exact tail of the new file, which shows both the position of
    // the new key and that the older one was not rewritten.
    EXPECT_EQ(bytes(sec.end() - static_cast<long>(old_sec.size()), sec.end()), old_sec);
    EXPECT_EQ(bytes(pub.end() - static_cast<long>(old_pub.size()), pub.end()), old_pub);
    EXPECT_EQ(keytest::read_file(dir.path("secring.bak")), old_sec);
    EXPECT_EQ(keytest::read_file(dir.path("pubring.bak")), old_pub);

    keytest::key_numbers key;
    std::string uid;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key, &uid), 0);  // no cipher needed
    EXPECT_EQ(uid, "Second <2@x>");
    const std::vector<bytes> parts = keytest::split_packets(sec);
    // Two packets, certificate and user ID, for each of the two keys.
    ASSERT_EQ(parts.size(), 4u);
    // The index adds up the fields before the cipher byte: 3 for tag and length, 8 for version,
    // time, validity and algorithm, 2 + 48 for n and 2 + 1 for e, which makes 64.
    EXPECT_EQ(parts[0][3 + 8 + 2 + 48 + 2 + 1], 0);  // the cipher byte after n (384 bits) and e (17)
    // Only the first key's phrase is remembered.
    ASSERT_NE(vek::env_pass_phrases, nullptr);
    // An empty phrase adds no entry, so the list still has one.
    EXPECT_EQ(vek::env_pass_phrases->next, nullptr);
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"pubring.bak", "pubring.vek", "secring.bak", "secring.vek"}));
}

TEST_F(Keygen, MenuAnswerSizesAndPatterns) {
    // A menu answer of 100 is clamped up to 384.
    outcome r = generate({}, "Menu <m@x>", "100\n\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages,
                    "\nPick your RSA key size:\n    1)  1024 bits- User grade, fast but less secure\n"
                    "    2)  1535 bits- Regional CA grade, medium speed, good security\n"
                    "    3)  2048 bits- Root CA grade, slow, high security\n"
                    "Choose 1, 2, or 3, or enter desired number of bits (384...8192): "));
    keytest::key_numbers key;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key), 0);
    EXPECT_EQ(vek::mpi_bits(key.n), 384);

    // Exponent size 3 and primes of the pattern (3, 3): p, q = 3 mod 4.
    r = generate({"400", "3", "3", "3", "3", "3"}, "Pattern <p@x>", "\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key), 0);
    EXPECT_EQ(vek::mpi_bits(key.n), 400);
    // The lowest unit of a number is at index 0, so its two low bits give the prime modulo 4.
    EXPECT_EQ(key.p[0] & 3, 3u);
    EXPECT_EQ(key.q[0] & 3, 3u);
    // An exponent of 3 bits is below 8.
    EXPECT_LT(key.e[0], 8u);

    // Menu choice 2 is 1535 bits, not 1536.
    r = generate({"2"}, "Regional <r@x>", "\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages, "Generating an RSA key with a 1535-bit modulus.\n"));
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key), 0);
    EXPECT_EQ(vek::mpi_bits(key.n), 1535);
}

TEST_F(Keygen, ExpiryOptionSetsTheStoredValidity) {
    const char uid[] = "Expiring <e@x> (SIGN EXPIRE:2099-12-31)";
    ASSERT_EQ(generate({"384"}, uid, "\n\n").status, 0);
    keytest::key_numbers key;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key), 0);
    std::uint16_t expected = 0;
    // Computes the expected validity from the creation time stored in the key, so the result does
    // not depend on the day the test runs.
    EXPECT_EQ(vek::check_key_usage(uid, &key.created, &key.created, &expected), 2);
    // The validity counts days, and 25000 of them are about 68 years. The bound keeps two zero
    // values from passing as equal.
    EXPECT_GT(expected, 25000);
    EXPECT_EQ(key.validity, expected);
}

TEST_F(Keygen, FailuresEndWithKeygenErrorAndNoKeyrings) {
    // Covers unusable sizes, an empty user ID, an expiry date already past and malformed dates.
    // 2099-02-29 fails because 2099 is no leap year, and 2099-04-31 because April has 30 days.
    // Rows with an empty message expect just the general error text.
    struct {
        std::vector<const char*> operands;
        const char* user_id;
        const char* typed;
        const char* message;  // besides "\aKeygen error. "
    } cases[] = {
        {{"x384"}, "A <a@x>", "", ""},
        {{"0"}, "A <a@x>", "", ""},
        {{}, "A <a@x>", "\n", ""},     // empty size answer
        {{}, "A <a@x>", "big\n", ""},  // starts with a letter
        {{"384"}, nullptr, "\n", ""},  // empty user ID
        {{"384"}, "Old <o@x> (EXPIRE:1999-01-01)", "", "\aWith that EXPIRE date the key would be expired at once.\n"},
        {{"384"}, "Bad <b@x> (EXPIRE:2020-13-45)", "", "The user ID typed in has garbled options!\n"},
        {{"384"}, "Bad <b@x> (EXPIRE:2099-02-29)", "", "The user ID typed in has garbled options!\n"},
        {{"384"}, "Bad <b@x> (EXPIRE:2099-04-31)", "", "The user ID typed in has garbled options!\n"},
        {{"384"}, "Bad <b@x> (EXPIRE:soon)", "", "The user ID typed in has garbled options!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operands.empty() ? std::string("menu ") + c.typed : c.operands[0]);
        vek::settings.user_given = false;
        // Cleared for each row, so that the exit code checked below was set by this run and not by
        // the one before.
        vek::settings.pending_exit_code = 0;
        const outcome r = generate(c.operands, c.user_id, c.typed);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(vek::settings.pending_exit_code, vek::EXIT_KEYGEN_ERROR);
        EXPECT_TRUE(has(r.messages, std::string(c.message) + "\aKeygen error. ")) << r.messages;
        // These failures have to come before the pass phrase is asked for.
        EXPECT_FALSE(has(r.messages, "Enter pass phrase"));
        EXPECT_TRUE(dir.list().empty());
    }
    // Batch mode and filter mode leave nobody to answer questions, so the command returns 5
    // instead of the -1 of the rows above.
    vek::settings.BATCHMODE = true;
    EXPECT_EQ(generate({"384"}, "A <a@x>", "").status, 5);
    vek::settings.BATCHMODE = false;
    vek::settings.filter_io = true;
    EXPECT_EQ(generate({"384"}, "A <a@x>", "").status, 5);
    EXPECT_TRUE(dir.list().empty());
}

// A key that could not be stored is not worth the questions: the keyrings'
// directory is checked first.
TEST_F(Keygen, UnwritableKeyringEndsItBeforeTheFirstQuestion) {
    // The directories in this path do not exist, and the empty listing at the end shows that the
    // command does not create them.
    const std::string missing = dir.path("no/such/secring.vek");
    std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", missing.c_str());
    // Neither operands, user ID nor input are given, so a check made after the first question
    // would show in the messages as the size menu.
    const outcome r = generate({}, nullptr, "");
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(vek::settings.pending_exit_code, vek::EXIT_KEYGEN_ERROR);
    EXPECT_TRUE(has(r.messages, "\n\aKey ring '" + missing + "' can't be written: No such file or directory\n"))
        << r.messages;
    EXPECT_TRUE(has(r.messages, "\aKeygen error. "));
    EXPECT_FALSE(has(r.messages, "Pick your RSA key size"));
    EXPECT_TRUE(dir.list().empty());
}

// Without a terminal, running out of input at the pass phrase is no choice
// to leave the key unprotected.
TEST_F(Keygen, EndOfInputAtThePassPhraseStoresNothing) {
    // The empty text ends the input at the phrase itself, the second one at its confirmation. Two
    // empty lines, by contrast, are a valid choice of an unprotected key in the tests above.
    for (const char* typed : {"", "phrase\n"}) {
        SCOPED_TRACE(typed);
        vek::settings.pending_exit_code = 0;
        const outcome r = generate({"384"}, "A <a@x>", typed);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(vek::settings.pending_exit_code, vek::EXIT_KEYGEN_ERROR);
        EXPECT_TRUE(has(r.messages, "\n\aNo pass phrase could be read (end of input).\n\aKeygen error. "))
            << r.messages;
        EXPECT_FALSE(has(r.messages, "stored unprotected"));
        EXPECT_FALSE(has(r.messages, "lengthy process"));
        EXPECT_TRUE(dir.list().empty());
    }
}

TEST_F(Keygen, PassedExpiryDateIsAskedAgainWhenTyped) {
    // A typed user ID with a past date is asked for again, while the same mistake in an ID given
    // as with -u ends the command. The two empty lines at the end answer the pass phrase
    // questions.
    const outcome r = generate({"384"}, nullptr, "Old <o@x> (EXPIRE:2001-01-01)\nNew <n@x> (EXPIRE:2099-12-31)\n\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages,
                    "Enter a user ID for your public key: \n"
                    "\aWith that EXPIRE date the key would be expired at once.\n"
                    "Enter a user ID for your public key: \n"))
        << r.messages;
    EXPECT_FALSE(has(r.messages, "garbled"));
    keytest::key_numbers key;
    std::string uid;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key, &uid), 0);
    EXPECT_EQ(uid, "New <n@x> (EXPIRE:2099-12-31)");
    EXPECT_GT(key.validity, 0u);
}

// A typed answer longer than its room is cut, and the rest of its line does
// not answer the next question.
TEST_F(Keygen, OverlongSizeAnswerDoesNotAnswerTheUserIdQuestion) {
    // The size comes from the digits. Had "Mallory" stayed in the input, it would have become the
    // user ID, and the line meant for the user ID would have been read as the pass phrase.
    const outcome r = generate({}, nullptr, "00384Mallory\nReal <r@x>\n\n\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_TRUE(has(r.messages, "Generating an RSA key with a 384-bit modulus.\n"));
    keytest::key_numbers key;
    std::string uid;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key, &uid), 0);
    EXPECT_EQ(uid, "Real <r@x>");
}

TEST_F(Keygen, DiagnosticsShowTheKeyIdAndAskBeforeSecretNumbers) {
    vek::settings.diagnostics = true;
    // The two empty lines are for the pass phrase, and the "n" declines the display of the secret
    // numbers. generate() reports an error if that last question is never asked.
    const outcome r = generate({"384"}, "Loud <l@x>", "\n\nn\n");
    ASSERT_EQ(r.status, 0) << r.messages;
    keytest::key_numbers key;
    ASSERT_EQ(keytest::read_secret(secring, nullptr, key), 0);
    std::uint8_t id[8];
    // Derives the ID from the stored modulus, so the messages are checked against the key that was
    // really written.
    vek::key_id_of_modulus(key.n, id);
    EXPECT_TRUE(has(r.messages, std::string("Key ID ") + vek::key_id_text(id) + "\n"));
    EXPECT_TRUE(has(r.messages, "Display secret components (y/N)?"));
    EXPECT_TRUE(has(r.messages, "384-bit secret key written to file '"));
    EXPECT_TRUE(has(r.messages, "384-bit public key written to file '"));
}
