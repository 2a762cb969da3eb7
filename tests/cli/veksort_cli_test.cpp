// veksort run as a user runs it: options, the default keyring, the removal
// questions at the terminal and from a pipe, and every exit status.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "unit/veksort/ring_builder.h"

namespace {

using ringbuild::key_block;
using ringbuild::ring_key;
using vektest::has;

// Compared whole with standard error, so a changed space, blank line or version in the program's
// text fails the test.
const std::string USAGE =
    "\nVEKSort v1.01 - sorts the keyrings of vek; by the Vekora developers.\n\n"
    "Synopsis: Sorts VEK 2.x keyrings\n\n"
    "Usage   : veksort +u[r] [keyring] - sort on user ID\n"
    "          veksort +k[r] [keyring] - sort on key ID\n"
    "          veksort +s[r] [keyring] - sort on key size\n"
    "          veksort +d[r] [keyring] - sort on date of creation\n"
    "          veksort -r    [keyring] - remove keys (no sorting)\n\n"
    "          Use 'r' to remove bad keys\n"
    "          Use '-' instead of '+' to sort in descending order\n\n";

// Ends in a space with no newline: the cursor stays on the question line, and piped runs show the
// program's own newline straight after it.
const std::string QUESTION = "Remove it <y/N>? ";

// The fields are key ID, size in bits, creation time, user IDs and, where given, the secret flag.
// Time 1798000000 falls on 2026/12/23 in UTC, the date the listings below expect; the harness sets
// TZ=UTC to keep it there. ZED has the higher ID, the greater size and the later name, so ZED
// before AMY is out of order for an ascending sort on any of the three.
const ring_key ZED = {0x00000002, 1024, 1798000000, {"Zed Zulu <zed@example.org>"}};
const ring_key AMY = {0x00000001, 768, 1798000000, {"Amy Adams <amy@example.org>"}};
const ring_key NO_UID = {0x0000BEEF, 1024, 1798000000, {}};
const ring_key BOGUS = {0x00000003, 512, 1798000000, {"Mr *** <spam@example.org>"}};
const ring_key SECRET = {0x00000004, 1024, 1798000000, {"Sec Ret"}, true};

// In turn: no arguments, an unknown sort letter, two keyrings, the keyring before the option, a
// doubled r, two sort letters, and a letter without its sign. Each must end with status 1 and the
// usage on standard error alone.
TEST(VeksortCli, BadCommandLinesShowUsage) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"+x"}, {"+u", "a.vek", "b.vek"}, {"pubring.vek", "+u"}, {"+rr"}, {"+uk"}, {"u"}};
    for (const auto& args : cases) {
        vektest::KeyDir dir;
        const vektest::Run r = vektest::run(dir, VEKSORT_BIN, {.args = args});
        EXPECT_EQ(r.status, 1) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.err, USAGE);
        EXPECT_EQ(r.out, "");
    }
}

// Three runs without a keyring name, each with one more way of finding it taken out: VEKPATH
// first, then HOME/.vek, then the current directory. The path printed in the message shows which
// one was used.
TEST(VeksortCli, DefaultKeyringFromVekpathHomeOrCurrentDirectory) {
    const std::string ring = key_block(ZED) + key_block(AMY);
    const std::string sorted = key_block(AMY) + key_block(ZED);
    {
        vektest::KeyDir dir;  // VEKPATH is the key directory; the run starts elsewhere
        dir.write("pubring.vek", ring);
        const vektest::Run r = vektest::run(dir, VEKSORT_BIN, {.args = {"+k"}, .cwd = "/"});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_EQ(r.out, "No filename given, assuming default keyring.\nKeyring '" + dir.dir +
                             "/pubring.vek' sorted on key ID.\n");
        EXPECT_EQ(dir.read("pubring.vek"), sorted);
        EXPECT_EQ(dir.read("pubring.bak"), ring);
    }
    {
        // The harness sets HOME to the key directory, so with VEKPATH unset the .vek directory
        // below it has to be found. Starting in / rules out a find through the current directory.
        vektest::KeyDir dir;
        ASSERT_EQ(::mkdir(dir.path(".vek").c_str(), 0700), 0);
        dir.write(".vek/pubring.vek", ring);
        const vektest::Run r = vektest::run(dir, VEKSORT_BIN, {.args = {"+u"}, .unset = {"VEKPATH"}, .cwd = "/"});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(has(r.out, "Keyring '" + dir.dir + "/.vek/pubring.vek' sorted on user ID.\n"));
        EXPECT_EQ(dir.read(".vek/pubring.vek"), sorted);
        EXPECT_TRUE(dir.exists(".vek/pubring.bak"));
    }
    {
        vektest::KeyDir dir;
        dir.write("pubring.vek", ring);
        // No cwd is given, so the run starts in the key directory, and the message names the file
        // without a path. Descending size puts ZED (1024) before AMY (768), which is the order
        // already there, hence the unchanged bytes expected below.
        const vektest::Run r = vektest::run(dir, VEKSORT_BIN, {.args = {"-s"}, .unset = {"VEKPATH", "HOME"}});
        EXPECT_EQ(r.status, 0) << r.all();
        EXPECT_EQ(r.out, "No filename given, assuming default keyring.\nKeyring 'pubring.vek' sorted on key size.\n");
        EXPECT_EQ(dir.read("pubring.vek"), ring);
    }
}

// Questions come in keyring order, and ZED, having a user ID and no secret key, raises none.
// Answers y, n and Y remove NO_UID, keep BOGUS and remove SECRET; what is left is sorted by name,
// "Mr ***" before "Zed Zulu".
TEST(VeksortCli, QuestionsAnsweredAtTheTerminal) {
    vektest::KeyDir dir;
    const std::string ring = key_block(ZED) + key_block(NO_UID) + key_block(BOGUS) + key_block(SECRET);
    dir.write("pubring.vek", ring, 0640);
    const vektest::Run r = vektest::run(
        dir, VEKSORT_BIN,
        {.args = {"+ur", "pubring.vek"},
         .steps = {
             {.wait_for = "no attached userID:\npub  1024/    BEEF 2026/12/23 \n" + QUESTION, .type = "y"},
             {.wait_for = "bogus user ID:\npub   512/       3 2026/12/23 Mr *** <spam@example.org>\n" + QUESTION,
              .type = "n"},
             {.wait_for = "contains a secret key:\nsec  1024/       4 2026/12/23 Sec Ret\n" + QUESTION, .type = "Y"}}});
    EXPECT_EQ(r.status, 0) << r.all();
    // A step counts only once its prompt has appeared after the previous one, so 3 proves that all
    // three questions came, in this order.
    EXPECT_EQ(r.steps_done, 3u);
    EXPECT_TRUE(has(r.out, "Keyring 'pubring.vek' sorted on user ID.\n"));
    EXPECT_EQ(r.err, "");
    // Keys without user ID, bogus and secret ones went; the bogus one stayed.
    EXPECT_EQ(dir.read("pubring.vek"), key_block(BOGUS) + key_block(ZED));
    // The backup holds the keyring as it was before both removal and sorting.
    EXPECT_EQ(dir.read("pubring.bak"), ring);
    // The rewritten keyring must keep the unusual 0640 it was given, not take on a default mode.
    EXPECT_EQ(dir.mode("pubring.vek"), 0640u);
}

TEST(VeksortCli, CtrlCAtAQuestionLeavesTheKeyringAlone) {
    vektest::KeyDir dir;
    const std::string ring = key_block(NO_UID) + key_block(ZED);
    dir.write("pubring.vek", ring);
    const vektest::Run r = vektest::run(
        dir, VEKSORT_BIN, {.args = {"-kr", "pubring.vek"}, .steps = {{.wait_for = QUESTION, .type = "\x03"}}});
    // SIGINT is 2, so 130 is expected. The harness reports the same number for a program killed by
    // the signal and for one that exits with 130.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.all();
    EXPECT_EQ(dir.read("pubring.vek"), ring);
    // The directory listing shows that neither a backup nor a temporary file is left behind.
    EXPECT_EQ(dir.list(), std::vector<std::string>{"pubring.vek"});
}

TEST(VeksortCli, QuestionsAnsweredFromAPipeWithoutTerminal) {
    vektest::KeyDir dir;
    // The answers n, yes and end of input fall to NO_UID, BOGUS and SECRET in turn, so only BOGUS
    // goes. Plain -r does not sort: the other three keep their places, although NO_UID has the
    // highest key ID.
    const std::string ring = key_block(NO_UID) + key_block(BOGUS) + key_block(SECRET) + key_block(ZED);
    dir.write("pubring.vek", ring);
    const vektest::Run r =
        vektest::run(dir, VEKSORT_BIN, {.args = {"-r", "pubring.vek"}, .input = "n\nyes\n", .terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    // The third question meets the end of input: no.
    EXPECT_EQ(r.out, "The following key has no attached userID:\npub  1024/    BEEF 2026/12/23 \n" + QUESTION +
                         "\nThe following key seems to have a bogus user ID:\n"
                         "pub   512/       3 2026/12/23 Mr *** <spam@example.org>\n" +
                         QUESTION + "\nThe keyring contains a secret key:\nsec  1024/       4 2026/12/23 Sec Ret\n" +
                         QUESTION + "\nKeyring 'pubring.vek' processed.\n");
    EXPECT_EQ(dir.read("pubring.vek"), key_block(NO_UID) + key_block(SECRET) + key_block(ZED));
}

// Both faulty tails follow two sound keys, and those keys are out of order for +k. A program that
// sorted what it had read before meeting the fault would therefore change the file and be caught.
TEST(VeksortCli, FailuresGiveTheirStatusAndMessage) {
    const std::string good = key_block(ZED) + key_block(AMY);
    struct Case {
        std::string bytes;  // empty: no file at all
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"", 2, "Could not open keyring file 'ring.vek'.\n"},
        {good + ringbuild::comment("a remark"), 3, "File 'ring.vek' is not a VEK 2.x keyring.\n"},
        {good + "garbage", 5, "Keyring 'ring.vek' is corrupt, cannot sort it.\n"},
        {good.substr(0, good.size() - 4), 5, "Keyring 'ring.vek' is corrupt, cannot sort it.\n"},
    };
    for (const Case& c : cases) {
        vektest::KeyDir dir;
        if (!c.bytes.empty()) dir.write("ring.vek", c.bytes);
        const vektest::Run r = vektest::run(dir, VEKSORT_BIN, {.args = {"+k", "ring.vek"}});
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        // For the first case, read gives an empty string for a missing file, which equals the
        // empty bytes; the same line thus serves all four cases.
        EXPECT_EQ(dir.read("ring.vek"), c.bytes);
        EXPECT_FALSE(dir.exists("ring.bak"));
    }
}

TEST(VeksortCli, FailedWriteKeepsTheKeyring) {
    vektest::KeyDir dir;
    std::string ring;
    // IDs run from 40 down to 1, so the ascending sort has to reverse the whole keyring and cannot
    // pass by leaving it as it is.
    for (uint32_t i = 0; i < 40; ++i) ring += key_block({40 - i, 1024, i, {"Key " + std::to_string(i)}});
    // Guards the set-up: the keyring must be larger than the file size limit set below, or the
    // write would succeed and the test would prove nothing.
    ASSERT_GT(ring.size(), 6000u);
    dir.write("ring.vek", ring);
    dir.write("ring.bak", "the previous backup");
    // Files may grow to a few KiB only: the new keyring cannot be written.
    const std::string script = std::string("ulimit -f 4; exec '") + VEKSORT_BIN + "' +k ring.vek";
    // The limit of 4 blocks is 2 or 4 KiB, depending on the shell's block size, and stays in force
    // across exec, which also makes the program's status the shell's. Status 4 shows that the
    // program got the write error and was not killed by SIGXFSZ.
    const vektest::Run r = vektest::run(dir, "/bin/sh", {.args = {"-c", script}});
    EXPECT_EQ(r.status, 4) << r.all();
    EXPECT_TRUE(has(r.err, "Could not write keyring file 'ring.vek' (File too large), keyring left unchanged.\n"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dir.read("ring.vek"), ring);
    // The old backup must survive too: replacing it before the new keyring is safely written would
    // lose it for nothing.
    EXPECT_EQ(dir.read("ring.bak"), "the previous backup");
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"ring.bak", "ring.vek"}));
}

}  // namespace
