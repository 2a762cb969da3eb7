// The key listing commands on keyrings written by another implementation
// of the formats (tests/cli/ring_maker.h): every kind of key line, the
// certification lines, fingerprints and the statuses of a search.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "cli/ring_maker.h"
#include "harness/vek_run.h"

namespace {

using namespace ringmaker;
using vektest::has;

constexpr std::uint32_t T = 1700000000;  // 2023/11/14

// The keys stay members because the tests build the expected text from their IDs and sizes.
// Carol's own key is not in the ring, so her certification of Alice comes from an unknown signer;
// the other ten keys are there.
struct listing_ring {
    key alice = make_key(), bob = make_key(), carol = make_key(), rev = make_key(), dis = make_key(), old = make_key(),
        future = make_key(), enc = make_key(), sig = make_key(), none = make_key(), dated = make_key();
    // Read from the clock once and kept, so the ring and the expected line hold the same second.
    std::uint32_t future_time = static_cast<std::uint32_t>(std::time(nullptr)) + 10 * 86400;
    bytes ring;
    listing_ring() {
        const bytes ca = public_cert(alice, T);
        ring += ca + trust(0x87) + user_id("Alice <alice@example.org>") + trust(3) +
                certification(bob, ca, "Alice <alice@example.org>", 0x12, T + 5) + trust(0) +
                certification(carol, ca, "Alice <alice@example.org>", 0x10, T + 6) + trust(0);
        const bytes cb = public_cert(bob, T);
        // Both certifications lie under the second user ID and none under the first, so a search
        // for one or the other shows whether signature lines follow their user ID.
        ring += cb + trust(0) + user_id("Bob <bob@example.org>") + trust(0) + user_id("Bobby <bobby@example.org>") +
                trust(0) + certification(alice, cb, "Bobby <bobby@example.org>", 0x13, T + 7) + trust(0) +
                certification(alice, cb, "Bobby <bobby@example.org>", 0x30, T + 8) + trust(0);
        const bytes cr = public_cert(rev, T);
        // The revocation comes before the user ID, which the listing then moves from the key line
        // to the next.
        ring += cr + trust(2) + compromise(rev, cr, T + 9) + user_id("Rev <rev@example.org>") + trust(0);
        ring += public_cert(dis, T) + trust(0x20) + user_id("Dis <dis@example.org>") + trust(0);
        ring += public_cert(old, T, 10) + trust(0) + user_id("Old <old@example.org>") + trust(0);
        ring += public_cert(future, future_time) + trust(0) + user_id("Future <future@example.org>") + trust(0);
        ring += public_cert(enc, T) + trust(0) + user_id("Enc (ENCR)") + trust(0);
        ring += public_cert(sig, T) + trust(0) + user_id("Sig (SIGN)") + trust(0);
        // Without a user ID this key gets no line and is not counted: the ring holds ten keys, the
        // listing reports 9.
        ring += public_cert(none, T) + trust(0);
        ring += public_cert(dated, T) + trust(0) + user_id("Dated (EXPIRE:2030-01-01)") + trust(0);
    }
    static std::string line(const key& k, std::uint32_t created, const std::string& marker, const std::string& uid) {
        char bits[8];
        std::snprintf(bits, sizeof bits, "%4d", k.bits);
        return "pub" + marker + " " + bits + "/" + k.id_text() + " " + date(created) + " " + uid + "\n";
    }
};

// The width of a key line before its user ID: pub and marker 4, space 1, size 4, slash 1, key ID
// 8, space 1, date 10, space 1.
const std::string INDENT(30, ' ');

class KeyList : public ::testing::Test {
  protected:
    vektest::KeyDir dir;
    listing_ring keys;
    void SetUp() override { dir.write("pubring.vek", keys.ring); }
    // The ring is compared after each run, even one that lists another file, so a test that needs
    // different contents must write them under another name than pubring.vek.
    vektest::Run vek(std::vector<std::string> args) {
        vektest::Run r = vektest::vek(dir, std::move(args));
        EXPECT_EQ(dir.read("pubring.vek"), keys.ring) << "a listing changed the keyring";
        return r;
    }
    // Fits only the default ring, which is shown with its full path. A search text goes on the
    // same line, before the column titles.
    std::string head(const std::string& search = "") const {
        std::string h = "\nKey ring: '" + dir.path("pubring.vek") + "'";
        if (!search.empty()) h += ", looking for user ID \"" + search + "\".";
        return h + "\nType Bits/KeyID    Date       User ID\n";
    }
};

TEST_F(KeyList, EveryKindOfKeyLineByteForByte) {
    // The expiry from the user ID: whole days to local (here UTC) midnight
    // of the date, plus one, counted from the creation.
    const std::uint32_t expiry = 1893456000;  // 2030-01-01 00:00 UTC
    // T is 22:13:20 UTC, so expiry - T is 2239 whole days and 6400 seconds; the division drops the
    // rest and the added day makes it 2240. That ends on 2030-01-01 at 22:13:20, while 2239 days
    // would still show 2029-12-31.
    const std::uint32_t dated_end = T + ((expiry - T) / 86400 + 1) * 86400;
    // The revoked line is built by hand because a notice replaces its user ID. Its three spaces
    // are the marker, the separator and the padding of a three-digit size to four places, so it
    // fits only key sizes of three digits.
    const std::string expected =
        head() + listing_ring::line(keys.alice, T, " ", "Alice <alice@example.org>") +
        listing_ring::line(keys.bob, T, " ", "Bob <bob@example.org>") + INDENT + "Bobby <bobby@example.org>\n" +
        "pub   " + std::to_string(keys.rev.bits) + "/" + keys.rev.id_text() + " " + date(T) + " *** KEY REVOKED ***\n" +
        INDENT + "Rev <rev@example.org>\n" + listing_ring::line(keys.dis, T, "-", "Dis <dis@example.org>") +
        listing_ring::line(keys.old, T, ">", "Old <old@example.org>") + "           Expire: " + date(T + 10 * 86400) +
        " \n" + listing_ring::line(keys.future, keys.future_time, "<", "Future <future@example.org>") +
        listing_ring::line(keys.enc, T, " ", "Enc (ENCR)") + "                    no expire ENCRyption only\n" +
        listing_ring::line(keys.sig, T, " ", "Sig (SIGN)") + "                    no expire SIGNature only\n" +
        listing_ring::line(keys.dated, T, " ", "Dated (EXPIRE:2030-01-01)") + "           Expire: " + date(dated_end) +
        " \n" + "9 matching keys found.\n";
    vektest::Run r = vek({"-kv"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, expected);
    // "*" is every key too, and so is naming the keyring alone.
    dir.write("friends.vek", keys.ring);
    EXPECT_EQ(vek({"-kv", "*"}).out, expected);
    r = vek({"-kv", "friends.vek"});
    EXPECT_EQ(r.status, 0);
    // A ring named on the command line is shown as typed, so the heading differs from the one in
    // expected.
    EXPECT_TRUE(has(r.out, "Key ring: '" + std::string("friends.vek") + "'")) << r.out;
    EXPECT_TRUE(has(r.out, "9 matching keys found.\n"));
}

TEST_F(KeyList, SearchStatusesAndTheMatchingUserIdOnTheKeyLine) {
    // An empty body means that only the count is checked. The search bobby matches just the second
    // user ID, which then takes the key line; BOB matches both, whatever the case. For example.org
    // the keys are alice, bob, rev, dis, old and future, with bob counted once, which makes 6. One
    // key found gives status 0, these six give 1 and none gives 67.
    struct {
        std::string search;
        int status;
        std::string body;
    } cases[] = {
        {"bobby", 0, listing_ring::line(keys.bob, T, " ", "Bobby <bobby@example.org>") + "1 matching key found.\n"},
        {"BOB", 0,
         listing_ring::line(keys.bob, T, " ", "Bob <bob@example.org>") + INDENT + "Bobby <bobby@example.org>\n" +
             "1 matching key found.\n"},
        {"0x" + keys.enc.id_text(), 0,
         listing_ring::line(keys.enc, T, " ", "Enc (ENCR)") + "                    no expire ENCRyption only\n" +
             "1 matching key found.\n"},
        {"example.org", 1, ""},
        {"nobody", 67, "0 matching keys found.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        const vektest::Run r = vek({"-kv", c.search});
        EXPECT_EQ(r.status, c.status) << r.all();
        if (!c.body.empty()) {
            EXPECT_EQ(r.out, head(c.search) + c.body);
        } else {
            EXPECT_TRUE(has(r.out, "6 matching keys found.\n")) << r.out;
        }
    }
}

TEST_F(KeyList, UserIdsWithControlCharactersOrANulAreShownTheSameWhetherSearchedOrNot) {
    // A user ID shows up to its first NUL, control characters as '?': in a
    // listing of every key (read where it lies) and when searched for.
    const key a = make_key(), b = make_key();
    // The lengths keep the bytes after a NUL, where a plain literal would end. Both include the
    // closing NUL of the literal: 16 characters and that NUL make 17, and 11, a NUL, the 6 of
    // "hidden" and the closing one make 19.
    dir.write("odd.vek", public_cert(a, T) + trust(0) + user_id(std::string("Eve\x1b[2J <eve@x>\x07", 17)) + trust(0) +
                             public_cert(b, T) + trust(0) + user_id(std::string("Mal <mal@x>\0hidden", 19)) + trust(0) +
                             user_id("Mal 2 \x7f") + trust(0));
    const std::string eve = listing_ring::line(a, T, " ", "Eve?[2J <eve@x>?");
    const std::string mal = listing_ring::line(b, T, " ", "Mal <mal@x>") + INDENT + "Mal 2 ?\n";
    const std::string columns = "\nType Bits/KeyID    Date       User ID\n";
    vektest::Run all = vek({"-kv", "odd.vek"});
    EXPECT_EQ(all.out, "\nKey ring: 'odd.vek'" + columns + eve + mal + "2 matching keys found.\n") << all.all();
    vektest::Run one = vek({"-kv", "mal", "odd.vek"});
    EXPECT_EQ(one.out,
              "\nKey ring: 'odd.vek', looking for user ID \"mal\"." + columns + mal + "1 matching key found.\n")
        << one.all();
}

TEST_F(KeyList, CertificationLinesNameTheSignersOrHideUnknownOnes) {
    // The certification type picks the mark: 0x12 gives sig+, 0x10 plain sig, 0x13 sig* and 0x30
    // rev. A signer is named by the first user ID of the key, so this is Bob and not Bobby.
    const std::string sig_alice_by_bob = "sig+      " + keys.bob.id_text() + "             Bob <bob@example.org>\n";
    const std::string unknown =
        "sig       " + keys.carol.id_text() + "             (Unknown signator, can't be checked)\n";
    const std::string on_bobby = "sig*      " + keys.alice.id_text() + "             Alice <alice@example.org>\n" +
                                 "rev       " + keys.alice.id_text() + "             Alice <alice@example.org>\n";
    vektest::Run r = vek({"-kvv", "alice"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, head("alice") + listing_ring::line(keys.alice, T, " ", "Alice <alice@example.org>") +
                         sig_alice_by_bob + "1 matching key found.\n");
    r = vek({"-kvv", "alice", "+UNKNOWN_CERTS=on"});
    EXPECT_EQ(r.out, head("alice") + listing_ring::line(keys.alice, T, " ", "Alice <alice@example.org>") +
                         sig_alice_by_bob + unknown + "1 matching key found.\n");
    // Only the signatures under a matching user ID are shown.
    r = vek({"-kvv", "bob@"});
    EXPECT_EQ(r.out,
              head("bob@") + listing_ring::line(keys.bob, T, " ", "Bob <bob@example.org>") + "1 matching key found.\n");
    r = vek({"-kvv", "bobby"});
    EXPECT_EQ(r.out, head("bobby") + listing_ring::line(keys.bob, T, " ", "Bobby <bobby@example.org>") + on_bobby +
                         "1 matching key found.\n");
}

TEST_F(KeyList, WithDisplayOnlyTheListingGoesThroughThePager) {
    const vektest::Run plain = vek({"-kv", "bob"});
    // With cat as the pager the listing lands on standard output, where the plain one must appear
    // unbroken among the other messages.
    const vektest::Run paged = vek({"-kvm", "bob", "+PAGER=cat"});
    EXPECT_EQ(paged.status, 0) << paged.all();
    EXPECT_TRUE(has(paged.out, "Just a moment...")) << paged.out;
    EXPECT_TRUE(has(paged.out, plain.out)) << paged.out;
    vektest::expect_no_temporary_files(dir);
}

TEST_F(KeyList, FingerprintIsTheDigestOfTheModulusAndExponent) {
    for (const key* k : {&keys.alice, &keys.sig}) {
        const bytes d = md5(magnitude(k->n) + magnitude(k->e));
        std::string fp = "            Key fingerprint =";
        // Two groups of eight bytes, with an extra space before byte 8. Without the cast a byte
        // such as 0xE9 would be sign-extended where char is signed, and print as FFFFFFE9.
        for (int i = 0; i < 16; ++i) {
            char b[8];
            std::snprintf(b, sizeof b, i == 8 ? "  %02X" : " %02X", static_cast<unsigned char>(d[i]));
            fp += b;
        }
        const vektest::Run r = vek({"-kvc", "0x" + k->id_text()});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(has(r.out, "\n" + fp + "\n")) << r.out;
    }
}

TEST_F(KeyList, ForeignKeyringsAndUnreadableOnes) {
    dir.write("both.vek", vektest::fixture("keyring-both.vek"));
    vektest::Run r = vek({"-kv", "both.vek"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "Alice Fixture <alice@example.org>\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Bob Fixture <bob@example.org>\n2 matching keys found.\n")) << r.out;
    r = vek({"-kvv", "alice", "both.vek"});
    EXPECT_TRUE(has(r.out, "Alice Fixture <alice@example.org>\nsig       ")) << r.out;
    // A key of an unsupported version is listed as unreadable, and the
    // listing goes on.
    bytes broken = public_cert(keys.bob, T);
    // Byte 3 is the version, right after the three bytes of the packet header. The length in the
    // header stays correct, so the next packet can still be found.
    broken[3] = '\x04';
    dir.write("broken.vek", broken + trust(0) + user_id("Broken <b@example.org>") + trust(0) + keys.ring);
    r = vek({"-kv", "", "broken.vek"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(
        r.out,
        "Type Bits/KeyID    Date       User ID\n\n\aUnsupported packet format - you need a newer version of VEK for "
        "this file.\npub?    0/00000000            Broken <b@example.org>\n"))
        << r.out;
    // The unreadable key counts as well: it and the nine keys with a user ID make 10.
    EXPECT_TRUE(has(r.out, "10 matching keys found.\n")) << r.out;
    r = vek({"-kv", "x", "missing.vek"});
    EXPECT_EQ(r.status, 15) << r.all();
    EXPECT_TRUE(has(r.all(), "Can't open key ring file")) << r.all();
    EXPECT_TRUE(has(r.all(), "Keyring view error.")) << r.all();
    // A packet that is no keyring packet stops the listing with an error.
    dir.write("bad.vek", keys.ring.substr(0, public_cert(keys.alice, T).size() + 3) + "\x01\x02\x03");
    // The first key and its three-byte trust packet are whole, then three stray bytes follow.
    // Unlike the unsupported version above, this ends the run with status 15.
    r = vek({"-kv", "", "bad.vek"});
    EXPECT_EQ(r.status, 15) << r.all();
    EXPECT_TRUE(has(r.all(), "Could not read key from file 'bad.vek'.")) << r.all();
}

}  // namespace

namespace {

TEST(KeyListOwnKeys, KeysMadeByKeyGeneration) {
    vektest::KeyDir dir;
    // No terminal: the empty pass phrase, no other question.
    const vektest::Run made =
        vektest::vek(dir, {"-kg", "384", "-u", "Test <t@example.org>"}, {.input = "\n\n", .terminal = false});
    ASSERT_EQ(made.status, 0) << made.all();
    const std::string secret = dir.read("secring.vek");
    // Guards the fixed offsets read below: the creation time at bytes 4 to 7, the bit count of the
    // modulus at 11 and 12, and the modulus from 13, with the high byte first in each.
    ASSERT_GT(secret.size(), 11u + 48u);
    // For 384 bits the two bytes are 0x01 and 0x80, that is 256 + 128, and the modulus takes (384
    // + 7) / 8 = 48 bytes.
    const int bits = static_cast<unsigned char>(secret[11]) << 8 | static_cast<unsigned char>(secret[12]);
    const std::string n = secret.substr(13, static_cast<std::size_t>((bits + 7) / 8));
    // The ID is taken from the end of the modulus, so the listing is checked against the key
    // itself and not against its own output.
    const std::string id = hex8(n.substr(n.size() - 8));
    const std::uint32_t created = static_cast<std::uint32_t>(
        static_cast<unsigned char>(secret[4]) << 24 | static_cast<unsigned char>(secret[5]) << 16 |
        static_cast<unsigned char>(secret[6]) << 8 | static_cast<unsigned char>(secret[7]));
    char head[64];
    std::snprintf(head, sizeof head, "%4d/%s %s ", bits, id.c_str(), date(created).c_str());
    vektest::Run r = vektest::vek(dir, {"-kvv"});
    EXPECT_EQ(r.status, 0) << r.all();
    // The key's own certification, made at generation, under its user ID.
    EXPECT_TRUE(has(r.out, std::string("\npub  ") + head + "Test <t@example.org>\nsig       " + id +
                               "             Test <t@example.org>\n1 matching key found.\n"))
        << r.out;
    r = vektest::vek(dir, {"-kv", "secring.vek"});
    EXPECT_TRUE(has(r.out, std::string("\nsec  ") + head + "Test <t@example.org>\n1 matching key found.\n")) << r.out;
    EXPECT_EQ(keyring_problem(dir.read("pubring.vek")), "");
    EXPECT_EQ(keyring_problem(dir.read("secring.vek")), "");
}

}  // namespace
