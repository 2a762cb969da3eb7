// The command line of vek as a user meets it: banner, help screens, option
// and configuration errors, the wipe, the input checks, interrupts and the
// exit statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::has;
using vektest::KeyDir;
using vektest::Options;
using vektest::vek;

const std::string BANNER =
    "Vekora 3.1.4vk - public-key file encryption and signatures.\n"
    "(c) 2026 The Vekora developers.\n"
    " 2026-12-23\n"
    "Edition for use worldwide.\n";
const std::string HINT = "\nFor a usage summary, type:  vek -h\n";
const std::string GUIDE = "For more detailed help, consult the VEK User's Guide.\n";
const std::string NOT_YET = "\aThis function is not available yet.\n";
const std::string USAGE_START = "\nUsage summary:\nTo encrypt a plaintext file with recipent's public key, type:\n";
const std::string USAGE_END = "For help on other key management functions, type:   vek -k\n";
const std::string KEY_START = "\nKey management functions:\nTo generate your own unique public/secret key pair:\n";
const std::string KEY_END = "To remove selected signatures from a userid on a keyring:\n   vek -krs userid [keyring]\n";

// Names in the directory `path`, sorted.
std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// No temporary file ("name.$nn") is left in `path`.
void expect_no_temporary_files(const std::string& path) {
    for (const std::string& name : names_in(path)) EXPECT_EQ(name.find(".$"), std::string::npos) << name;
}

TEST(Screens, NoArgumentsShowsBannerAndHint) {
    KeyDir dir;
    vektest::Run r = vek(dir, {});
    EXPECT_EQ(r.status, 5) << r.all();
    EXPECT_EQ(r.out, HINT);
    EXPECT_TRUE(has(r.err, BANNER + "Current time: ")) << r.err;
    EXPECT_TRUE(has(r.err, " GMT\n")) << r.err;
    EXPECT_TRUE(has(r.err, "\aNo configuration file found.\n")) << r.err;
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST(Screens, QuietRunWithoutArgumentsStillShowsTheBanner) {
    KeyDir dir;
    dir.write("vek.ini", "VERBOSE = 0\n");
    vektest::Run r = vek(dir, {});
    EXPECT_EQ(r.status, 5) << r.all();
    EXPECT_TRUE(has(r.err, BANNER)) << r.err;
    // Messages have moved to standard output by then, the time line with them.
    EXPECT_TRUE(has(r.out, "Current time: ")) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - HINT.size()), HINT);
    EXPECT_FALSE(has(r.err, "No configuration file found")) << r.err;
}

TEST(Screens, UsageSummaryForEveryHelpLetter) {
    for (const char* letter : {"-h", "-H", "-?"}) {
        SCOPED_TRACE(letter);
        KeyDir dir;
        vektest::Run r = vek(dir, {letter, "ignored.txt"});
        EXPECT_EQ(r.status, 5) << r.all();
        EXPECT_TRUE(has(r.err, BANNER)) << r.err;
        const size_t start = r.err.find(USAGE_START);
        ASSERT_NE(start, std::string::npos) << r.err;
        EXPECT_TRUE(has(r.err.substr(start), "   vek -es textfile her_userid [other userids] [-u your_userid]\n"));
        EXPECT_EQ(r.err.substr(r.err.size() - USAGE_END.size()), USAGE_END);
        EXPECT_FALSE(has(r.all(), "Invalid arguments"));
    }
}

TEST(Screens, HelpFilesAreShownWhenPresent) {
    KeyDir dir;
    dir.write("vek.hlp", "Help from the file.\n");
    dir.write("vekkey.hlp", "Key help from the file.\n");
    vektest::Run usage = vek(dir, {"-h"});
    EXPECT_EQ(usage.status, 5);
    EXPECT_EQ(usage.out, "Help from the file.\n");
    EXPECT_FALSE(has(usage.err, "Usage summary:"));
    vektest::Run keys = vek(dir, {"-k"});
    EXPECT_EQ(keys.status, 5);
    EXPECT_EQ(keys.out, "Key help from the file.\n");

    // A language of its own picks LANGUAGE.hlp and LANGUAGEkey.hlp first.
    dir.write("vek.ini", "LANGUAGE = xx\nCHARSET = latin1\n");
    dir.write("xx.hlp", "xx help\n");
    EXPECT_EQ(vek(dir, {"-h"}).out, "xx help\n");
    EXPECT_EQ(vek(dir, {"-k"}).out, "Key help from the file.\n");  // no xxkey.hlp: the English file
}

// A reader that goes away early (vek -h | head) makes a write error, not a
// death by SIGPIPE that leaves the help file's converted copy behind.
TEST(Screens, HelpIntoAClosedPipeLeavesNoTemporaryFile) {
    KeyDir dir;
    std::string help;
    while (help.size() < (256u << 10)) help += "A line of help text, long enough to fill the pipe.\n";
    dir.write("vek.hlp", help);
    dir.write("pipe.sh",
              "cd \"$1\" && env -i VEKPATH=. HOME=. TMP=. PATH=/usr/bin:/bin \"$2\" -h 2>/dev/null |"
              " head -c 10 >/dev/null\nexit ${PIPESTATUS[0]}\n");
    const std::string command = "bash '" + dir.path("pipe.sh") + "' '" + dir.path("") + "' '" + VEK_BIN + "'";
    // The program starts as from a shell, with SIGPIPE at its default (the
    // test runner ignores it, and children would inherit that).
    void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);
    for (int i = 0; i < 3; ++i) {
        const int rc = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), 5) << "not killed by SIGPIPE: the help screen's status";
    }
    std::signal(SIGPIPE, previous);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path("")))
        if (entry.path().filename() != "vek.hlp" && entry.path().filename() != "pipe.sh")
            left.push_back(entry.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(Screens, KeySummaryForKWithoutCommand) {
    KeyDir dir;
    vektest::Run r = vek(dir, {"-k"});
    EXPECT_EQ(r.status, 5) << r.all();
    EXPECT_TRUE(has(r.err, BANNER)) << r.err;
    EXPECT_TRUE(has(r.err, KEY_START)) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - KEY_END.size()), KEY_END);
}

TEST(OptionErrors, ScannerMessagesAndInvalidArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string scanner_message;  // empty: none
    };
    const Case cases[] = {
        {{"-n", "file"}, ": illegal option -- n\n"},
        {{"-aZ", "file"}, ": illegal option -- Z\n"},
        {{"file", "-o"}, ": option requires an argument -- o\n"},
        {{"-u"}, ": option requires an argument -- u\n"},
        {{"-x", "file"}, ""},  // a key-command letter outside key mode
        {{"-w"}, ""},          // wipe without a file
        {{"-w", "a", "b"}, ""},
        {{"-kq"}, ""},  // no such key command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        KeyDir dir;
        vektest::Run r = vek(dir, c.args);
        EXPECT_EQ(r.status, 5) << r.all();
        if (!c.scanner_message.empty()) {
            EXPECT_TRUE(has(r.err, std::string(VEK_BIN) + c.scanner_message)) << r.err;
        }
        EXPECT_TRUE(has(r.all(), BANNER)) << r.all();
        EXPECT_TRUE(has(r.all(), "\nInvalid arguments.\n" + HINT + GUIDE)) << r.all();
    }
}

TEST(OptionErrors, KeyGenerationAndEditRefusedInBatchOrFilterMode) {
    for (std::vector<std::string> args : {std::vector<std::string>{"-kg", "+batchmode"},
                                          std::vector<std::string>{"-kef"}, std::vector<std::string>{"-f", "-kg"}}) {
        SCOPED_TRACE(args[0]);
        KeyDir dir;
        vektest::Run r = vek(dir, args);
        EXPECT_EQ(r.status, 5) << r.all();
        EXPECT_TRUE(has(r.all(), "\nInvalid arguments.\n")) << r.all();
    }
}

TEST(Settings, CommandLineSettingErrors) {
    struct Case {
        std::string setting;
        std::string message;
    };
    const Case cases[] = {
        {"+foo=1", "vek: unknown keyword: \"FOO\"\n"},
        {"+c=1", "vek: \"C\" is ambiguous\n"},
        {"+armor=o", "vek: \"O\" is ambiguous\n"},
        {"+armorlines=12x", "vek: numeric argument required for \"ARMORLINES\"\n"},
        {"+comment=\"abc", "unterminated string: '\"abc'\n"},
        {"+armor on", "vek: expected '=' after \"ARMOR\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        KeyDir dir;
        dir.write("f", "data");
        vektest::Run r = vek(dir, {c.setting, "-w", "f"});
        EXPECT_EQ(r.status, 5) << r.all();
        EXPECT_TRUE(has(r.err, c.message + "\n")) << r.err;
        EXPECT_TRUE(has(r.all(), "\nInvalid arguments.\n")) << r.all();
        EXPECT_TRUE(dir.exists("f"));
    }
}

TEST(Settings, ConfigurationFileErrorsStopTheRun) {
    struct Case {
        std::string file;
        std::string messages;  // "@" stands for the file's path
    };
    const Case cases[] = {
        {"ARMOR = O\n", "vek.ini: \"O\" is ambiguous\n@: 1 error(s) detected\n\n"},
        {"ARMORLINES = 10k\n", "vek.ini: numeric argument expected in line 1\n@: 1 error(s) detected\n\n"},
        {"\nCOMMENT = \"abc\n", "vek.ini: unterminated string in line 2\n@: 1 error(s) detected\n\n"},
        {"ARMOR = O\nARMOR = O\nARMOR = O\nARMORLINES = x\n",
         "vek.ini: \"O\" is ambiguous\nvek.ini: \"O\" is ambiguous\nvek.ini: \"O\" is ambiguous\n"
         "@: Maximum level of 3 error(s) detected\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        KeyDir dir;
        dir.write("vek.ini", c.file);
        dir.write("f", "data");
        vektest::Run r = vek(dir, {"-w", "f"});
        std::string expected = c.messages;
        for (size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, dir.path("vek.ini"));
        EXPECT_EQ(r.status, 5) << r.all();
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(dir.exists("f"));  // nothing done
    }
}

TEST(Settings, UnknownAndAmbiguousKeywordsInTheFileAreOnlyReported) {
    KeyDir dir;
    dir.write("config.txt", "Armory = on\narm = on\nBATCHMODE = on\n");  // used when there is no vek.ini
    dir.write("f", "data");
    vektest::Run r = vek(dir, {"-w", "f"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.err,
                    "config.txt: unknown keyword: \"Armory\"\nconfig.txt: \"arm\" is ambiguous\n"
                    "config.txt: unknown keyword: \"BATCHMODE\"\n"))
        << r.err;
    EXPECT_FALSE(has(r.err, "error(s) detected"));
    EXPECT_FALSE(dir.exists("f"));
}

TEST(Settings, CommandLineOverridesTheFile) {
    KeyDir dir;
    dir.write("vek.ini", "VERBOSE = 0\n");
    // Quiet from the file: no banner; +verbose=1 brings it back.
    vektest::Run quiet = vek(dir, {"-e", "nothing"});
    EXPECT_FALSE(has(quiet.err, BANNER)) << quiet.err;
    vektest::Run loud = vek(dir, {"+verbose=1", "-e", "nothing"});
    EXPECT_TRUE(has(loud.err, BANNER)) << loud.err;
}

// ARMOR from the file or a "+armor" setting shapes the output, but only -s,
// -e, -c or -a make a run an encode run: wipe-only and decode runs stay so.
TEST(Settings, ArmorSettingDoesNotMakeAnEncodeRun) {
    for (const bool in_file : {true, false}) {
        SCOPED_TRACE(in_file ? "ARMOR = on in vek.ini" : "+armor");
        KeyDir dir;
        std::vector<std::string> setting;
        if (in_file)
            dir.write("vek.ini", "ARMOR = on\n");
        else
            setting.push_back("+armor");
        dir.write("f", "data");
        std::vector<std::string> wipe = setting;
        wipe.insert(wipe.end(), {"-w", "f"});
        vektest::Run wiped = vek(dir, wipe);
        EXPECT_EQ(wiped.status, 0) << wiped.all();
        EXPECT_TRUE(has(wiped.out, "\nFile f wiped and deleted. \n")) << wiped.out;
        EXPECT_FALSE(dir.exists("f"));

        // A decode run ends as soon as the random file is made.
        std::vector<std::string> random = setting;
        random.insert(random.end(), {"+makerandom=16", "r.bin"});
        vektest::Run made = vek(dir, random);
        EXPECT_EQ(made.status, 0) << made.all();
        EXPECT_EQ(dir.read("r.bin").size(), 16u);
        EXPECT_FALSE(has(made.all(), NOT_YET)) << made.all();
    }
}

TEST(Wipe, WipesAndDeletesTheFile) {
    KeyDir dir;
    dir.write("file", std::string(10000, 's'));
    vektest::Run r = vek(dir, {"-w", "file"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "\nFile file wiped and deleted. \n")) << r.out;
    EXPECT_FALSE(dir.exists("file"));
    EXPECT_EQ(dir.list(), std::vector<std::string>{});
}

TEST(Wipe, FailuresGiveStatusThree) {
    KeyDir dir;
    vektest::Run missing = vek(dir, {"-w", "missing"});
    EXPECT_EQ(missing.status, 3) << missing.all();
    EXPECT_TRUE(has(missing.out, "\n\aFile 'missing' does not exist.\n")) << missing.out;

    std::filesystem::create_directory(dir.path("sub"));  // a directory cannot be overwritten as a file
    dir.write("sub/keep", "x");
    vektest::Run directory = vek(dir, {"-w", "sub"});
    EXPECT_EQ(directory.status, 3) << directory.all();
    EXPECT_TRUE(has(directory.out, "\n\aError: 'sub' is a directory, not a regular file; it is not wiped.\n"))
        << directory.out;
    EXPECT_EQ(dir.read("sub/keep"), "x");
}

TEST(Input, MissingInputFile) {
    KeyDir dir;
    vektest::Run r = vek(dir, {"letter.vek"});
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_TRUE(has(r.out, "\n\aFile 'letter.vek' does not exist.\n" + HINT + GUIDE)) << r.out;
}

TEST(Input, NameWithoutExtensionIsTriedWithTheUsualOnes) {
    for (const char* existing : {"letter.asc", "letter.vek", "letter.sig"}) {
        SCOPED_TRACE(existing);
        KeyDir dir;
        dir.write(existing, "\xa8\x03VEK");
        vektest::Run r = vek(dir, {"letter"});
        // The decode run found the file and refused its damaged packet.
        EXPECT_EQ(r.status, 3) << r.all();
        EXPECT_FALSE(has(r.all(), "does not exist")) << r.all();
    }
}

TEST(Input, NameLengthLimit) {
    KeyDir dir;
    const std::string longest(4095, 'n');
    vektest::Run fits = vek(dir, {longest});
    EXPECT_EQ(fits.status, 2) << fits.err;  // accepted, then not found
    vektest::Run too_long = vek(dir, {longest + "n"});
    EXPECT_EQ(too_long.status, 1) << too_long.err;
    EXPECT_TRUE(has(too_long.out, "\aInvalid filename: '" + longest + "n' too long\n"));
}

TEST(KeyCommands, ListingAKeyringThatIsNotThere) {
    KeyDir dir;
    for (std::vector<std::string> args : {std::vector<std::string>{"-kv"}, std::vector<std::string>{"-kvv", "alice"}}) {
        SCOPED_TRACE(args[0]);
        vektest::Run r = vek(dir, args);
        EXPECT_EQ(r.status, 15) << r.all();
        EXPECT_TRUE(has(r.out, "Can't open key ring file")) << r.out;  // messages go to standard output
        EXPECT_TRUE(has(r.out, "\aKeyring view error. ")) << r.out;
    }
}

// -kg hands its operands and -u to key generation. Without a terminal and
// with nothing to read, the pass phrase is empty and nothing else is asked.
TEST(KeyCommands, GenerateTakesSizeAndUserIdFromTheCommandLine) {
    KeyDir dir;
    // The empty pass phrase is chosen on purpose: two empty lines.
    vektest::Run r = vek(dir, {"-kg", "384", "-u", "Test <t@example.org>"}, {.input = "\n\n", .terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "Generating an RSA key with a 384-bit modulus.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "Generating RSA key-pair with UserID \"Test <t@example.org>\".\n")) << r.out;
    EXPECT_FALSE(has(r.all(), NOT_YET));
    EXPECT_TRUE(has(dir.read("secring.vek"), "Test <t@example.org>"));
    EXPECT_TRUE(has(dir.read("pubring.vek"), "Test <t@example.org>"));

    // No size to read: the key generation error, then the usage hint, status 10.
    KeyDir empty;
    vektest::Run failed = vek(empty, {"-kg"}, {.terminal = false});
    EXPECT_EQ(failed.status, 10) << failed.all();
    EXPECT_TRUE(has(failed.out, "\aKeygen error. ")) << failed.out;
    EXPECT_TRUE(has(failed.out, "\aKeygen error. " + HINT)) << failed.out;
    EXPECT_FALSE(empty.exists("secring.vek"));
}

TEST(Input, FilterModeKeepsStandardOutputForData) {
    KeyDir dir;
    vektest::give_seed(dir);
    // No public keyring, so no recipient: the run fails, with every message
    // on standard error.
    vektest::Run r = vek(dir, {"-fe", "bob"}, {.input = "plain text\n"});
    EXPECT_EQ(r.status, 21) << r.all();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "\aEncryption error\n")) << r.err;
    EXPECT_TRUE(has(r.err, "Current time: ")) << r.err;
    expect_no_temporary_files(dir.dir);

    vektest::Run to_stdout = vek(dir, {"-e", "-o", "-", "x"}, {.input = ""});
    EXPECT_EQ(to_stdout.out, "");  // "-o -": messages stay on standard error
}

TEST(Input, IncludeFilesOfRecipients) {
    KeyDir dir;
    dir.write("letter.txt", "hello\n");
    dir.write("friends", "# my friends\n\nalice   \nbob@example.org\t\n");
    vektest::give_seed(dir);
    dir.write("pubring.vek", vektest::fixture("alice/pubring.vek"));
    vektest::Run r = vek(dir, {"-e", "letter.txt", "-@friends", "carol"}, {.terminal = false});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "\nIncluding \"friends\"...\n")) << r.out;
    // Each name of the file and of the command line is looked up in turn.
    const std::size_t bob = r.out.find("Cannot find the public key matching userid 'bob@example.org'");
    const std::size_t carol = r.out.find("Cannot find the public key matching userid 'carol'");
    EXPECT_NE(bob, std::string::npos) << r.out;
    EXPECT_NE(carol, std::string::npos) << r.out;
    EXPECT_LT(bob, carol);
    EXPECT_FALSE(has(r.out, "matching userid 'alice'")) << r.out;
    EXPECT_TRUE(dir.exists("letter.vek"));

    vektest::Run missing = vek(dir, {"-e", "letter.txt", "-@", "nobody"});
    EXPECT_EQ(missing.status, 3) << missing.all();
    EXPECT_TRUE(has(missing.out, "\nIncluding \"nobody\"...\n")) << missing.out;
    EXPECT_TRUE(has(missing.err, "VEK: No such file or directory\n")) << missing.err;
}

TEST(Input, MakeRandomCreatesTheInputFile) {
    KeyDir dir;
    vektest::Run r = vek(dir, {"+makerandom=1000", "random.bin"});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.out, "File random.bin created containing 1000 random bytes.\n")) << r.out;
    const std::string bytes = dir.read("random.bin");
    ASSERT_EQ(bytes.size(), 1000u);
    EXPECT_NE(bytes, std::string(1000, '\0'));

    vektest::Run unwritable = vek(dir, {"+makerandom=10", "no/such/dir/r.bin"});
    EXPECT_EQ(unwritable.status, 1) << unwritable.all();
    EXPECT_TRUE(has(unwritable.err, "Error writing file \"no/such/dir/r.bin\"\n")) << unwritable.err;
}

TEST(Diagnostics, ExitTraceNamesTheStatus) {
    KeyDir dir;
    dir.write("f", "x");
    vektest::Run r = vek(dir, {"-l", "-w", "f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.out, "exitVEK: exitcode = 0\n")) << r.out;
}

// An interrupt while the run waits (here: for standard input in filter
// mode, with its copy open as a temporary file) ends through the clean-up:
// status 6 and no temporary file left behind.
TEST(Interrupt, SignalsEndTheRunAndRemoveTemporaryFiles) {
    // A shell starting the tests in the background may have set SIGINT to be
    // ignored; vek rightly keeps it ignored then, so restore the default.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        KeyDir dir;
        std::filesystem::create_directory(dir.path("tmp"));
        dir.write("tmp/.keep", "");
        vektest::Run r = vek(dir, {"-f", "-l", "-e", "bob"},
                             {.env = {{"TMP", dir.path("tmp")}},
                              .terminal = false,
                              .steps = {{.wait_for = "writing stdin to file", .signal = sig, .raw = false}},
                              .timeout_seconds = 30});
        EXPECT_EQ(r.status, 6) << r.all();
        EXPECT_TRUE(has(r.err, "\nStopped at user request\n")) << r.err;
        EXPECT_TRUE(has(r.err, "exitVEK: exitcode = 6\n")) << r.err;
        EXPECT_EQ(names_in(dir.path("tmp")), std::vector<std::string>{".keep"});
        EXPECT_EQ(dir.list(), std::vector<std::string>{"tmp"});
    }
}

}  // namespace
