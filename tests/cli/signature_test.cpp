// Signatures as a user meets them: files signed by another implementation
// decode with their verdicts, vek's own -s, -sb and -st come back with a
// good signature, a missing key only warns, a bad signature ends the run
// with status 1 whatever the mode, and -b and -d do what they say.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::vek;

std::string fixture(const std::string& name) {
    std::string path = std::string(VEK_TEST_FIXTURES) + "/foreign/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    if (f == nullptr) return bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

const std::string HAS_SIGNATURE = "\nFile has signature.  Public key is required to check signature.\n";
const std::string ALICE_GOOD = "Good signature from user \"Alice Fixture <alice@example.org>\".\n";
const std::string FIXTURE_TIME = "Signature made 2026/12/23 04:27 GMT using 1024-bit key, key ID 090AC5ED\n";
// What a good signature rests on, after the verdict lines.
const std::string MD5_NOTE =
    "(RSA over MD5: MD5 collisions can be made, so this signature proves less than a modern one.)\n";

// A key directory holding Alice's keyrings (or Bob's).
void keys_of(const KeyDir& dir, const std::string& who) {
    dir.write("pubring.vek", fixture(who + "/pubring.vek"));
    dir.write("secring.vek", fixture(who + "/secring.vek"), 0600);
    give_seed(dir);
}

TEST(SignatureFixtures, ForeignSignedFilesDecodeWithGoodSignatures) {
    struct Case {
        const char* file;
        const char* plain;
        std::string before;  // what comes before the verdict
    };
    const Case cases[] = {
        {"signed-binary.vek", "plain.bin", HAS_SIGNATURE + "."},
        {"signed-text.vek", "plain.txt", HAS_SIGNATURE + "."},
        {"signed-compressed.vek", "plain.bin", "." + HAS_SIGNATURE + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        KeyDir dir;
        keys_of(dir, "alice");
        dir.write(c.file, fixture(c.file));
        const vektest::Run r = vek(dir, {"+batchmode", c.file, "-o", "out"}, {.terminal = false});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(has(r.out, c.before + "\n" + ALICE_GOOD + FIXTURE_TIME + MD5_NOTE + "\nPlaintext filename: out\n"))
            << r.out;
        EXPECT_TRUE(dir.read("out") == fixture(c.plain));
        // -p saves under the recorded name.
        const vektest::Run named = vek(dir, {"+batchmode", "-p", c.file}, {.terminal = false});
        EXPECT_EQ(named.status, 0) << named.all();
        EXPECT_TRUE(dir.read(c.plain) == fixture(c.plain));
        expect_no_temporary_files(dir);
    }
}

// Encrypted to Alice, compressed, signed by Bob: the layers come off in
// that order and Bob's signature is good when his key is on the keyring.
TEST(SignatureFixtures, SignedInsideCompressedInsideEncrypted) {
    KeyDir dir;
    dir.write("pubring.vek", fixture("keyring-both.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"), 0600);
    give_seed(dir);
    dir.write("m.vek", fixture("pk-to-alice-signed-by-bob.vek"));
    const vektest::Run r = vek(dir, {"+batchmode", "m.vek", "-z", "alice pass", "-o", "out"}, {.terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    const std::size_t encrypted = r.out.find("\nFile is encrypted.");
    const std::size_t signature = r.out.find(HAS_SIGNATURE);
    ASSERT_NE(encrypted, std::string::npos) << r.out;
    ASSERT_NE(signature, std::string::npos) << r.out;
    EXPECT_LT(encrypted, signature);
    EXPECT_TRUE(has(r.out, HAS_SIGNATURE + ".\nGood signature from user \"Bob Fixture <bob@example.org>\".\n"
                                           "Signature made 2026/12/23 04:27 GMT using 768-bit key, key ID 758654F9\n"))
        << r.out;
    EXPECT_TRUE(dir.read("out") == fixture("plain.txt"));
    expect_no_temporary_files(dir);
}

TEST(SignatureFixtures, DetachedSignatureChecksTheTextBesideIt) {
    KeyDir dir;
    keys_of(dir, "alice");
    dir.write("plain.txt.sig", fixture("plain.txt.sig"));
    dir.write("plain.txt", fixture("plain.txt"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"+batchmode", "plain.txt.sig"},
          std::vector<std::string>{"+batchmode", "plain.txt.sig", "plain.txt"}}) {
        SCOPED_TRACE(args.size());
        const vektest::Run r = vek(dir, args, {.terminal = false});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(has(r.out, HAS_SIGNATURE +
                                   "\nFile 'plain.txt.sig' has signature, but with no text.\nText is "
                                   "assumed to be in file 'plain.txt'.\n.\n" +
                                   ALICE_GOOD + FIXTURE_TIME + MD5_NOTE +
                                   "\nSignature and text are separate.  No output file produced. \n"))
            << r.out;
        EXPECT_EQ(dir.list(), (std::vector<std::string>{"plain.txt", "plain.txt.sig", "pubring.vek", "randseed.bin",
                                                        "secring.vek"}));
    }
    // The text changed: a bad signature, status 1.
    dir.write("plain.txt", fixture("plain.txt") + "x");
    const vektest::Run bad = vek(dir, {"plain.txt.sig"}, {.terminal = false});
    EXPECT_EQ(bad.status, 1) << bad.all();
    EXPECT_TRUE(has(bad.out,
                    "\a\nWARNING: Bad signature, doesn't match file contents!\a\n\nBad signature from user "
                    "\"Alice Fixture <alice@example.org>\".\n" +
                        FIXTURE_TIME))
        << bad.out;
    // No text beside it: at the terminal the user names the file.
    dir.write("plain.txt", fixture("plain.txt"));
    dir.write("elsewhere.sig", fixture("plain.txt.sig"));
    const vektest::Run asked =
        vek(dir, {"elsewhere.sig"},
            {.steps = {{.wait_for = "\nPlease enter filename of material that signature applies to: ",
                        .type = "plain.txt\n"}}});
    EXPECT_EQ(asked.status, 0) << asked.all();
    EXPECT_TRUE(has(asked.out, ALICE_GOOD)) << asked.out;
    // No text to be found, and no one to ask: a failure.
    dir.write("other.sig", fixture("plain.txt.sig"));
    const vektest::Run lost = vek(dir, {"+batchmode", "other.sig"}, {.terminal = false});
    EXPECT_EQ(lost.status, 30) << lost.all();
}

// Signed by Alice, then encrypted to Bob: the message opens with Bob's key
// only, and inside it Alice's signature checks good; -esb encrypts the
// detached signature alone, which then checks against the text.
TEST(SignatureRuns, SignedThenEncryptedForAnother) {
    KeyDir dir;
    dir.write("pubring.vek", fixture("keyring-both.vek"));
    dir.write("secring.vek", fixture("alice/secring.vek"), 0600);
    dir.write("bobsec.vek", fixture("bob/secring.vek"), 0600);
    give_seed(dir);
    const std::string text = "for Bob's eyes, from Alice\n";
    dir.write("m.txt", text);

    const vektest::Run es =
        vek(dir, {"+batchmode", "-es", "m.txt", "Bob", "-u", "Alice", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(es.status, 0) << es.all();
    const std::string message = dir.read("m.vek");
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(static_cast<unsigned char>(message[0]) & 0xFC, 0x84u) << "a session key packet comes first";
    EXPECT_EQ(message.find(text), std::string::npos);

    // Alice cannot read it; Bob can, and finds her good signature inside.
    const vektest::Run alice =
        vek(dir, {"+batchmode", "m.vek", "-z", "alice pass", "-o", "a.out"}, {.terminal = false});
    EXPECT_EQ(alice.status, 31) << alice.all();
    EXPECT_FALSE(dir.exists("a.out"));
    const vektest::Run bob =
        vek(dir, {"+batchmode", "m.vek", "-z", "bob pass", "+secring=bobsec.vek", "-o", "b.out"}, {.terminal = false});
    EXPECT_EQ(bob.status, 0) << bob.all();
    EXPECT_TRUE(has(bob.out, "\nFile is encrypted.")) << bob.out;
    EXPECT_TRUE(has(bob.out, HAS_SIGNATURE)) << bob.out;
    EXPECT_TRUE(has(bob.out, ALICE_GOOD)) << bob.out;
    EXPECT_EQ(dir.read("b.out"), text);

    // -esb: the encrypted detached signature, named .sig, checks the text.
    const vektest::Run esb =
        vek(dir, {"+batchmode", "-esb", "m.txt", "Bob", "-u", "Alice", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(esb.status, 0) << esb.all();
    ASSERT_TRUE(dir.exists("m.sig"));
    EXPECT_EQ(static_cast<unsigned char>(dir.read("m.sig")[0]) & 0xFC, 0x84u);
    const vektest::Run check =
        vek(dir, {"+batchmode", "m.sig", "m.txt", "-z", "bob pass", "+secring=bobsec.vek"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_TRUE(has(check.out, ALICE_GOOD + "Signature made ")) << check.out;
    EXPECT_TRUE(has(check.out, "\nSignature and text are separate.  No output file produced. ")) << check.out;
    dir.write("m.txt", text + "changed");
    const vektest::Run bad =
        vek(dir, {"+batchmode", "m.sig", "m.txt", "-z", "bob pass", "+secring=bobsec.vek"}, {.terminal = false});
    EXPECT_EQ(bad.status, 1) << bad.all();
    EXPECT_FALSE(has(bad.out, "Good signature")) << bad.out;
    expect_no_temporary_files(dir);
}

TEST(SignatureRuns, SignedMessagesComeBackWithAGoodSignature) {
    const std::string data = vektest::random_bytes(5000, 7);
    struct Case {
        std::vector<std::string> options;
        int first_byte;  // of the signed file
    };
    const Case cases[] = {
        {{"-s", "+compress=off"}, 0x89}, {{"-s"}, 0xA3},  // compressed: signature and literal inside
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options.size());
        KeyDir dir;
        keys_of(dir, "alice");
        dir.write("data.bin", data);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"data.bin", "-z", "alice pass"});
        const vektest::Run s = vek(dir, args, {.terminal = false});
        ASSERT_EQ(s.status, 0) << s.all();
        EXPECT_TRUE(has(s.out, "\nA secret key is required to make a signature. ")) << s.out;
        EXPECT_TRUE(has(s.out, "Pass phrase is good.  Just a moment....\nSignature file: data.vek\n")) << s.out;
        const std::string signed_file = dir.read("data.vek");
        ASSERT_FALSE(signed_file.empty());
        EXPECT_EQ(static_cast<unsigned char>(signed_file[0]), c.first_byte);

        const vektest::Run d = vek(dir, {"+batchmode", "data.vek", "-o", "back.bin"}, {.terminal = false});
        EXPECT_EQ(d.status, 0) << d.all();
        EXPECT_TRUE(has(d.out, "\n" + ALICE_GOOD + "Signature made ")) << d.out;
        EXPECT_TRUE(has(d.out, " GMT using 1024-bit key, key ID 090AC5ED\n")) << d.out;
        EXPECT_TRUE(dir.read("back.bin") == data);
        expect_no_temporary_files(dir);
    }
}

// A file that is already a message is signed as it stands (no literal
// packet, no compression); decoding checks the signature, then undoes the
// layer inside.
TEST(SignatureRuns, SigningAMessageThatIsAlreadyPackets) {
    KeyDir dir;
    keys_of(dir, "alice");
    const std::string inner = fixture("conv-plain.vek");
    dir.write("inner.vek", inner);
    const vektest::Run s =
        vek(dir, {"-s", "+force", "inner.vek", "-o", "outer.vek", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(s.status, 0) << s.all();
    const std::string outer = dir.read("outer.vek");
    ASSERT_GT(outer.size(), 3u);
    const std::size_t packet = 3u + (static_cast<unsigned char>(outer[1]) << 8 | static_cast<unsigned char>(outer[2]));
    EXPECT_TRUE(outer.substr(packet) == inner);
    const vektest::Run d =
        vek(dir, {"+batchmode", "outer.vek", "-z", "fixture pass", "-o", "back"}, {.terminal = false});
    EXPECT_EQ(d.status, 0) << d.all();
    EXPECT_TRUE(has(d.out, ALICE_GOOD)) << d.out;
    EXPECT_TRUE(has(d.out, "\nFile is conventionally encrypted.  ")) << d.out;
    EXPECT_TRUE(dir.read("back") == fixture("plain.bin"));
    expect_no_temporary_files(dir);
}

TEST(SignatureRuns, DetachedAndTextSignatures) {
    KeyDir dir;
    keys_of(dir, "alice");
    const std::string text = "First line  \nsecond line\n";
    dir.write("note.txt", text);

    // -sb: a file holding only the signature packet.
    vektest::Run sb = vek(dir, {"-sb", "note.txt", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(sb.status, 0) << sb.all();
    EXPECT_TRUE(has(sb.out, "\nSignature file: note.sig\n")) << sb.out;
    const std::string sig = dir.read("note.sig");
    ASSERT_GE(sig.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(sig[0]), 0x89);
    EXPECT_EQ(sig.size(), 3u + (static_cast<unsigned char>(sig[1]) << 8 | static_cast<unsigned char>(sig[2])));
    vektest::Run check = vek(dir, {"+batchmode", "note.sig", "note.txt"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_TRUE(has(check.out, ALICE_GOOD)) << check.out;

    // -sbt signs the canonical CR LF form; the LF text checks good through
    // the canonical retry.
    vektest::Run sbt = vek(dir, {"-sbt", "note.txt", "-o", "note-t.sig", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(sbt.status, 0) << sbt.all();
    EXPECT_EQ(static_cast<unsigned char>(dir.read("note-t.sig")[5]), 0x01);  // class: text
    check = vek(dir, {"+batchmode", "note-t.sig", "note.txt"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_TRUE(has(check.out, ALICE_GOOD)) << check.out;
    // So does the same text stored with CR LF line ends.
    dir.write("note-crlf.txt", "First line  \r\nsecond line\r\n");
    check = vek(dir, {"+batchmode", "note-t.sig", "note-crlf.txt"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();

    // -st: a text signature with the text inside; it decodes to local text.
    vektest::Run st =
        vek(dir, {"-st", "+compress=off", "note.txt", "-o", "note.vek", "-z", "alice pass"}, {.terminal = false});
    ASSERT_EQ(st.status, 0) << st.all();
    EXPECT_TRUE(has(dir.read("note.vek"), "First line  \r\nsecond line\r\n"));
    vektest::Run back = vek(dir, {"+batchmode", "note.vek", "-o", "back.txt"}, {.terminal = false});
    EXPECT_EQ(back.status, 0) << back.all();
    EXPECT_TRUE(has(back.out, ALICE_GOOD)) << back.out;
    EXPECT_EQ(dir.read("back.txt"), text);
    expect_no_temporary_files(dir);
}

TEST(SignatureRuns, MissingKeyWarnsAndBadSignatureEndsWithStatusOne) {
    KeyDir dir;
    keys_of(dir, "alice");
    const std::string signed_file = fixture("signed-binary.vek");
    const std::string plain = fixture("plain.bin");

    // Bob's keyring lacks Alice's key: a warning, the data, and the Part's
    // statuses (0 at the terminal, 1 in a batch run that saw no good signature).
    KeyDir other;
    keys_of(other, "bob");
    other.write("m.vek", signed_file);
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        std::vector<std::string> args{"m.vek", "-o", "out"};
        if (batch) args.insert(args.begin(), "+batchmode");
        std::remove(other.path("out").c_str());
        const vektest::Run r = vek(other, args, {.terminal = false});
        EXPECT_EQ(r.status, batch ? 1 : 0) << r.all();
        // At the terminal the user is asked for another keyring first.
        const std::string asked = batch ? ""
                                        : "\n\aKey matching expected Key ID 090AC5ED not found in file '" +
                                              other.path("pubring.vek") + "'.\nEnter public key filename: ";
        EXPECT_TRUE(has(r.out, HAS_SIGNATURE + asked +
                                   "\nWARNING: Can't find the right public key-- can't check "
                                   "signature integrity.\n\nPlaintext filename: out\n"))
            << r.out;
        EXPECT_TRUE(other.read("out") == plain);
    }

    // At the terminal the user may name the keyring that holds the key.
    other.write("alice.vek", fixture("alice/pubring.vek"));
    std::remove(other.path("out").c_str());
    const vektest::Run typed = vek(other, {"m.vek", "-o", "out"},
                                   {.steps = {{.wait_for = "Enter public key filename: ", .type = "alice.vek\n"}}});
    EXPECT_EQ(typed.status, 0) << typed.all();
    EXPECT_TRUE(has(typed.out, ALICE_GOOD)) << typed.out;
    EXPECT_TRUE(other.read("out") == plain);

    // One byte of the data changed: bad, the data still written, status 1
    // in both modes.
    std::string damaged = signed_file;
    damaged[damaged.size() - 1] ^= 0x20;
    dir.write("m.vek", damaged);
    for (const bool batch : {false, true}) {
        SCOPED_TRACE(batch);
        std::vector<std::string> args{"m.vek", "-o", "out"};
        if (batch) args.insert(args.begin(), "+batchmode");
        std::remove(dir.path("out").c_str());
        const vektest::Run r = vek(dir, args, {.terminal = false});
        EXPECT_EQ(r.status, 1) << r.all();
        EXPECT_TRUE(has(r.out, "Bad signature from user \"Alice Fixture <alice@example.org>\".\n")) << r.out;
        EXPECT_FALSE(has(r.out, "Good signature")) << r.out;
        EXPECT_EQ(dir.read("out").size(), plain.size());
    }
}

TEST(SignatureRuns, KeepingAndSavingTheSignature) {
    KeyDir dir;
    keys_of(dir, "alice");
    const std::string signed_file = fixture("signed-binary.vek");
    const std::size_t packet =
        3u + (static_cast<unsigned char>(signed_file[1]) << 8 | static_cast<unsigned char>(signed_file[2]));
    dir.write("msg.vek", signed_file);

    // -b: the plaintext, and the signature packet beside it, named after
    // the output.
    const vektest::Run b = vek(dir, {"+batchmode", "-b", "msg.vek", "-o", "out"}, {.terminal = false});
    EXPECT_EQ(b.status, 0) << b.all();
    EXPECT_TRUE(has(b.out, "\nWriting signature certificate to 'out.sig'\n")) << b.out;
    EXPECT_TRUE(dir.read("out") == fixture("plain.bin"));
    EXPECT_TRUE(dir.read("out.sig") == signed_file.substr(0, packet));
    // The saved signature checks against the plaintext.
    const vektest::Run check = vek(dir, {"+batchmode", "out.sig", "out"}, {.terminal = false});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_TRUE(has(check.out, ALICE_GOOD)) << check.out;

    // -d: the signed message is written as it is (and, being packets, is
    // offered the extension ".vek").
    const vektest::Run d = vek(dir, {"-d", "msg.vek", "-o", "kept"}, {.terminal = false});
    EXPECT_EQ(d.status, 0) << d.all();
    EXPECT_TRUE(has(d.out, "\nThis file has a signature, which will be left in place.\n")) << d.out;
    EXPECT_TRUE(dir.read("kept.vek") == signed_file);
    expect_no_temporary_files(dir);
}

TEST(SignatureRuns, FailuresAndTheirStatuses) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "text\n");
    // No secret keyring: the signature error, status 20, nothing written.
    const vektest::Run s = vek(dir, {"-s", "a.txt"}, {.terminal = false});
    EXPECT_EQ(s.status, 20) << s.all();
    EXPECT_TRUE(has(s.out, "\aSignature error\n")) << s.out;
    EXPECT_FALSE(dir.exists("a.vek"));
    expect_no_temporary_files(dir);

    // A packet too damaged to read: status 30.
    dir.write("bad.vek", std::string("\x89\x00\x02\x03\x05", 5));
    const vektest::Run d = vek(dir, {"bad.vek"}, {.terminal = false});
    EXPECT_EQ(d.status, 30) << d.all();
    EXPECT_TRUE(has(d.out,
                    "\n\aError: Badly-formed or corrupted signature certificate.\nFile \"bad.vek\" does not "
                    "have a properly-formed signature.\n"))
        << d.out;
    dir.write("bad.vek", std::string("\x88\x02\x04\x05", 4));
    const vektest::Run v = vek(dir, {"bad.vek"}, {.terminal = false});
    EXPECT_EQ(v.status, 30) << v.all();
    EXPECT_TRUE(has(v.out, "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"))
        << v.out;
    EXPECT_FALSE(dir.exists("bad"));

    // A literal packet after the signature with a mode byte that is not
    // 'b' or 't'.
    const std::string signed_file = fixture("signed-binary.vek");
    const std::size_t packet =
        3u + (static_cast<unsigned char>(signed_file[1]) << 8 | static_cast<unsigned char>(signed_file[2]));
    const std::size_t mode_at = packet + 1 + (std::size_t{1} << (signed_file[packet] & 3));
    struct Mode {
        char byte;
        std::string message;
    };
    for (const Mode& m :
         {Mode{'x', "\n\aError: Illegal mode byte 78 in literal packet.\n\n\aUnsupported packet format"},
          Mode{'l', "\n\aUnrecognised local binary type plain.bin\n"}}) {
        SCOPED_TRACE(m.byte);
        std::string changed = signed_file;
        changed[mode_at] = m.byte;
        dir.write("mode.vek", changed);
        const vektest::Run r = vek(dir, {"mode.vek"}, {.terminal = false});
        EXPECT_EQ(r.status, 30) << r.all();
        EXPECT_TRUE(has(r.out, m.message)) << r.out;
        EXPECT_FALSE(dir.exists("mode"));
    }
    expect_no_temporary_files(dir);
}

}  // namespace
