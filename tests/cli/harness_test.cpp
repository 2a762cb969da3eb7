// The harness itself, driven with the shell, so that a failing CLI test
// points at the program and not at the way it was run.
#include <gtest/gtest.h>

#include <csignal>

#include "harness/harness.h"

using vektest::has;

// Most tests here run /bin/sh with a short script in a fresh key directory and compare the Run
// that comes back with exact text, so the results depend on the shell alone. Between them they
// cover answers typed at a terminal, plain standard input, the environment, a signal and the key
// directory's file helpers.
TEST(Harness, TypedAnswerReachesRawTerminalReadAfterPrompt) {
    vektest::KeyDir dir;
    // Prompt on stderr, then read three raw keys from the controlling terminal.
    const char* script =
        "printf 'Answer: ' >&2; stty raw -echo </dev/tty; "
        "k=$(dd bs=1 count=3 </dev/tty 2>/dev/null); stty sane </dev/tty; echo \"got[$k]\"";
    // The answer carries no newline: on a raw terminal dd returns after three single bytes, where
    // line mode would hold them back until the line ended.
    vektest::Run r =
        vektest::run(dir, "/bin/sh", {.args = {"-c", script}, .steps = {{.wait_for = "Answer: ", .type = "yes"}}});
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(r.out, "got[yes]\n");
    EXPECT_EQ(r.err, "Answer: ");
    EXPECT_EQ(r.steps_done, 1u);
}

TEST(Harness, WithoutTerminalAnswersArriveOnStandardInput) {
    vektest::KeyDir dir;
    const char* script =
        "if (: </dev/tty) 2>/dev/null; then echo tty; fi; read a; echo \"A=$a\"; read b; echo \"B=$b\"";
    vektest::Run r = vektest::run(dir, "/bin/sh",
                                  {.args = {"-c", script},
                                   .input = "first\n",
                                   .terminal = false,
                                   .steps = {{.wait_for = "A=first", .type = "second\n"}}});
    EXPECT_EQ(r.status, 0) << r.all();
    // A controlling terminal would add a "tty" line, so the exact comparison also shows that there
    // is none.
    EXPECT_EQ(r.out, "A=first\nB=second\n");
}

TEST(Harness, CleanEnvironmentAndKeyDirectory) {
    vektest::KeyDir dir;
    vektest::Run r = vektest::run(
        dir, "/bin/sh",
        {.args = {"-c", "echo \"$VEKPATH|$HOME|$(pwd)|${EXTRA-}|${USER-unset}\""}, .env = {{"EXTRA", "x"}}});
    // ${USER-unset} prints "unset" only if USER is missing altogether; an empty USER would leave
    // the last field blank.
    EXPECT_EQ(r.out, dir.dir + "|" + dir.dir + "|" + dir.dir + "|x|unset\n");
}

TEST(Harness, SignalAtPromptAndStatus) {
    vektest::KeyDir dir;
    // exec puts sleep in the shell's place, so no shell stands between the signal and the sleeping
    // process.
    vektest::Run r = vektest::run(dir, "/bin/sh",
                                  {.args = {"-c", "echo ready; exec sleep 30"},
                                   .steps = {{.wait_for = "ready", .signal = SIGTERM, .raw = false}}});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_FALSE(r.timed_out);
}

TEST(Harness, KeyDirFiles) {
    vektest::KeyDir dir;
    // The length 3 is given because the NUL would otherwise end the string after "x".
    dir.write("a", std::string("x\0y", 3), 0600);
    EXPECT_EQ(dir.read("a"), std::string("x\0y", 3));
    EXPECT_EQ(dir.mode("a"), 0600u);
    EXPECT_TRUE(dir.exists("a"));
    EXPECT_FALSE(dir.exists("b"));
    EXPECT_EQ(dir.list(), std::vector<std::string>{"a"});
}
