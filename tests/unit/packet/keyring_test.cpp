// Keyring search, secret-key unlocking, and the user ID and signature
// lookups inside a key, on the foreign keyrings and variants of them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "key_fixture.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "support/passphrases.h"

using keytest::bytes;
using keytest::operator+;

namespace {

// Offsets in keyring-both.vek.
constexpr long ALICE_AT = 0, ALICE_CERT_LENGTH = 0x90, ALICE_UID_AT = 0x93, ALICE_SIG_AT = 0xb9;
// Offsets count from the start of the file and follow from the packet sizes: Alice's certificate
// ends at 0x90, and a 3-byte trust packet puts her user ID at 0x93. That packet is 35 bytes and
// another trust packet follows, so 0x93 + 35 + 3 = 0xb9 for her signature. Its 152 bytes and a
// last trust packet lead to Bob at 0x154. A change to the fixture file moves all of these.
constexpr long BOB_AT = 0x154, BOB_CERT_LENGTH = 0x70;

const char ALICE_UID[] = "Alice Fixture <alice@example.org>";
const char BOB_UID[] = "Bob Fixture <bob@example.org>";

// Works on a private copy of the two-key public ring, so a test may rewrite `ring` without
// touching the fixture. `both` keeps the original bytes as the base for damaged or extended
// variants. The key IDs are computed from the ring itself instead of being written down here, so
// the expected texts follow the fixture keys.
class Keyring : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
    std::string ring;
    bytes both;
    std::uint8_t alice_id[8]{}, bob_id[8]{};
    std::string alice_text, bob_text;

    // The settings, pass-phrase lists and precision are globals that outlive a test, so they are
    // reset before anything is read. The ring has to be on disk before read_id, which opens it by
    // path.
    void SetUp() override {
        vek::reset_settings();
        keytest::clear_passphrase_lists();
        vek::select_precision(vek::MPI_MAX_UNITS);
        both = keytest::read_file(keytest::foreign("keyring-both.vek"));
        ring = dir.path("ring.vek");
        keytest::write_file(ring, both);
        read_id(ALICE_AT, alice_id);
        read_id(BOB_AT, bob_id);
        alice_text = vek::key_id_text(alice_id);
        bob_text = vek::key_id_text(bob_id);
    }
    // Keys left in the global lists would be tried by the next test that unlocks something, and a
    // search leaves the precision at the size of the key it found.
    void TearDown() override {
        keytest::clear_passphrase_lists();
        vek::reset_settings();
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
    // Parses the certificate at `at` for its modulus alone and derives the key ID from that. A
    // failed ASSERT returns from this helper, not from SetUp, so the test would then carry on with
    // the ID still zero.
    void read_id(long at, std::uint8_t id[8]) {
        vek::keyring_reader f;
        ASSERT_TRUE(f.open(ring.c_str()));
        ASSERT_EQ(f.seek(at), 0);
        vek::mpi n;
        ASSERT_EQ(vek::parse_keyring_packet(f, nullptr, {.n = n}), 0);
        vek::key_id_of_modulus(n, id);
    }

    // What one search hands back. `result` starts at 99 so that a value which was not assigned
    // does not look like success, and `user_id` and `path` hold the buffers as the search left
    // them.
    struct found {
        int result = 99;
        vek::key_location where;
        std::string user_id;
        std::string path;
        std::uint32_t created = 0;
        int bits = 0;
    };
    // A search of `path` (default: the test ring) by string or key ID.
    found find(int flags, const std::string& search, const std::uint8_t* key_id = nullptr, std::string path = "") {
        found out;
        // The file name is passed in a writable buffer because the search may replace it, with an
        // added extension or with a name the user typed. The final content comes back as `path`.
        char buffer[4096];
        std::snprintf(buffer, sizeof buffer, "%s", path.empty() ? ring.c_str() : path.c_str());
        char uid[vek::USER_ID_BUFFER];
        // This buffer works both ways: it carries the search string in and the user ID of the
        // found key out. After a failed search it says nothing reliable about a key.
        std::snprintf(uid, sizeof uid, "%s", search.c_str());
        vek::mpi n;
        out.result = vek::keyring_find_key(flags, buffer, sizeof buffer, &out.where, key_id, &out.created, nullptr, uid,
                                           n, nullptr);
        out.user_id = uid;
        out.path = buffer;
        // The modulus is measured after success only; otherwise `bits` stays 0.
        if (out.result == 0) out.bits = vek::mpi_bits(n);
        return out;
    }
};

}  // namespace

// A key ID argument selects the mode. With one, a "0x" search looks for its digits anywhere in the
// eight-digit ID text, and other text matches as a fragment of the user ID. With null, the whole
// strings must be equal, which is why "alice" fails against "Alice <a@x>" there. Letter case is
// ignored both ways.
TEST_F(Keyring, SearchStringMatching) {
    const std::uint8_t id[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xAB, 0xCD};  // key ID text 5566ABCD
    struct {
        const char* user_id;
        const char* search;
        bool with_key_id;
        bool expected;
    } cases[] = {
        {"Alice <a@x>", "", true, true},
        {"Alice <a@x>", nullptr, false, true},
        {"", "a", true, false},
        {nullptr, "a", true, false},
        {"Alice <a@x>", "LICE", true, true},
        {"ALICE <A@X>", "alice <a@x>", false, true},
        {"Alice <a@x>", "alice", false, false},
        {"Alice <a@x>", "bob", true, false},
        {"Alice", "Alice and more", true, false},
        {"Alice", "0x66ab", true, true},
        {"Alice", "0X5566ABCD", true, true},
        {"Alice", "0x1122", true, false},  // the high bytes are not in the text
        {"Alice", "0x", true, true},
        {"0x66ab", "0x66ab", false, true},  // without a key ID: compared as text
        {"Stra\xdf"
         "e",
         "STRA\xdf"
         "E",
         true, true},  // only ASCII letters fold
        {"\xc4rger", "\xe4rger", true, false},
    };
    for (const auto& c : cases) {
        // A std::string must not be built from a null pointer, so the null rows get a placeholder
        // in the trace.
        SCOPED_TRACE(std::string(c.user_id ? c.user_id : "(null)") + " / " + (c.search ? c.search : "(null)"));
        EXPECT_EQ(vek::search_string_matches(c.user_id, c.search, c.with_key_id ? id : nullptr), c.expected);
    }
}

// Both user IDs contain "fixture", so that row shows that file order decides. The key ID rows take
// slices of the computed text: substr(2, 4) is digits 3 to 6 of the eight, and substr(3) the last
// five.
TEST_F(Keyring, FindsByUserIdFragmentAndKeyIdInAnyCase) {
    keytest::message_capture messages;
    struct {
        std::string search;
        long position;
        long length;
        const char* user_id;
    } cases[] = {
        {"ALICE", ALICE_AT, ALICE_CERT_LENGTH, ALICE_UID},
        {"bob@EXAMPLE", BOB_AT, BOB_CERT_LENGTH, BOB_UID},
        {"fixture", ALICE_AT, ALICE_CERT_LENGTH, ALICE_UID},  // the first match wins
        {"", ALICE_AT, ALICE_CERT_LENGTH, ALICE_UID},
        {"0x" + bob_text, BOB_AT, BOB_CERT_LENGTH, BOB_UID},
        {"0X" + bob_text.substr(2, 4), BOB_AT, BOB_CERT_LENGTH, BOB_UID},  // anywhere in the 8 digits
        {"0x" + alice_text.substr(3), ALICE_AT, ALICE_CERT_LENGTH, ALICE_UID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        const found f = find(0, c.search);
        ASSERT_EQ(f.result, 0);
        EXPECT_EQ(f.where.position, c.position);
        EXPECT_EQ(f.where.length, c.length);
        EXPECT_EQ(f.user_id, c.user_id);
        EXPECT_EQ(f.created, 1798000000u);
    }
    // With a key ID given, the ID picks the key and the uid buffer is filled with the owner's user
    // ID on return.
    const found by_id = find(0, "", bob_id);
    ASSERT_EQ(by_id.result, 0);
    EXPECT_EQ(by_id.where.position, BOB_AT);
    EXPECT_EQ(by_id.user_id, BOB_UID);
    EXPECT_EQ(by_id.bits, 768);
    // The search leaves the global precision fitted to the modulus it found: 768 bits in 24 units,
    // or 32 bits each. Code that goes on to handle a larger key has to raise it again first.
    EXPECT_EQ(vek::precision_units, 24);
    EXPECT_EQ(messages.take(), "");
}

TEST_F(Keyring, NotFoundMessagesQuietFlagAndBatchMode) {
    // Batch mode keeps a failed search from asking for another file name, so the messages can be
    // compared whole and no test input is needed.
    vek::settings.BATCHMODE = true;
    {
        keytest::message_capture messages;
        EXPECT_EQ(find(0, "carol").result, vek::KEY_NOT_FOUND);
        EXPECT_EQ(messages.take(), "\n\aKey matching userid 'carol' not found in file '" + ring + "'.\n");
    }
    {
        keytest::message_capture messages;
        // The message shows the last four bytes of the ID, AB CD 00 12, as ABCD0012; the first
        // four do not appear.
        const std::uint8_t id[8] = {1, 2, 3, 4, 0xAB, 0xCD, 0x00, 0x12};
        EXPECT_EQ(find(0, "", id).result, vek::KEY_NOT_FOUND);
        EXPECT_EQ(messages.take(), "\n\aKey matching expected Key ID ABCD0012 not found in file '" + ring + "'.\n");
    }
    {
        keytest::message_capture messages;
        EXPECT_EQ(find(vek::FIND_QUIET, "carol").result, vek::KEY_NOT_FOUND);
        // The quiet flag covers a missing file as well as a missing key.
        EXPECT_EQ(find(vek::FIND_QUIET, "alice", nullptr, dir.path("none.vek")).result, vek::KEY_NOT_FOUND);
        EXPECT_EQ(messages.take(), "");
    }
    {
        keytest::message_capture messages;
        const std::string missing = dir.path("none.vek");
        EXPECT_EQ(find(0, "alice", nullptr, missing).result, vek::KEY_NOT_FOUND);
        EXPECT_EQ(messages.take(), "\n\aKeyring file '" + missing + "' does not exist. \n");
    }
    // An empty file name counts as not found. The call also passes null for the outputs it does
    // not want, so those have to stay optional.
    char empty[8] = "";
    char uid[vek::USER_ID_BUFFER] = "alice";
    EXPECT_EQ(vek::keyring_find_key(0, empty, sizeof empty, nullptr, nullptr, nullptr, nullptr, uid, nullptr, nullptr),
              vek::KEY_NOT_FOUND);
}

TEST_F(Keyring, NameWithoutExtensionIsRetriedWithVek) {
    // No file is called "ring", so the search opens "ring.vek" and reports that name through the
    // path buffer.
    const found f = find(0, "bob", nullptr, dir.path("ring"));
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.path, ring);
    // A name with an extension is left alone.
    vek::settings.BATCHMODE = true;
    keytest::message_capture quiet;
    const found g = find(0, "bob", nullptr, dir.path("ring.key"));
    EXPECT_EQ(g.result, vek::KEY_NOT_FOUND);
    EXPECT_EQ(g.path, dir.path("ring.key"));
}

// A failed search outside batch mode prompts for another ring and repeats there. The secret-ring
// flag changes the word used in the prompt; the public ring offered here is still accepted.
TEST_F(Keyring, MissingKeyOffersAnotherFile) {
    const std::string other = dir.path("other.vek");
    keytest::write_file(other, keytest::read_file(keytest::foreign("bob/pubring.vek")));
    keytest::write_file(ring, keytest::read_file(keytest::foreign("alice/pubring.vek")));
    {
        keytest::message_capture messages;
        // The typed name lacks its extension on purpose: it goes through the same ".vek" retry as
        // a name passed by the caller, so `path` ends up as the full name.
        keytest::typed_answers typed(dir.path("other") + "\n");
        const found f = find(vek::FIND_SECRET_RING, "bob");
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.path, other);
        EXPECT_EQ(f.where.position, 0);
        EXPECT_NE(messages.take().find("not found in file '" + ring + "'.\nEnter secret key filename: "),
                  std::string::npos);
    }
    {
        keytest::message_capture messages;
        // An empty answer declines the offer and ends the search as not found.
        keytest::typed_answers typed("\n");
        EXPECT_EQ(find(0, "bob").result, vek::KEY_NOT_FOUND);
        EXPECT_NE(messages.take().find("Enter public key filename: "), std::string::npos);
    }
    {
        // With filter_io set there must be no prompt even though an answer is waiting, so the
        // input has to be left unread.
        vek::settings.filter_io = true;
        keytest::message_capture messages;
        keytest::typed_answers typed(other + "\n");
        EXPECT_EQ(find(0, "bob").result, vek::KEY_NOT_FOUND);
        EXPECT_EQ(messages.take().find("Enter"), std::string::npos);
        EXPECT_GT(typed.unread(), 0);
    }
}

// Disabling hides a key from searches by user ID but not from a search by key ID, so a packet that
// names its key by ID can still be matched with it.
TEST_F(Keyring, DisabledKeysAreSkippedByUserIdOnly) {
    bytes disabled = both;
    // The trust packet follows the certificate as B0 01 value, so its value byte is at 0x90 + 2 =
    // 0x92. The bit 0x20 in it marks the key disabled.
    disabled[ALICE_CERT_LENGTH + 2] = 0x87 | 0x20;  // Alice's key trust byte
    keytest::write_file(ring, disabled);
    EXPECT_EQ(find(0, "fixture").where.position, BOB_AT);
    EXPECT_EQ(find(0, "").where.position, BOB_AT);  // the default key is the first one not disabled
    vek::settings.BATCHMODE = true;
    {
        keytest::message_capture quiet;
        EXPECT_EQ(find(0, "alice").result, vek::KEY_NOT_FOUND);
    }
    EXPECT_EQ(find(vek::FIND_INCLUDE_DISABLED, "alice").result, 0);
    const found by_id = find(0, "", alice_id);
    EXPECT_EQ(by_id.result, 0);
    EXPECT_EQ(by_id.where.position, ALICE_AT);
}

// One revoked key is handled three ways, depending on the flags: with none it is returned as
// usual, with FIND_REFUSE_REVOKED it is passed over with a message, and with FIND_MARK_REVOKED it
// is located but reported as KEY_REVOKED. The certificate's class, 0x20, and its place before the
// first user ID make it a revocation of the key; its signature integer is filler.
TEST_F(Keyring, RevokedKeysRefusedOrMarked) {
    // Alice's key with her compromise certificate after its trust packet.
    const bytes revoked = bytes(both.begin(), both.begin() + ALICE_UID_AT) +
                          keytest::signature_packet(0x20, bytes(alice_id, alice_id + 8)) +
                          bytes(both.begin() + ALICE_UID_AT, both.end());
    keytest::write_file(ring, revoked);
    // The inserted packet is 25 bytes: a 3-byte header and a 22-byte body. Everything behind it
    // shifts by that much, so Bob moves from 0x154 to 0x16d.
    const long bob_at = BOB_AT + static_cast<long>(revoked.size() - both.size());
    {
        keytest::message_capture messages;
        EXPECT_EQ(find(0, "alice").result, 0);  // no flag: found as it is
        const found f = find(vek::FIND_REFUSE_REVOKED, "fixture");
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.where.position, bob_at);  // the search goes on to the next match
        EXPECT_EQ(messages.take(), std::string("\nKey for user ID \"") + ALICE_UID +
                                       "\"\nhas been revoked.  You cannot use this key.\n");
    }
    {
        // "alice" has no second match, so without batch mode the refused key would lead to the
        // prompt for another file.
        vek::settings.BATCHMODE = true;
        keytest::message_capture messages;
        EXPECT_EQ(find(vek::FIND_REFUSE_REVOKED | vek::FIND_SHOW, "alice").result, vek::KEY_NOT_FOUND);
        const std::string text = messages.take();
        EXPECT_NE(text.find("\nKey for user ID: Alice Fixture"), std::string::npos);
        EXPECT_NE(text.find("Key has been revoked.\n"), std::string::npos);
        EXPECT_NE(text.find("\n\aSorry, this key has been revoked by its owner.\n"), std::string::npos);
    }
    // A caller that gets KEY_REVOKED can still use the location, for example to show or edit the
    // key.
    const found marked = find(vek::FIND_MARK_REVOKED, "alice");
    EXPECT_EQ(marked.result, vek::KEY_REVOKED);
    EXPECT_EQ(marked.where.position, ALICE_AT);
    EXPECT_EQ(find(vek::FIND_MARK_REVOKED, "bob").result, 0);
}

// A bad certificate body and a bad packet header are different cases. When the header is sound its
// length still leads to the user ID, so the key is found and its read error returned. When the
// header is not a packet header the next packet cannot be located and the search has to stop.
TEST_F(Keyring, DamagedCertificatesAreFoundWithTheirReadResult) {
    keytest::message_capture messages;
    bytes damaged = both;
    // The version is the first body byte, after the 3-byte header. Position and length are still
    // reported because they come from the header.
    damaged[BOB_AT + 3] = 9;  // Bob's certificate version
    keytest::write_file(ring, damaged);
    const found f = find(0, "bob");
    EXPECT_EQ(f.result, vek::KEYRING_UNSUPPORTED);
    EXPECT_EQ(f.where.position, BOB_AT);
    EXPECT_EQ(f.where.length, BOB_CERT_LENGTH);
    EXPECT_EQ(find(0, "alice").result, 0);
    // A packet that is not a keyring packet ends the search.
    damaged = both;
    // 0x41 has its top bit clear, so it cannot start a packet. It replaces the header of Alice's
    // user ID, which lies before Bob's key, so Bob is not reached.
    damaged[ALICE_UID_AT] = 0x41;
    keytest::write_file(ring, damaged);
    EXPECT_EQ(find(0, "bob").result, vek::KEYRING_NOT_PACKET);
    EXPECT_NE(messages.take().find("\n\aCould not read key from file '" + ring + "'.\n"), std::string::npos);
    // Ctrl-Z padding reads as the end of the file.
    keytest::write_file(ring, both + bytes(40, 0x1A));
    EXPECT_EQ(find(0, "bob").result, 0);
}

// These lookups start at a known offset and stay inside one key or one user ID: Bob's user ID is
// in the same file but must not be found from Alice's certificate. `exact` asks for the whole
// string, still ignoring case.
TEST_F(Keyring, UserIdAndSignatureInsideAKey) {
    const std::string path = keytest::foreign("keyring-both.vek");
    struct {
        const char* search;
        bool exact;
        int result;
        long position;
    } cases[] = {
        {"0x", false, 0, ALICE_UID_AT},
        {"0xFFFF", true, 0, ALICE_UID_AT},  // any "0x" string picks the first user ID
        {"FIXTURE <alice", false, 0, ALICE_UID_AT},
        {"alice fixture <alice@example.org>", true, 0, ALICE_UID_AT},
        {"alice", true, vek::KEY_NOT_FOUND, 0},
        {"bob", false, vek::KEY_NOT_FOUND, 0},  // Bob's user ID is not Alice's key's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        long position = 0, length = 0;
        EXPECT_EQ(vek::find_user_id_in_key(path.c_str(), ALICE_AT, c.search, c.exact, &position, &length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(position, c.position);
            // Two header bytes and the 33 characters of Alice's user ID.
            EXPECT_EQ(length, 35);
        }
    }
    long position = 0, length = 0;
    std::uint32_t created = 0;
    // The search begins at the user ID packet, steps over its trust packet and compares signers.
    // Alice signed her own user ID, so her ID finds the signature and Bob's does not.
    ASSERT_EQ(vek::find_signature_by_signer(path.c_str(), ALICE_UID_AT, alice_id, &created, &position, &length), 0);
    EXPECT_EQ(position, ALICE_SIG_AT);
    EXPECT_EQ(length, 152);
    EXPECT_EQ(created, 1798000000u);
    EXPECT_EQ(vek::find_signature_by_signer(path.c_str(), ALICE_UID_AT, bob_id, &created, &position, &length),
              vek::KEY_NOT_FOUND);
    // Bob's user ID has no signatures before the end of the file.
    EXPECT_EQ(vek::find_signature_by_signer(path.c_str(), 0x1c7, bob_id, &created, &position, &length),
              vek::KEY_NOT_FOUND);
}

// ---------------------------------------------------------------- unlocking

namespace {

// Adds a secret ring holding both keys and names it in settings.SECRING, which is where an unlock
// without a file name looks. The tests prepare the two global pass-phrase lists and the typed
// input, then check which source was used, what was printed and what is in the lists afterwards.
class Unlock : public Keyring {
  protected:
    std::string secring;
    void SetUp() override {
        // The base version goes first because it resets the settings; run later, it would undo the
        // SECRING assignment. It also provides the scratch copy and the key IDs.
        Keyring::SetUp();
        secring = dir.path("secring.vek");
        // A keyring is a plain sequence of packets, so two rings joined end to end make a valid
        // one, with Alice first.
        keytest::write_file(secring, keytest::read_file(keytest::foreign("alice/secring.vek")) +
                                         keytest::read_file(keytest::foreign("bob/secring.vek")));
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", secring.c_str());
    }
    // The lists store the 16-byte key derived from a phrase, not its text. Entries are appended,
    // so repeated calls keep their order.
    static void remember(vek::passphrase_node** list, const char* phrase) {
        std::uint8_t key[16];
        keytest::passphrase_key(phrase, key);
        ASSERT_EQ(vek::passphrase_append(list, key), 0);
    }
    static int count(const vek::passphrase_node* list) {
        int n = 0;
        for (; list != nullptr; list = list->next) ++n;
        return n;
    }
    // Compares derived keys, since the phrase itself cannot be read back from a list.
    static bool first_is(const vek::passphrase_node* list, const char* phrase) {
        std::uint8_t key[16];
        keytest::passphrase_key(phrase, key);
        return list != nullptr && std::memcmp(list->key, key, 16) == 0;
    }

    struct unlocked {
        int result = 99;
        std::string user_id;
        std::uint8_t phrase_key[16]{};
        bool used = false;
        keytest::key_numbers key;
    };
    unlocked unlock(int flags, const char* search, const std::uint8_t* key_id = nullptr) {
        unlocked out;
        // Starts the numbers from zero, so that a nonzero bit count after a refused unlock can
        // only mean that key material was handed out.
        out.key = keytest::key_numbers{};
        char uid[vek::USER_ID_BUFFER];
        std::snprintf(uid, sizeof uid, "%s", search);
        // The null second argument stands for the file name, so the ring comes from
        // settings.SECRING. As in find, `uid` carries the search in and the user ID out.
        out.result = vek::secret_key_unlock(flags, nullptr, key_id, uid,
                                            {.created = &out.key.created,
                                             .passphrase_key = out.phrase_key,
                                             .used_passphrase = &out.used,
                                             .n = out.key.n,
                                             .e = out.key.e,
                                             .d = out.key.d,
                                             .p = out.key.p,
                                             .q = out.key.q,
                                             .u = out.key.u});
        out.user_id = uid;
        return out;
    }
    // Tests the decrypted numbers against the public modulus: p * q must give n again, which
    // wrongly decrypted primes would not do. d is checked for being present, not for being
    // correct.
    static bool opens(const keytest::key_numbers& k) {
        vek::mpi product;
        vek::mpi_multiply(product, k.p, k.q);
        return vek::mpi_cmp(product, k.n) == 0 && vek::mpi_bits(k.d) > 0;
    }
};

}  // namespace

TEST_F(Unlock, RightEnvironmentPassPhraseAsksNothing) {
    remember(&vek::env_pass_phrases, "alice pass");
    keytest::message_capture messages;
    keytest::typed_answers typed("never read\n");
    const unlocked u = unlock(0, "alice");
    ASSERT_EQ(u.result, 0);
    EXPECT_TRUE(opens(u.key));
    EXPECT_TRUE(u.used);
    EXPECT_EQ(u.user_id, ALICE_UID);
    std::uint8_t key[16];
    keytest::passphrase_key("alice pass", key);
    EXPECT_EQ(std::memcmp(u.phrase_key, key, 16), 0);
    EXPECT_EQ(messages.take(), "Pass phrase is good.  ");
    // All 11 bytes of "never read\n" are still waiting, which proves that the keyboard was not
    // touched.
    EXPECT_EQ(typed.unread(), 11);
}

// A known phrase that does not fit is no final failure outside batch mode: the user is asked. The
// typed phrase that works is put at the front of the known list, ahead of the wrong one, which
// stays.
TEST_F(Unlock, WrongEnvironmentPassPhraseAsksTheUser) {
    remember(&vek::env_pass_phrases, "wrong");
    keytest::message_capture messages;
    keytest::typed_answers typed("bob pass\n");
    const unlocked u = unlock(0, "", bob_id);
    ASSERT_EQ(u.result, 0);
    EXPECT_TRUE(opens(u.key));
    EXPECT_EQ(u.user_id, BOB_UID);
    const std::string text = messages.take();
    EXPECT_NE(text.find("\nYou need a pass phrase to unlock your RSA secret key. \nKey for user ID: " +
                        std::string(BOB_UID) + "\n768-bit key, key ID " + bob_text + ", created "),
              std::string::npos);
    EXPECT_NE(text.find("\nEnter pass phrase: "), std::string::npos);
    EXPECT_NE(text.find("Pass phrase is good.  "), std::string::npos);
    EXPECT_EQ(count(vek::env_pass_phrases), 2);
    EXPECT_TRUE(first_is(vek::env_pass_phrases, "bob pass"));
}

// The given list is a supply of candidates. The one that opens the key is taken out of it and
// becomes a known phrase, while the others keep their order for later keys.
TEST_F(Unlock, GivenPassPhraseThatWorksMovesToTheKnownList) {
    remember(&vek::given_pass_phrases, "nope");
    remember(&vek::given_pass_phrases, "alice pass");
    remember(&vek::given_pass_phrases, "later");
    keytest::message_capture messages;
    const unlocked u = unlock(0, "alice");
    ASSERT_EQ(u.result, 0);
    EXPECT_EQ(count(vek::env_pass_phrases), 1);
    EXPECT_TRUE(first_is(vek::env_pass_phrases, "alice pass"));
    EXPECT_EQ(count(vek::given_pass_phrases), 2);
    EXPECT_TRUE(first_is(vek::given_pass_phrases, "nope"));
    EXPECT_TRUE(first_is(vek::given_pass_phrases->next, "later"));
}

// Three attempts are allowed, so in the first row the correct fourth line is not read. An empty
// line stops at once and does not count as a bad phrase. In both rows "alice pass\n" is left over,
// which is 11 bytes.
TEST_F(Unlock, ThreeWrongPhrasesOrAnEmptyOneGiveUp) {
    struct {
        const char* typed;
        int bad_messages;
        long left_unread;
    } cases[] = {
        {"one\ntwo\nthree\nalice pass\n", 3, 11},
        {"one\n\nalice pass\n", 1, 11},
        {"\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        keytest::message_capture messages;
        keytest::typed_answers typed(c.typed);
        const unlocked u = unlock(0, "alice");
        EXPECT_EQ(u.result, vek::KEYRING_LOCKED);
        const std::string text = messages.take();
        int bad = 0;
        // Stepping `at` on by one after a hit makes the next search start past it, so each message
        // is counted once.
        for (std::size_t at = 0; (at = text.find("\n\aError:  Bad pass phrase.\n", at)) != std::string::npos; ++at)
            ++bad;
        EXPECT_EQ(bad, c.bad_messages);
        const std::string last = "No passphrase; secret key unavailable.\n";
        EXPECT_EQ(text.rfind(last), text.size() - last.size());
        EXPECT_EQ(typed.unread(), c.left_unread);
        // Phrases that failed must not be remembered, and the next row relies on the list being
        // empty.
        EXPECT_EQ(vek::env_pass_phrases, nullptr);
    }
}

// With no one to ask, a wrong known phrase ends in KEY_NOT_FOUND instead of KEYRING_LOCKED, with
// one error message and the input untouched.
TEST_F(Unlock, BatchModeNeverAsks) {
    vek::settings.BATCHMODE = true;
    remember(&vek::env_pass_phrases, "wrong");
    keytest::message_capture messages;
    keytest::typed_answers typed("alice pass\n");
    EXPECT_EQ(unlock(0, "alice").result, vek::KEY_NOT_FOUND);
    EXPECT_EQ(messages.take(), "\n\aError:  Bad pass phrase.\n");
    EXPECT_EQ(typed.unread(), 11);
}

TEST_F(Unlock, AlwaysAskTypesEvenWhenAKnownPhraseWorks) {
    remember(&vek::env_pass_phrases, "alice pass");
    keytest::message_capture messages;
    keytest::typed_answers typed("alice pass\n");
    // Search flags and unlock flags share one argument, so FIND_SHOW reaches the search made
    // inside the unlock.
    const unlocked u = unlock(vek::UNLOCK_ALWAYS_ASK | vek::FIND_SHOW, "alice");
    ASSERT_EQ(u.result, 0);
    EXPECT_EQ(typed.unread(), 0);
    EXPECT_EQ(count(vek::env_pass_phrases), 1);  // already known: not added twice
    const std::string text = messages.take();
    // The search showed the key; the prompt does not repeat it.
    EXPECT_EQ(text.find("Key for user ID: "), text.rfind("Key for user ID: "));
}

TEST_F(Unlock, UnprotectedKeyOpensWithAWarningAndPublicCertificateIsRefused) {
    keytest::key_numbers alice;
    ASSERT_EQ(keytest::read_secret(keytest::foreign("alice/secring.vek"), "alice pass", alice), 0);
    // Replaces the secret ring with Alice's own numbers written without a cipher context, which
    // gives an unprotected key. The numbers first have to be decrypted from the fixture, hence the
    // read above.
    ASSERT_EQ(vek::emit_key_file(secring.c_str(), nullptr, 1798000000, 0, "Plain Alice", alice.n, alice.e, alice.d,
                                 alice.p, alice.q, alice.u),
              0);
    {
        keytest::message_capture messages;
        const unlocked u = unlock(0, "plain");
        ASSERT_EQ(u.result, 0);
        // `used` tells the caller that no pass phrase was involved, so the phrase key must not be
        // relied on.
        EXPECT_FALSE(u.used);
        EXPECT_TRUE(opens(u.key));
        EXPECT_EQ(messages.take(), "\nAdvisory warning: This RSA secret key is not protected by a passphrase.\n");
    }
    {
        vek::settings.quiet = true;
        keytest::message_capture messages;
        EXPECT_EQ(unlock(0, "plain").result, 0);
        EXPECT_EQ(messages.take(), "");
        vek::settings.quiet = false;
    }
    // The user ID still matches here, but the packet behind it is a public certificate and has no
    // secret part to unlock.
    keytest::write_file(secring, keytest::read_file(keytest::foreign("alice/pubring.vek")));
    keytest::message_capture messages;
    EXPECT_EQ(unlock(0, "alice").result, vek::KEY_NOT_FOUND);
    EXPECT_NE(messages.take().find("\n\aKey file '" + secring + "' is not a secret key file.\n"), std::string::npos);
}

// The result depends on when the damage shows. A broken bit count is caught by the search, a bad
// length or cipher byte before any phrase is tried. The remaining flips look just like a wrong
// pass phrase, so the user is asked and the result is KEYRING_LOCKED.
TEST_F(Unlock, DamagedSecretKeysAreRefusedWithTheStatedCodes) {
    remember(&vek::env_pass_phrases, "alice pass");
    const bytes good = keytest::read_file(keytest::foreign("alice/secring.vek"));
    // Alice's certificate: public part to 0x90, cipher byte 0x90, prefix,
    // then d from 0x99, ..., u, and the checksum at 0x1e1.
    struct {
        long offset;  // byte flipped; -1: see below
        int expected;
        const char* what;
    } cases[] = {
        {0x40, vek::KEYRING_LOCKED, "flip in n: p * q differs"},
        {0xA0, vek::KEYRING_LOCKED, "flip in the encrypted d: checksum"},
        {0x1d0, vek::KEYRING_LOCKED, "flip in the encrypted u: checksum"},
        {0x1e1, vek::KEYRING_LOCKED, "flip in the stored checksum"},
        {0x93, vek::KEYRING_LOCKED, "flip in the prefix: d decrypts wrongly"},
        {-1, vek::KEY_NOT_FOUND, "a spare byte after the checksum: bad length"},
        {0x90, vek::KEY_NOT_FOUND, "cipher byte 7"},
        {0x0B, vek::KEYRING_MALFORMED, "flip in n's bit count: the search finds a malformed certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bytes damaged = good;
        if (c.offset < 0) {
            damaged.insert(damaged.begin() + 0x1e3, 0x00);
            // The body length grows with the inserted byte, so the packets that follow still start
            // where the reader expects them. 0xe0 becomes 0xe1 without a carry, so the high length
            // byte is unchanged.
            damaged[2] = static_cast<std::uint8_t>(damaged[2] + 1);  // body length 0x1e0 -> 0x1e1
        } else {
            // At 0x90 the mask 0x06 turns cipher byte 1 into 7. Elsewhere bit 0x10 is flipped; at
            // 0x0B, the high byte of n's bit count, that adds 4096 bits, or 512 bytes, more than
            // the whole 0x1e0-byte body holds.
            damaged[static_cast<std::size_t>(c.offset)] ^= c.offset == 0x90 ? 0x06 : 0x10;
        }
        keytest::write_file(secring, damaged);
        keytest::message_capture messages;
        keytest::typed_answers typed("\n");  // asked: an empty answer gives up
        const unlocked u = unlock(0, "alice");
        EXPECT_EQ(u.result, c.expected);
        const std::string text = messages.take();
        if (c.expected == vek::KEY_NOT_FOUND) {
            EXPECT_NE(text.find("\n\aCould not read key from file '" + secring + "'.\n"), std::string::npos) << text;
        }
        // Nothing of a key that did not open is handed out.
        EXPECT_EQ(vek::mpi_bits(u.key.d) + vek::mpi_bits(u.key.p) + vek::mpi_bits(u.key.q) + vek::mpi_bits(u.key.u), 0);
        // The search may have narrowed the global precision to this key, so it is widened again
        // before the next variant is read.
        vek::select_precision(vek::MPI_MAX_UNITS);
    }
}
