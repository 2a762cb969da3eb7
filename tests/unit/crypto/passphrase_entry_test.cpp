// Pass-phrase entry and the typing dialogue, driven through a
// pseudo-terminal that stands in for the keyboard.
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the oracle for the keys
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "crypto/passphrase.h"
#include "crypto/random.h"
#include "platform/terminal.h"
#include "support/globals.h"
#include "unit/support/keyboard.h"

using namespace vek;

namespace {

std::string md5_of(const std::string& s) {
    unsigned char d[16];
    MD5(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
    return std::string(reinterpret_cast<char*>(d), 16);
}

class KeyboardTest : public ::testing::Test {
  protected:
    int master = -1;
    int slave = -1;
    std::FILE* messages = nullptr;

    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        // Raw from the start, so typed-ahead bytes reach the reader unedited.
        termios mode;
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        cfmakeraw(&mode);
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
        set_terminal_fd_for_tests(slave);
        reset_settings();
        random_reset_for_tests();
        messages = std::tmpfile();
        ASSERT_NE(messages, nullptr);
        message_stream = messages;
    }
    void TearDown() override {
        set_terminal_fd_for_tests(-1);
        message_stream = stderr;
        if (messages) std::fclose(messages);
        close(slave);
        close(master);
        reset_settings();
        random_reset_for_tests();
    }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    std::string message_text() {
        std::fflush(messages);
        std::rewind(messages);
        std::string text;
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, messages)) > 0) text.append(buf, n);
        return text;
    }
};

struct entry_case {
    const char* name;
    int mode;
    bool showpass;
    bool quiet;
    std::string typed;
    int result;
    std::string phrase;  // the key is MD5 of this when result is 1
    int prompts;         // "Enter pass phrase: " shown
    int confirmations;   // "Enter same pass phrase again: " shown
    int mismatches;
    bool echoed;            // the phrase appears on standard error
    bool trailing_newline;  // one line end after the entry on the message stream
};

TEST_F(KeyboardTest, AskPassphraseModes) {
    const std::string long_phrase(PASSPHRASE_MAX_LENGTH, 'x');
    const std::vector<entry_case> cases = {
        {"hidden", 1, false, false, "secret\r", 1, "secret", 1, 0, 0, false, false},
        {"shown", 0, false, false, "secret\r", 1, "secret", 1, 0, 0, true, false},
        {"line feed ends it", 1, false, false, "secret\n", 1, "secret", 1, 0, 0, false, false},
        {"twice", 2, false, false, "abc\rabc\r", 1, "abc", 1, 1, 0, false, false},
        {"mismatch then match", 2, false, false, "abc\rabd\rxyz\rxyz\r", 1, "xyz", 2, 2, 1, false, false},
        {"showpass asks once and shows", 2, true, false, "abc\r", 1, "abc", 1, 0, 0, true, false},
        {"empty", 1, false, false, "\r", 0, "", 1, 0, 0, false, false},
        {"backspace to empty", 1, false, false, "a\x7f\r", 0, "", 1, 0, 0, false, false},
        {"backspace on empty line", 1, false, false,
         "\x08"
         "abc\r",
         1, "abc", 1, 0, 0, false, false},
        {"spaces count", 1, false, false, " a b \r", 1, " a b ", 1, 0, 0, false, false},
        {"full length", 1, false, false, long_phrase + "\r", 1, long_phrase, 1, 0, 0, false, false},
        {"longer: the rest is dropped", 2, false, false, long_phrase + "more\r" + long_phrase + "\r", 1, long_phrase, 1,
         1, 0, false, false},
        {"quiet adds a line end", 1, false, true, "pw\r", 1, "pw", 1, 0, 0, false, true},
        {"quiet shown adds none", 0, false, true, "pw\r", 1, "pw", 1, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        settings.SHOWPASS = c.showpass;
        settings.quiet = c.quiet;
        ASSERT_EQ(std::fflush(messages), 0);
        ASSERT_EQ(ftruncate(fileno(messages), 0), 0);
        std::rewind(messages);
        type(c.typed);
        std::uint8_t key[16];
        std::memset(key, 0xAA, sizeof key);
        testing::internal::CaptureStderr();
        int result = ask_passphrase(key, c.mode);
        std::string echo = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        if (c.result == 1)
            EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), md5_of(c.phrase));
        else
            EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 16), std::string(16, '\xAA'));

        std::string text = message_text();
        auto count = [&](const std::string& what) {
            int n = 0;
            for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("\nEnter pass phrase: "), c.prompts);
        EXPECT_EQ(count("\nEnter same pass phrase again: "), c.confirmations);
        EXPECT_EQ(count("\n\aError: Pass phrases were different.  Try again."), c.mismatches);
        EXPECT_EQ(text.size() >= 1 && text.back() == '\n', c.trailing_newline) << text;
        if (!c.phrase.empty()) {
            EXPECT_EQ(echo.find(c.phrase) != std::string::npos, c.echoed) << echo;
        }
        if (c.typed.starts_with(long_phrase)) {
            EXPECT_NE(echo.find("\a*\n"), std::string::npos);
            EXPECT_EQ(echo.find("Answer too long") != std::string::npos, c.typed.size() > long_phrase.size() + 1);
        }
    }
}

// Without a terminal the end of standard input may come at any entry:
// with nothing typed the caller is told, and mode 2 does not ask again.
TEST_F(KeyboardTest, EndOfInputBeforeAnEntryIsReported) {
    struct {
        const char* input;
        int mode;
        int result;
        bool ended;
        int prompts;  // "Enter pass phrase: " shown
    } cases[] = {
        {"", 1, 0, true, 1},         {"", 2, 0, true, 1}, {"pw\n", 2, 0, true, 1},  // the confirmation never came
        {"pw\nxy\n", 2, 0, true, 2},                                                // a mismatch, then nothing more
        {"\n\n", 2, 0, false, 1},                                                   // empty on purpose
        {"pw\npw", 2, 1, false, 1},  // the end of input ends the last line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " mode " + std::to_string(c.mode));
        ASSERT_EQ(std::fflush(messages), 0);
        ASSERT_EQ(ftruncate(fileno(messages), 0), 0);
        std::rewind(messages);
        vektest::piped_stdin in(c.input);
        std::uint8_t key[16];
        bool ended = !c.ended;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ask_passphrase(key, c.mode, &ended), c.result);
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(ended, c.ended);
        const std::string text = message_text();
        int prompts = 0;
        for (std::size_t p = text.find("Enter pass phrase: "); p != std::string::npos;
             p = text.find("Enter pass phrase: ", p + 1))
            ++prompts;
        EXPECT_EQ(prompts, c.prompts);
    }
}

// The pool remembers the last two keys it credited, to refuse credit for a
// key held down. After a pass phrase that record must not keep its end.
TEST_F(KeyboardTest, ThePoolForgetsTheLastKeysOfAPhrase) {
    vektest::piped_stdin in("zz");  // no line end: the phrase's own keys come last
    std::uint8_t key[16];
    ASSERT_EQ(ask_passphrase(key, PASSPHRASE_HIDDEN), 1);
    // A third 'z' in a row would be credited nothing if the two were remembered.
    EXPECT_GT(noise_for_key('z'), 0);
}

TEST_F(KeyboardTest, EveryKeyOfThePhraseFeedsThePool) {
    type("abcdefgh\r");
    std::uint8_t key[16];
    ASSERT_EQ(ask_passphrase(key, 1), 1);
    // Nine keys (with the return), a few bits each at least.
    EXPECT_GE(true_random_bits(), 9u);
    EXPECT_LE(true_random_bits(), 9u * 8);
}

TEST_F(KeyboardTest, TypingDialogueCollectsTheBits) {
    // Keys arrive over time, as from a person typing; the dialogue throws
    // away what waits before each read, so the writer keeps going a while.
    std::atomic<bool> stop{false};
    std::thread typist([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            char k = static_cast<char>('a' + i % 26);
            if (write(master, &k, 1) != 1) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    testing::internal::CaptureStderr();
    gather_random_bits(24);
    std::string shown = testing::internal::GetCapturedStderr();
    stop = true;
    typist.join();
    EXPECT_GE(true_random_bits(), 24u);
    EXPECT_NE(shown.find("\nWe need to generate 24 random bits.  This is done by measuring the\n"
                         "time intervals between your keystrokes.  Please enter some random text\n"
                         "on your keyboard until you hear the beep:\n"),
              std::string::npos);
    EXPECT_NE(shown.find("\r  24 "), std::string::npos);
    EXPECT_NE(shown.find('.'), std::string::npos);
    EXPECT_NE(shown.find("\r   0 *\a -Enough, thank you.\n"), std::string::npos);

    // Enough in stock: nothing is shown and no key is read.
    testing::internal::CaptureStderr();
    gather_random_bits(8);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

using KeyboardDeathTest = KeyboardTest;

TEST_F(KeyboardDeathTest, CtrlCWhileGatheringIsAUserBreak) {
    message_stream = stderr;
    EXPECT_EXIT(
        {
            std::thread([m = master] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                char ctrl_c = 3;
                (void)!write(m, &ctrl_c, 1);
            }).detach();
            gather_random_bits(64);
        },
        ::testing::ExitedWithCode(6), "Stopped at user request");
}

TEST_F(KeyboardDeathTest, TerminalThatHangsUpEndsTheDialogue) {
    // Like a hung-up terminal, /dev/null is always ready to read and always
    // at its end: the missing bits come from the system source and the wait
    // for the typing to stop must not go on for ever.
    int hung = open("/dev/null", O_RDONLY);
    ASSERT_GE(hung, 0);
    set_terminal_fd_for_tests(hung);
    EXPECT_EXIT(
        {
            alarm(5);
            gather_random_bits(64);
            std::_Exit(true_random_bits() >= 64 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "Enough, thank you");
    set_terminal_fd_for_tests(-1);
    close(hung);
}

TEST_F(KeyboardDeathTest, CtrlCDuringEntryIsAUserBreak) {
    message_stream = stderr;
    type("sec\x03");
    std::uint8_t key[16];
    EXPECT_EXIT((void)ask_passphrase(key, 1), ::testing::ExitedWithCode(6), "Stopped at user request");
}

}  // namespace
