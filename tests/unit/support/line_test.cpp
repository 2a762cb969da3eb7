/*
 * Drives vek::read_line through its two sources of input and checks the stored text, the returned
 * length and what is shown on standard error. A fake terminal supplies raw keys for the editing
 * and echo rules; a piped standard input stands in when there is no terminal, and its rest() shows
 * how much was consumed. The source is chosen through global state, which the helper objects set
 * for as long as they live.
 */
#include "support/line.h"

#include <gtest/gtest.h>

#include <string>

#include "keyboard.h"
#include "support/globals.h"

using vektest::fake_terminal;
using vektest::piped_stdin;

namespace {

const std::string TOO_LONG = "Answer too long; the rest of the line was ignored.\n";

struct line_result {
    std::string text;
    std::size_t count;
    std::string shown;  // what went to standard error
};

line_result typed_line(const std::string& keys, std::size_t capacity, bool echo) {
    fake_terminal tty;
    tty.type(keys);
    // The capacity does not include the closing NUL, so a buffer needs capacity + 1 bytes; the
    // largest capacity used with this one is 253.
    char buffer[300];
    testing::internal::CaptureStderr();
    std::size_t n = vek::read_line(buffer, capacity, echo);
    return {buffer, n, testing::internal::GetCapturedStderr()};
}

TEST(ReadLine, KeysAsTyped) {
    // An erased character is wiped with backspace, space, backspace. At capacity 3 the line ends
    // by itself after the third character, with a bell and a star, and the warning follows only if
    // characters had to be dropped: "abc" and CR gives none. The extended key case passes an
    // explicit length because its string contains a NUL.
    struct {
        const char* what;
        std::string keys;
        std::size_t capacity;
        bool echo;
        std::string text, shown;
    } cases[] = {
        {"plain line, CR", "abc\rzzz", 20, true, "abc", "abc\r\n"},
        {"LF ends quietly", "abc\nzzz", 20, true, "abc", "abc"},
        {"no echo", "secret\r", 20, false, "secret", ""},
        {"backspace", "ab\bc\r", 20, true, "ac", "ab\b \bc\r\n"},
        {"DEL", "ab\x7f\r", 20, false, "a", ""},
        {"backspace on empty line", "\b\bx\r", 20, true, "x", "\a\ax\r\n"},
        {"back to empty", "a\b\r", 20, false, "", ""},
        {"control bytes ring", "a\x1b[A\tb\r", 20, true, "a[Ab", "a\a[A\ab\r\n"},
        {"extended key dropped", std::string("a\0Kb\r", 5), 20, true, "ab", "ab\r\n"},
        {"full buffer", "abcdef\r", 3, true, "abc", "abc\a*\n" + TOO_LONG},
        {"full buffer, no echo", "abcdef\r", 3, false, "abc", "\a*\n" + TOO_LONG},
        {"exactly full", "abc\r", 3, true, "abc", "abc\a*\n"},
        {"full, LF", "abcd\n", 3, false, "abc", "\a*\n" + TOO_LONG},
        {"spaces kept", "  x  \r", 20, false, "  x  ", ""},
    };
    for (const auto& c : cases) {
        line_result r = typed_line(c.keys, c.capacity, c.echo);
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_EQ(r.count, c.text.size()) << c.what;
        EXPECT_EQ(r.shown, c.shown) << c.what;
    }
}

TEST(ReadLine, ALongPassPhraseIsCutAtItsLimit) {
    std::string phrase(253, 'p');
    // With echo off the user cannot see the cut, so the warning must still appear when the four
    // extra characters are dropped.
    line_result r = typed_line(phrase + "more\r", 253, false);
    EXPECT_EQ(r.text, phrase);
    EXPECT_EQ(r.shown, "\a*\n" + TOO_LONG);
}

// What was typed past a full answer must not answer the next question.
TEST(ReadLine, TheRestOfAnOverlongLineIsDropped) {
    {
        // Five characters fill the answer; "Mallory" and its line feed must be swallowed, while
        // the next line stays unread.
        piped_stdin in("00384Mallory\nnext answer\n");
        char buffer[8];
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::read_line(buffer, 5, true), 5u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "00384\a*\n" + TOO_LONG);
        EXPECT_STREQ(buffer, "00384");
        EXPECT_EQ(in.rest(), "next answer\n");
    }
    {
        piped_stdin in("toolong");  // the end of input ends the dropping too
        char buffer[8];
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::read_line(buffer, 3, false), 3u);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_STREQ(buffer, "too");
        EXPECT_EQ(in.rest(), "");
    }
}

TEST(ReadLine, CtrlCIsAUserBreak) {
    // The exit check matches the child's standard error, so the message has to go there. The
    // terminal is raw, so Ctrl-C arrives as a plain byte and read_line itself must act on it.
    vek::message_stream = stderr;
    fake_terminal tty;
    tty.type("ab\x03");
    char buffer[32];
    EXPECT_EXIT((void)vek::read_line(buffer, 31, true), testing::ExitedWithCode(6), "Stopped at user request");
}

TEST(ReadLine, WithoutTerminalStandardInputAnswers) {
    {
        piped_stdin in("first\nsecond\n");
        char buffer[32];
        EXPECT_EQ(vek::read_line(buffer, 31, false), 5u);
        EXPECT_STREQ(buffer, "first");
        EXPECT_EQ(in.rest(), "second\n");  // read byte by byte: nothing beyond the line
    }
    {
        piped_stdin in("no line end");
        char buffer[32];
        // The flag starts with the opposite of the expected value, so the check fails if read_line
        // does not set it.
        bool ended = true;
        EXPECT_EQ(vek::read_line(buffer, 31, false, &ended), 11u);  // the end of input ends the line
        EXPECT_STREQ(buffer, "no line end");
        EXPECT_FALSE(ended);
        EXPECT_EQ(vek::read_line(buffer, 31, false, &ended), 0u);
        EXPECT_STREQ(buffer, "");
        EXPECT_TRUE(ended);  // nothing at all: the caller may tell it from an empty line
    }
    {
        piped_stdin in("\n");
        char buffer[32];
        bool ended = true;
        EXPECT_EQ(vek::read_line(buffer, 31, false, &ended), 0u);
        EXPECT_FALSE(ended);
    }
}

TEST(ReadLine, StandardInputCarryingDataIsNotRead) {
    piped_stdin in("data\n");
    vek::set_stdin_carries_data(true);
    char buffer[32];
    std::size_t n = vek::read_line(buffer, 31, false);
    // The flag is global, so it is cleared before the checks and cannot affect later tests.
    vek::set_stdin_carries_data(false);
    EXPECT_EQ(n, 0u);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(in.rest(), "data\n");
}

}  // namespace
