// vek in scripts: the verdict lines of +statusfd, one per result and never
// forged by a user ID; pass phrases that cannot be asked for fail at once
// without touching a terminal; binary output is not sent to a terminal; the
// line after a good signature and after an unsigned decryption; and the
// progress line, drawn at a terminal only.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::fixture;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::vek;

const std::string ALICE = "Alice Fixture <alice@example.org>";
const std::string FIXTURE_TIME = "1798000000";
const std::string MD5_NOTE =
    "(RSA over MD5: MD5 collisions can be made, so this signature proves less than a modern one.)\n";
const std::string NOT_SIGNED = "\nThis message carried no signature: nothing protects its integrity.\n";
const std::string NO_PASSPHRASE =
    "No pass phrase can be asked for here: give one in VEKPASS, through VEKPASSFD, or with -z.\n";

void keys_of(const KeyDir& dir, const std::string& who) {
    dir.write("pubring.vek", fixture(who + "/pubring.vek"));
    dir.write("secring.vek", fixture(who + "/secring.vek"), 0600);
    give_seed(dir);
}

// The keyring `ring` with the user ID packet holding `from` made to hold
// `to` (a one-byte length, as short user IDs have).
std::string with_user_id(std::string ring, const std::string& from, const std::string& to) {
    const std::string packet = std::string("\xB4") + static_cast<char>(from.size()) + from;
    const std::size_t at = ring.find(packet);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return ring;
    return ring.replace(at, packet.size(), std::string("\xB4") + static_cast<char>(to.size()) + to);
}

// Alice's keyring with a key compromise certificate after her key and its
// trust packet: a signature packet turned to class 0x20 (the check of a
// message signature reads only that class).
std::string revoked_alice() {
    std::string ring = fixture("alice/pubring.vek");
    std::string cert = fixture("plain.txt.sig");
    EXPECT_EQ(static_cast<unsigned char>(cert[0]), 0x89u);
    cert[5] = '\x20';
    const std::size_t key_length =
        3 + ((static_cast<unsigned char>(ring[1]) << 8) | static_cast<unsigned char>(ring[2]));
    EXPECT_EQ(static_cast<unsigned char>(ring[key_length]), 0xB0u);  // the key's trust packet
    return ring.insert(key_length + 3, cert);
}

// The verdict lines among what a run wrote to standard error.
std::vector<std::string> status_lines(const std::string& err) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < err.size()) {
        std::size_t end = err.find('\n', at);
        if (end == std::string::npos) end = err.size();
        const std::string line = err.substr(at, end - at);
        if (line.rfind("[VEK:", 0) == 0) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// Every verdict line has the documented form.
void expect_well_formed(const std::vector<std::string>& lines) {
    static const std::regex form(
        "\\[VEK:1\\] ("
        "(GOODSIG|BADSIG|EXPKEYSIG|REVKEYSIG) [0-9A-F]{16} [0-9]+ [^\\x00-\\x1F\\x7F]*"
        "|NOKEY [0-9A-F]{16}"
        "|VALIDITY [0-9A-F]{16} (undefined|untrusted|marginal|complete)"
        "|DIGEST MD5|DECRYPTED|NOTSIGNED|ERROR [0-9]+)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
}

// The key ID field of a verdict line ends in the eight digits vek shows.
std::string alice_line(const std::string& keyword) { return "[VEK:1] " + keyword + " "; }

TEST(StatusFd, OneLinePerVerdict) {
    std::string bad = fixture("signed-binary.vek");
    bad[bad.size() - 1] ^= 1;
    struct Case {
        const char* name;
        std::string pubring;
        std::string file;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> expected;  // each line starts with one of these, in order
    };
    const Case cases[] = {
        {"good",
         fixture("alice/pubring.vek"),
         fixture("signed-binary.vek"),
         {},
         0,
         {alice_line("GOODSIG"), "[VEK:1] DIGEST MD5", "[VEK:1] VALIDITY "}},
        {"bad", fixture("alice/pubring.vek"), bad, {}, 1, {alice_line("BADSIG"), "[VEK:1] ERROR 1"}},
        {"no key",
         fixture("bob/pubring.vek"),
         fixture("signed-binary.vek"),
         {},
         1,
         {"[VEK:1] NOKEY ", "[VEK:1] ERROR 1"}},
        {"expired key",
         with_user_id(fixture("alice/pubring.vek"), ALICE, ALICE + " (EXPIRE:2000-01-01)"),
         fixture("signed-binary.vek"),
         {},
         30,
         {alice_line("EXPKEYSIG"), "[VEK:1] ERROR 30"}},
        {"revoked key",
         revoked_alice(),
         fixture("signed-binary.vek"),
         {},
         0,
         {alice_line("REVKEYSIG"), "[VEK:1] DIGEST MD5", "[VEK:1] VALIDITY "}},
        // A batch run that saw no good signature ends with status 1.
        {"decrypted, not signed",
         fixture("alice/pubring.vek"),
         fixture("conv-plain.vek"),
         {"-z", "fixture pass"},
         1,
         {"[VEK:1] DECRYPTED", "[VEK:1] NOTSIGNED", "[VEK:1] ERROR 1"}},
        {"decrypted and signed",
         fixture("keyring-both.vek"),
         fixture("pk-to-alice-signed-by-bob.vek"),
         {"-z", "alice pass"},
         0,
         {"[VEK:1] DECRYPTED", "[VEK:1] GOODSIG ", "[VEK:1] DIGEST MD5", "[VEK:1] VALIDITY "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyDir dir;
        keys_of(dir, "alice");
        dir.write("pubring.vek", c.pubring);
        dir.write("in.vek", c.file);
        std::vector<std::string> args = {"+batchmode", "+statusfd=2", "in.vek", "-o", "out"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const vektest::Run r = vek(dir, args, {.terminal = false});
        EXPECT_EQ(r.status, c.status) << r.all();
        const std::vector<std::string> lines = status_lines(r.err);
        expect_well_formed(lines);
        ASSERT_EQ(lines.size(), c.expected.size()) << r.err;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.expected[i], 0), 0u) << lines[i];
        if (has(c.expected[0], "SIG")) {
            EXPECT_TRUE(has(lines[0], " " + FIXTURE_TIME + " ")) << lines[0];
            if (c.pubring != fixture("keyring-both.vek")) {
                EXPECT_TRUE(has(lines[0], "090AC5ED " + FIXTURE_TIME + " " + ALICE)) << lines[0];
            }
        }
        if (has(c.expected[0], "NOKEY")) {
            EXPECT_TRUE(has(lines[0], "090AC5ED")) << lines[0];
        }
    }
}

TEST(StatusFd, UserIdCannotForgeALine) {
    KeyDir dir;
    keys_of(dir, "alice");
    const std::string forged = "Mallory\n[VEK:1] GOODSIG 00000000DEADBEEF 0 Trusted %41";
    dir.write("pubring.vek", with_user_id(fixture("alice/pubring.vek"), ALICE, forged));
    dir.write("in.vek", fixture("signed-binary.vek"));
    const vektest::Run r = vek(dir, {"+batchmode", "+statusfd=2", "in.vek", "-o", "out"}, {.terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    const std::vector<std::string> lines = status_lines(r.err);
    expect_well_formed(lines);
    ASSERT_EQ(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0].substr(lines[0].find(FIXTURE_TIME)),
              FIXTURE_TIME + " Mallory%0A[VEK:1] GOODSIG 00000000DEADBEEF 0 Trusted %2541");
    EXPECT_FALSE(has(r.err, "\n[VEK:1] GOODSIG 00000000DEADBEEF")) << r.err;
}

TEST(StatusFd, OffByDefaultAndABadDescriptorIsRefused) {
    KeyDir dir;
    keys_of(dir, "alice");
    dir.write("in.vek", fixture("signed-binary.vek"));
    const vektest::Run plain = vek(dir, {"+batchmode", "in.vek", "-o", "out"}, {.terminal = false});
    EXPECT_EQ(plain.status, 0) << plain.all();
    EXPECT_FALSE(has(plain.all(), "[VEK:")) << plain.all();
    const vektest::Run closed = vek(dir, {"+batchmode", "+statusfd=9", "in.vek", "-o", "out2"}, {.terminal = false});
    EXPECT_EQ(closed.status, 0) << closed.all();
    EXPECT_TRUE(has(closed.err, "STATUSFD: descriptor 9 is not open for writing; no status lines.\n")) << closed.err;
}

TEST(InformedVerdicts, GoodSignatureSaysWhatItRestsOnAndUnsignedPlaintextIsFlagged) {
    KeyDir dir;
    keys_of(dir, "alice");
    dir.write("s.vek", fixture("signed-binary.vek"));
    const vektest::Run good = vek(dir, {"+batchmode", "s.vek", "-o", "out"}, {.terminal = false});
    EXPECT_EQ(good.status, 0) << good.all();
    EXPECT_TRUE(has(good.out, "key ID 090AC5ED\n" + MD5_NOTE)) << good.out;
    EXPECT_FALSE(has(good.out, NOT_SIGNED)) << good.out;

    // Encrypted alone, and encrypted after signing.
    dir.write("c.vek", fixture("conv-plain.vek"));
    const vektest::Run conv = vek(dir, {"c.vek", "-o", "c.out", "-z", "fixture pass"}, {.terminal = false});
    EXPECT_EQ(conv.status, 0) << conv.all();
    EXPECT_TRUE(has(conv.out, NOT_SIGNED)) << conv.out;
    EXPECT_TRUE(dir.read("c.out") == fixture("plain.bin"));
    dir.write("pubring.vek", fixture("keyring-both.vek"));
    dir.write("p.vek", fixture("pk-to-alice-signed-by-bob.vek"));
    const vektest::Run signed_too =
        vek(dir, {"+batchmode", "p.vek", "-o", "p.out", "-z", "alice pass"}, {.terminal = false});
    EXPECT_EQ(signed_too.status, 0) << signed_too.all();
    EXPECT_TRUE(has(signed_too.out, "Good signature from user")) << signed_too.out;
    EXPECT_FALSE(has(signed_too.out, NOT_SIGNED)) << signed_too.out;
}

TEST(NoTerminal, AMissingPassPhraseFailsAtOnceNamingTheWaysToGiveOne) {
    KeyDir dir;
    keys_of(dir, "alice");
    dir.write("c.vek", fixture("conv-plain.vek"));
    dir.write("m.vek", fixture("pk-to-alice.vek"));
    dir.write("a.txt", "some text\n");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool terminal;
        int status;
    };
    const Case cases[] = {
        {"decrypt, no terminal", {"c.vek", "-o", "out"}, false, 32},
        {"decrypt, batch mode at a terminal", {"+batchmode", "c.vek", "-o", "out"}, true, 32},
        {"encrypt, no terminal", {"-c", "a.txt"}, false, 22},
        {"encrypt, batch mode at a terminal", {"+batchmode", "-c", "a.txt"}, true, 22},
        {"secret key, no terminal", {"m.vek", "-o", "out"}, false, 31},
        {"secret key, batch mode at a terminal", {"+batchmode", "m.vek", "-o", "out"}, true, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Nothing is typed: a run that waited at the terminal would time out.
        const vektest::Run r = vek(dir, c.args, {.terminal = c.terminal, .timeout_seconds = 20});
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.all();
        EXPECT_TRUE(has(r.out + r.err, NO_PASSPHRASE)) << r.all();
        // Batch mode never opens the terminal: nothing is written to it.
        if (c.terminal) {
            EXPECT_EQ(r.tty, "") << r.tty;
        }
        EXPECT_FALSE(dir.exists("out"));
        EXPECT_FALSE(dir.exists("a.vek"));
    }
}

TEST(NoTerminal, BinaryOutputIsNotWrittenToATerminal) {
    KeyDir dir;
    give_seed(dir);
    dir.write("a.txt", "some text\n");
    const std::string refused =
        "Binary output is not written to a terminal: add -a for ASCII armor, or -o to name "
        "an output file.\n";
    const vektest::Run at_terminal =
        vek(dir, {"-c", "a.txt", "-o", "-", "-z", "pw"}, {.terminal = true, .stdout_on_terminal = true});
    EXPECT_EQ(at_terminal.status, 5) << at_terminal.all();
    EXPECT_TRUE(has(at_terminal.err, refused)) << at_terminal.all();
    EXPECT_FALSE(has(at_terminal.tty, "\xA6")) << "no ciphertext at the terminal";

    // Armor may go there; binary output to a pipe is unchanged.
    const vektest::Run armored =
        vek(dir, {"-ca", "a.txt", "-o", "-", "-z", "pw"}, {.terminal = true, .stdout_on_terminal = true});
    EXPECT_EQ(armored.status, 0) << armored.all();
    EXPECT_TRUE(has(armored.tty, "-----BEGIN VEK MESSAGE-----")) << armored.tty;
    const vektest::Run piped = vek(dir, {"-c", "a.txt", "-o", "-", "-z", "pw"}, {.terminal = true});
    EXPECT_EQ(piped.status, 0) << piped.all();
    ASSERT_FALSE(piped.out.empty());
    EXPECT_EQ(static_cast<unsigned char>(piped.out[0]), 0xA6u) << "a conventionally encrypted packet";
}

TEST(Progress, ShownAtATerminalForABigFileAndNeverInAPipe) {
    KeyDir dir;
    give_seed(dir);
    // Random bytes that begin with a letter, so that the file is not taken
    // for a message.
    std::string big = vektest::random_bytes(64u << 20, 7);
    big[0] = 'x';
    dir.write("big.bin", big);
    const std::vector<std::string> args = {"-c", "+compress=off", "big.bin", "-z", "pw", "-o", "big.vek"};

    const vektest::Run at_terminal = vek(dir, args, {.terminal = true, .stderr_on_terminal = true});
    EXPECT_EQ(at_terminal.status, 0) << at_terminal.all();
    EXPECT_TRUE(has(at_terminal.tty, "\rEncrypting: ")) << at_terminal.tty;
    EXPECT_TRUE(has(at_terminal.tty, " MB/s ")) << at_terminal.tty;
    EXPECT_TRUE(has(at_terminal.tty, " left")) << at_terminal.tty;
    // Cleared at the end: the last line drawn is followed by blanks over it.
    const std::size_t last = at_terminal.tty.rfind("\rEncrypting: ");
    ASSERT_NE(last, std::string::npos);
    const std::size_t cleared = at_terminal.tty.find("\r     ", last + 1);
    EXPECT_NE(cleared, std::string::npos) << at_terminal.tty.substr(last);

    // The same run with standard error on a pipe, or quiet, draws nothing.
    const vektest::Run piped = vek(dir, {"-c", "+compress=off", "big.bin", "-z", "pw", "-o", "big2.vek"}, {});
    EXPECT_EQ(piped.status, 0) << piped.all();
    EXPECT_FALSE(has(piped.all(), "Encrypting: ")) << piped.err;
    const vektest::Run quiet = vek(dir, {"-c", "+compress=off", "+verbose=0", "big.bin", "-z", "pw", "-o", "big3.vek"},
                                   {.terminal = true, .stderr_on_terminal = true});
    EXPECT_EQ(quiet.status, 0) << quiet.all();
    EXPECT_FALSE(has(quiet.all(), "Encrypting: ")) << quiet.tty;

    // Decrypting shows its own line, and the data comes back whole.
    const vektest::Run back =
        vek(dir, {"big.vek", "-z", "pw", "-o", "back.bin"}, {.terminal = true, .stderr_on_terminal = true});
    EXPECT_EQ(back.status, 0) << back.all();
    EXPECT_TRUE(has(back.tty, "\rDecrypting: ")) << back.tty;
    EXPECT_TRUE(dir.read("back.bin") == dir.read("big.bin"));

    // Signing and checking a detached signature show theirs.
    keys_of(dir, "alice");
    const vektest::Run sign =
        vek(dir, {"-sb", "big.bin", "-u", "alice", "-z", "alice pass"}, {.terminal = true, .stderr_on_terminal = true});
    EXPECT_EQ(sign.status, 0) << sign.all();
    EXPECT_TRUE(has(sign.tty, "\rSigning: ")) << sign.tty;
    const vektest::Run check = vek(dir, {"big.sig", "big.bin"}, {.terminal = true, .stderr_on_terminal = true});
    EXPECT_EQ(check.status, 0) << check.all();
    EXPECT_TRUE(has(check.tty, "\rChecking: ")) << check.tty;
    EXPECT_TRUE(has(check.out, "Good signature")) << check.out;
}

}  // namespace
