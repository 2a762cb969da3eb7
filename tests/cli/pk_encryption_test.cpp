// Encryption to public keys as a user meets it: "vek -e" for one or more
// recipients named on the command line, in "-@" files or at the prompt,
// and the decoding of what it writes by each recipient with only their own
// keys; a message for someone else names its recipients and ends with
// status 31; messages written by another implementation decode too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::fixture;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::Step;
using vektest::vek;

// The keyrings of one person, made by "vek -kg" (512 bits, for speed).
struct person {
    std::string name, user_id, pass, pubring, secring;
};

person make_person(const std::string& name) {
    KeyDir dir;
    person p{name, name + " Test <" + name + "@example.org>", name + " pass", "", ""};
    vektest::Run r =
        vek(dir, {"-kg", "512"}, {.input = p.user_id + "\n" + p.pass + "\n" + p.pass + "\n", .terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    p.pubring = dir.read("pubring.vek");
    p.secring = dir.read("secring.vek");
    return p;
}

// A key directory holding `who`'s own keyrings and a seed file.
void move_in(const KeyDir& dir, const person& who) {
    dir.write("pubring.vek", who.pubring, 0600);
    dir.write("secring.vek", who.secring, 0600);
    give_seed(dir);
}

// The key IDs (8 bytes each) of the session key packets at the start of a
// message, in order.
std::vector<std::string> recipients_of(const std::string& m) {
    std::vector<std::string> ids;
    std::size_t i = 0;
    while (i + 12 < m.size() && (static_cast<unsigned char>(m[i]) & 0xFC) == 0x84) {
        const bool wide = (m[i] & 3) == 1;
        const std::size_t body = i + (wide ? 3 : 2);
        const std::size_t length =
            wide ? (static_cast<unsigned char>(m[i + 1]) << 8 | static_cast<unsigned char>(m[i + 2]))
                 : static_cast<unsigned char>(m[i + 1]);
        ids.push_back(m.substr(body + 1, 8));
        i = body + length;
    }
    return ids;
}

// How a key ID is shown: its last four bytes in upper-case hexadecimal.
std::string id_text(const std::string& id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t k = 4; k < 8; ++k) {
        s += digits[static_cast<unsigned char>(id[k]) >> 4];
        s += digits[static_cast<unsigned char>(id[k]) & 15];
    }
    return s;
}

const std::string LETTER = "Dear all,\nthe meeting is at noon.\n";

TEST(PublicKeyCli, OneRecipientEncryptsAndDecodes) {
    const person carol = make_person("carol");
    KeyDir sender;
    give_seed(sender);
    sender.write("pubring.vek", carol.pubring);
    sender.write("letter.txt", LETTER);
    vektest::Run enc = vek(sender, {"-e", "letter.txt", "carol", "+compress=off"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.out, "\n\nRecipients' public key(s) will be used to encrypt. ")) << enc.out;
    EXPECT_TRUE(has(enc.out, "\nCiphertext file: letter.vek\n")) << enc.out;
    const std::string message = sender.read("letter.vek");
    // 512 bits: 64 magnitude bytes, a body of 76 (fewer when the RSA value
    // starts with a zero byte, about once in 256); then the data packet.
    ASSERT_GT(message.size(), 78u);
    EXPECT_EQ(static_cast<unsigned char>(message[0]), 0x84);
    const std::size_t body = static_cast<unsigned char>(message[1]);
    EXPECT_LE(body, 0x4Cu);
    EXPECT_GE(body, 0x4Cu - 2);
    EXPECT_EQ(static_cast<unsigned char>(message[2 + body]), 0xA6);
    EXPECT_EQ(recipients_of(message).size(), 1u);
    EXPECT_FALSE(has(message, "meeting"));
    expect_no_temporary_files(sender);

    // Carol types her pass phrase; one dot for the RSA step, one for the data.
    KeyDir home;
    move_in(home, carol);
    home.write("letter.vek", message);
    vektest::Run dec =
        vek(home, {"letter.vek"}, {.steps = {Step{.wait_for = "Enter pass phrase: ", .type = "carol pass\r"}}});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_TRUE(has(dec.out, "\nFile is encrypted.  Secret key is required to read it. ")) << dec.out;
    EXPECT_TRUE(has(dec.out, "\nYou need a pass phrase to unlock your RSA secret key. ")) << dec.out;
    EXPECT_TRUE(has(dec.out, "Pass phrase is good.  Just a moment.....\nPlaintext filename: letter")) << dec.out;
    EXPECT_EQ(home.read("letter"), LETTER);
    expect_no_temporary_files(home);
}

TEST(PublicKeyCli, UnknownAndRepeatedRecipientsAndTheRecipientPrompt) {
    const person carol = make_person("carol");
    const person dave = make_person("dave");
    KeyDir sender;
    give_seed(sender);
    sender.write("pubring.vek", carol.pubring + dave.pubring);
    sender.write("letter.txt", LETTER);
    sender.write("list", "# recipients\ndave\n");

    // Three recipients: one unknown, one named twice (once through -@).
    vektest::Run enc = vek(sender, {"-e", "letter.txt", "carol", "nobody", "-@list", "CAROL"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    EXPECT_TRUE(has(enc.out,
                    "\n\aCannot find the public key matching userid 'nobody'\nThis user will not be able to "
                    "decrypt this message.\n"))
        << enc.out;
    const std::string message = sender.read("letter.vek");
    const std::vector<std::string> ids = recipients_of(message);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (const person* p : {&carol, &dave}) {
        SCOPED_TRACE(p->name);
        KeyDir home;
        move_in(home, *p);
        home.write("letter.vek", message);
        vektest::Run dec = vek(home, {"letter.vek", "-z", p->pass}, {.terminal = false});
        ASSERT_EQ(dec.status, 0) << dec.all();
        EXPECT_EQ(home.read("letter"), LETTER);
    }

    // No recipient on the command line: one is asked for.
    vektest::Run asked = vek(sender, {"-e", "letter.txt", "-o", "asked.vek"},
                             {.steps = {Step{.wait_for = "\nEnter the recipient's user ID: ", .type = "dave\r"}}});
    ASSERT_EQ(asked.status, 0) << asked.all();
    EXPECT_TRUE(has(asked.out, "\nA user ID is required to select the recipient's public key. ")) << asked.out;
    EXPECT_EQ(recipients_of(sender.read("asked.vek")), std::vector<std::string>{ids[1]});

    // Nobody usable: the encryption error and status 21, no output.
    vektest::Run none = vek(sender, {"-e", "letter.txt", "nobody", "-o", "none.vek"}, {.terminal = false});
    EXPECT_EQ(none.status, 21) << none.all();
    EXPECT_TRUE(has(none.out, "\aEncryption error\n")) << none.out;
    EXPECT_FALSE(sender.exists("none.vek"));
    expect_no_temporary_files(sender);
}

// Each of three recipients reads the message with only their own keys;
// anyone else learns whom it is for, and the run ends with status 31.
TEST(PublicKeyCli, ThreeRecipientsEachDecryptAndSomeoneElseIsToldWhoCan) {
    const person carol = make_person("carol");
    const person dave = make_person("dave");
    const person erin = make_person("erin");
    KeyDir sender;
    give_seed(sender);
    sender.write("pubring.vek", carol.pubring + dave.pubring + erin.pubring);
    const std::string data = vektest::random_bytes(50000, 12);
    sender.write("data.bin", data);
    ASSERT_EQ(vek(sender, {"-e", "data.bin", "carol", "dave", "erin"}, {.terminal = false}).status, 0);
    const std::string message = sender.read("data.vek");
    const std::vector<std::string> ids = recipients_of(message);
    ASSERT_EQ(ids.size(), 3u);

    for (const person* p : {&carol, &dave, &erin}) {
        SCOPED_TRACE(p->name);
        KeyDir home;
        move_in(home, *p);
        home.write("data.vek", message);
        vektest::Run dec = vek(home, {"data.vek", "-z", p->pass}, {.terminal = false});
        ASSERT_EQ(dec.status, 0) << dec.all();
        EXPECT_TRUE(home.read("data") == data);
        EXPECT_FALSE(has(dec.out, "This message can only be read by")) << dec.out;
        expect_no_temporary_files(home);
    }

    // Alice knows Dave's public key but holds none of the secret keys.
    KeyDir alice;
    alice.write("pubring.vek", fixture("alice/pubring.vek") + dave.pubring);
    alice.write("secring.vek", fixture("alice/secring.vek"));
    alice.write("data.vek", message);
    vektest::Run other = vek(alice, {"data.vek", "-z", "alice pass"}, {.terminal = false});
    EXPECT_EQ(other.status, 31) << other.all();
    EXPECT_TRUE(has(other.out, "\nThis message can only be read by:\n  keyID: " + id_text(ids[2]) + "\n  " +
                                   dave.user_id + "\n  keyID: " + id_text(ids[0]) + "\n"))
        << other.out;
    EXPECT_TRUE(has(other.out, "\n\aYou do not have the secret key needed to decrypt this file.\n")) << other.out;
    EXPECT_FALSE(alice.exists("data"));
    expect_no_temporary_files(alice);
}

TEST(PublicKeyCli, FilterModeBothWays) {
    const person carol = make_person("carol");
    KeyDir dir;
    move_in(dir, carol);
    const std::string data = vektest::random_bytes(20000, 5);
    vektest::Run enc = vek(dir, {"-fe", "carol"}, {.input = data, .terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_FALSE(enc.out.empty());
    EXPECT_EQ(static_cast<unsigned char>(enc.out[0]), 0x84);
    vektest::Run dec = vek(dir, {"-f", "-z", "carol pass"}, {.input = enc.out, .terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(dec.out == data);
    EXPECT_TRUE(has(dec.err, "\nFile is encrypted.  Secret key is required to read it. ")) << dec.err;
}

TEST(PublicKeyCli, ForeignMessagesToAliceDecode) {
    KeyDir dir;
    dir.write("pubring.vek", fixture("alice/pubring.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"));
    dir.write("pk-to-alice.vek", fixture("pk-to-alice.vek"));
    vektest::Run r = vek(dir, {"pk-to-alice.vek", "-z", "alice pass", "-o", "out"}, {.terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Pass phrase is good.  ")) << r.out;
    EXPECT_EQ(dir.read("out"), fixture("plain.txt"));
    expect_no_temporary_files(dir);

    // The signed one opens down to its signature, whose check is another layer.
    dir.write("signed.vek", fixture("pk-to-alice-signed-by-bob.vek"));
    vektest::Run s = vek(dir, {"signed.vek", "-z", "alice pass", "-o", "signed"}, {.terminal = false});
    EXPECT_TRUE(has(s.out, "Pass phrase is good.  ")) << s.out;
    EXPECT_TRUE(has(s.out, "\nFile has signature.  Public key is required to check signature.\n")) << s.out;
    EXPECT_FALSE(has(s.out, "corrupted")) << s.out;
}

}  // namespace
