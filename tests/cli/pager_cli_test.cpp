// Text shown on the screen: the built-in pager at a terminal (its screens,
// keys and cut lines), the PAGER command and how the file reaches it, and the
// messages shown with -m or marked for the recipient's eyes only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using Outcome = vektest::Run;
using vektest::Step;
using vektest::vek;

const std::string DONE = "Done...hit any key";
const std::string MORE = "More -- ";

// "line 01\n" ... : `n` numbered lines of eight bytes each.
std::string numbered(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i < 10 ? "line 0" : "line ") + std::to_string(i) + "\n";
    return s;
}

// Shows vek.hlp, holding `text`, through the built-in pager at a 25 x 80
// terminal, typing `keys` one at each prompt.
Outcome page_help(const std::string& text, const std::vector<std::string>& keys, const std::string& last_wait = "") {
    KeyDir dir;
    dir.write("vek.hlp", text);
    std::vector<Step> steps;
    for (const std::string& k : keys) steps.push_back({.wait_for = "", .type = k});
    if (!last_wait.empty()) steps.push_back({.wait_for = last_wait, .type = "x"});
    return vek(dir, {"-h"},
               {.env = {{"LINES", "25"}, {"COLUMNS", "80"}},
                .stdout_on_terminal = true,
                .steps = steps,
                .timeout_seconds = 20});
}

// The lines of the pager's output shown before the first `marker` after `from`.
std::string before(const std::string& tty, const std::string& marker, std::size_t from = 0) {
    const std::size_t at = tty.find(marker, from);
    return at == std::string::npos ? tty.substr(from) : tty.substr(from, at - from);
}

TEST(Pager, ScreensForwardByScreenAndLine) {
    // 30 lines: 24 and the prompt at 80 %, Space shows the rest, then Done.
    const Outcome r = page_help(numbered(30), {" "}, DONE);
    ASSERT_FALSE(r.timed_out) << r.tty;
    EXPECT_EQ(r.status, 5) << r.all();
    const std::string first = before(r.tty, MORE);
    EXPECT_TRUE(has(first, "line 24")) << r.tty;
    EXPECT_FALSE(has(first, "line 25")) << r.tty;
    EXPECT_TRUE(has(r.tty, "More -- 80% -- Space: next screen, Enter: next line, 'B': back, 'Q': quit --\r")) << r.tty;
    EXPECT_TRUE(has(before(r.tty, DONE, r.tty.find(MORE)), "line 30")) << r.tty;

    // Enter and J: exactly one more line each before the prompt returns.
    for (const char* key : {"\r", "J", "j"}) {
        const Outcome one = page_help(numbered(60), {key, "q"});
        ASSERT_FALSE(one.timed_out) << one.tty;
        const std::size_t second_prompt = one.tty.find(MORE, one.tty.find(MORE) + 1);
        ASSERT_NE(second_prompt, std::string::npos) << one.tty;
        const std::string between = one.tty.substr(one.tty.find(MORE), second_prompt - one.tty.find(MORE));
        EXPECT_TRUE(has(between, "line 25")) << key << one.tty;
        EXPECT_FALSE(has(between, "line 26")) << key << one.tty;
        EXPECT_FALSE(has(one.tty, DONE)) << "Q ends at once";
    }
}

TEST(Pager, BackGoesOneScreenBack) {
    // First screen: B does nothing, the prompt comes again.
    const Outcome first = page_help(numbered(100), {"B", "q"});
    ASSERT_FALSE(first.timed_out) << first.tty;
    const std::size_t p1 = first.tty.find(MORE);
    const std::size_t p2 = first.tty.find(MORE, p1 + 1);
    ASSERT_NE(p2, std::string::npos) << first.tty;
    EXPECT_FALSE(has(first.tty.substr(p1, p2 - p1), "line 2")) << first.tty;

    // Second screen (next line 48): back to the start, without "...skipping".
    const Outcome second = page_help(numbered(100), {" ", "b", "\x1b"});
    ASSERT_FALSE(second.timed_out) << second.tty;
    const std::size_t s2 = second.tty.find(MORE, second.tty.find(MORE) + 1);
    ASSERT_NE(s2, std::string::npos) << second.tty;
    const std::string after_back = second.tty.substr(s2);
    EXPECT_FALSE(has(after_back, "...skipping")) << second.tty;
    EXPECT_TRUE(has(before(after_back, MORE, 10), "line 01")) << second.tty;

    // Third screen (next line 71): "...skipping", and the screen starts at 24.
    const Outcome third = page_help(numbered(100), {" ", " ", "B", "q"});
    ASSERT_FALSE(third.timed_out) << third.tty;
    const std::size_t skip = third.tty.find("...skipping");
    ASSERT_NE(skip, std::string::npos) << third.tty;
    const std::string resumed = before(third.tty, MORE, skip);
    EXPECT_TRUE(has(resumed, "line 24")) << third.tty;
    EXPECT_FALSE(has(resumed, "line 23")) << third.tty;
    EXPECT_TRUE(has(resumed, "line 47")) << third.tty;
    EXPECT_FALSE(has(resumed, "line 48")) << third.tty;
}

TEST(Pager, LongLinesAreCutAndAnEmptyFileEndsAtOnce) {
    const std::string line(200, 'a');
    const Outcome cut = page_help("x" + line.substr(1) + "\nend\n", {}, DONE);
    ASSERT_FALSE(cut.timed_out) << cut.tty;
    EXPECT_TRUE(has(cut.tty, "x" + std::string(78, 'a') + "\r\nend")) << cut.tty;

    const Outcome empty = page_help("", {}, DONE);
    ASSERT_FALSE(empty.timed_out) << empty.tty;
    EXPECT_EQ(empty.status, 5);
    EXPECT_FALSE(has(empty.tty, MORE));
}

TEST(Pager, CtrlCAtThePromptIsAUserBreak) {
    const Outcome r = page_help(numbered(60), {"\x03"});
    ASSERT_FALSE(r.timed_out) << r.tty;
    EXPECT_EQ(r.status, 6) << r.all();
    EXPECT_TRUE(has(r.all(), "Stopped at user request")) << r.all();
}

TEST(Pager, WithoutATerminalTheTextGoesThroughWhole) {
    KeyDir dir;
    const std::string text = numbered(60) + std::string(200, 'z') + "\n";
    dir.write("vek.hlp", text);
    const Outcome r = vek(dir, {"-h"}, {.env = {{"LINES", "25"}}});
    EXPECT_EQ(r.out, text);
    EXPECT_FALSE(has(r.all(), MORE));
}

// A pager program that records how it was called into `record`.
void install_recorder(const KeyDir& dir, const std::string& script, const std::string& record) {
    dir.write(script,
              "#!/bin/sh\n{ echo \"$#\"; printf '%s\\n' \"$1\"; awk '/^SigIgn/ {print $2}' /proc/$$/status; } > '" +
                  record + "'\ncat \"$1\"\n",
              0755);
}

TEST(Pager, PagerCommandGetsTheFileAsOneArgument) {
    KeyDir dir;
    // The program's name holds spaces and quotes: PAGER is a command line,
    // so it is written quoted for the shell.
    std::filesystem::create_directory(dir.path("my pager's dir"));
    install_recorder(dir, "my pager's dir/show \"it\"", dir.path("record"));
    std::string pager = "'";
    pager += dir.path("my pager");
    pager += "'\\''s dir/show \"it\"'";
    // The help file's directory name holds spaces, quotes and $(...).
    const std::string home = dir.path("odd 'dir' $(touch pwned) `touch pwned2`");
    std::filesystem::create_directory(home);
    const std::string text = "Help through the pager.\n";
    std::ofstream(home + "/vek.hlp", std::ios::binary) << text;
    const Outcome r = vek(dir, {"+charset=latin1", "-h"}, {.env = {{"PAGER", pager}, {"VEKPATH", home}}});
    EXPECT_EQ(r.status, 5) << r.all();
    EXPECT_EQ(r.out, text);
    const std::string record = dir.read("record");
    EXPECT_TRUE(has(record, "1\n" + home + "/vek.hlp\n")) << record;
    EXPECT_FALSE(dir.exists("pwned"));
    EXPECT_FALSE(dir.exists("pwned2"));
    // The pager runs with SIGPIPE at its default (bit 13 of the ignored set clear).
    const std::size_t mask_at = record.rfind('\n', record.size() - 2);
    ASSERT_NE(mask_at, std::string::npos) << record;
    const unsigned long ignored = std::stoul(record.substr(mask_at + 1), nullptr, 16);
    EXPECT_EQ(ignored & (1UL << 12), 0UL) << record;
}

TEST(Pager, CatCopiesAndVekSelectsTheBuiltInPager) {
    KeyDir dir;
    const std::string text = numbered(40) + "\x01 control bytes stay\n";
    dir.write("vek.hlp", text);
    EXPECT_EQ(vek(dir, {"-h"}, {.env = {{"PAGER", "cat"}}, .stdout_on_terminal = false}).out, text);
    const Outcome builtin = vek(dir, {"-h"},
                                {.env = {{"PAGER", "vek"}, {"LINES", "25"}},
                                 .stdout_on_terminal = true,
                                 .steps = {{.wait_for = MORE, .type = "q"}},
                                 .timeout_seconds = 20});
    EXPECT_FALSE(builtin.timed_out) << builtin.tty;
    EXPECT_TRUE(has(builtin.tty, "line 24")) << builtin.tty;
}

TEST(Pager, DisplayOnlyAndEyesOnlyMessages) {
    KeyDir dir;
    give_seed(dir);
    dir.write("note.txt", "secret note\n");
    ASSERT_EQ(vek(dir, {"+batchmode", "-ct", "note.txt", "-z", "pw"}, {.terminal = false}).status, 0);
    // -m on decoding: through the pager (here cat), and not saved.
    const Outcome shown = vek(dir, {"-m", "note.vek", "-z", "pw"}, {.env = {{"PAGER", "cat"}}, .terminal = false});
    EXPECT_EQ(shown.status, 0) << shown.all();
    EXPECT_TRUE(has(shown.out, "Plaintext message follows...\n------------------------------\nsecret note\n"))
        << shown.out;

    // Marked for the recipient's eyes only: the built-in pager even with PAGER set.
    ASSERT_EQ(vek(dir, {"+batchmode", "-ctm", "note.txt", "-o", "eyes.vek", "-z", "pw"}, {.terminal = false}).status,
              0);
    install_recorder(dir, "recorder", dir.path("record"));
    const Outcome eyes =
        vek(dir, {"eyes.vek", "-z", "pw"},
            {.env = {{"PAGER", dir.path("recorder")}, {"LINES", "25"}},
             .stdout_on_terminal = true,
             .steps = {{.wait_for = "Display now (Y/n)? ", .type = "y\n"}, {.wait_for = DONE, .type = "x"}},
             .timeout_seconds = 30});
    EXPECT_FALSE(eyes.timed_out) << eyes.tty;
    EXPECT_EQ(eyes.status, 0) << eyes.all();
    EXPECT_TRUE(has(eyes.tty, "secret note")) << eyes.tty;
    EXPECT_FALSE(dir.exists("record"));
    EXPECT_FALSE(dir.exists("eyes"));
}

// The keyring check and the maintenance pass with -m: their listings reach
// the pager as one file each, questions come after it.
TEST(Pager, KeyringCheckAndMaintenanceListingsArePaged) {
    KeyDir dir;
    dir.write("pubring.vek", vektest::fixture("keyring-both.vek"));
    dir.write("secring.vek", vektest::fixture("alice/secring.vek"), 0600);
    give_seed(dir);
    dir.write("pager", "#!/bin/sh\n{ cat \"$1\"; echo ====; } >> '" + dir.path("paged") + "'\n", 0755);
    const Outcome check = vek(dir, {"-kcm", "+batchmode"}, {.env = {{"PAGER", dir.path("pager")}}, .terminal = false});
    EXPECT_TRUE(has(check.out, "Just a moment...")) << check.all();
    const std::string paged = dir.read("paged");
    EXPECT_TRUE(has(paged, "Type Bits/KeyID    Date       User ID\npub  1024/090AC5ED ")) << paged;
    EXPECT_TRUE(has(paged, "sig!      090AC5ED")) << paged;
    EXPECT_FALSE(has(check.out, "sig!")) << "listed outside the pager: " << check.out;

    std::filesystem::remove(dir.path("paged"));
    const Outcome maint = vek(dir, {"-kmm", "+batchmode"}, {.env = {{"PAGER", dir.path("pager")}}, .terminal = false});
    const std::string passes = dir.read("paged");
    EXPECT_TRUE(has(passes, "Pass 1: Looking for the \"ultimately-trusted\" keys...")) << passes << maint.all();
    EXPECT_FALSE(has(maint.out, "Pass 1:")) << maint.out;
}

}  // namespace
