#include "platform/terminal.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// A pseudo-terminal left in its ordinary (cooked) mode, used as the terminal.
struct cooked_terminal {
    int master = -1, slave = -1;
    cooked_terminal() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
        vek::set_terminal_fd_for_tests(slave);
    }
    ~cooked_terminal() {
        vek::set_terminal_fd_for_tests(-1);
        close(slave);
        close(master);
    }
};

tcflag_t local_flags(int fd) {
    struct termios t;
    tcgetattr(fd, &t);
    return t.c_lflag;
}

TEST(Terminal, KeyIsReadRawAndTheModeRestored) {
    cooked_terminal tty;
    const tcflag_t before = local_flags(tty.slave);
    ASSERT_NE(before & ICANON, 0u);
    // Type Ctrl-C and Enter only once the terminal is raw: in the cooked mode
    // the first would be a signal character and the line would wait for LF.
    std::thread typist([&] {
        for (int i = 0; i < 500 && (local_flags(tty.master) & ICANON) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const char keys[] = "\x03\r";
        (void)!write(tty.master, keys, 2);
    });
    int first = vek::read_key();
    int second = vek::read_key();
    typist.join();
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, '\r');  // Enter is CR, not turned into LF
    EXPECT_EQ(local_flags(tty.slave), before);
}

TEST(Terminal, WaitingKeysAreSeenAndDiscarded) {
    cooked_terminal tty;
    struct termios t;
    tcgetattr(tty.slave, &t);
    cfmakeraw(&t);
    tcsetattr(tty.slave, TCSANOW, &t);
    EXPECT_FALSE(vek::key_waiting());
    ASSERT_EQ(write(tty.master, "xyz", 3), 3);
    for (int i = 0; i < 100 && !vek::key_waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(vek::key_waiting());
    vek::discard_keys();
    EXPECT_FALSE(vek::key_waiting());
    ASSERT_EQ(write(tty.master, "k", 1), 1);
    EXPECT_EQ(vek::read_key(), 'k');
}

TEST(Terminal, WaitOneSecondEndsEarlyOnAKey) {
    cooked_terminal tty;
    struct termios t;
    tcgetattr(tty.slave, &t);
    cfmakeraw(&t);
    tcsetattr(tty.slave, TCSANOW, &t);
    ASSERT_EQ(write(tty.master, "k", 1), 1);
    auto start = std::chrono::steady_clock::now();
    vek::wait_one_second();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(vek::key_waiting());
}

// On a terminal in its line mode a key is readable only once Enter follows
// it; a waiting key must count all the same, and the mode come back.
TEST(Terminal, SingleKeyIsSeenOnATerminalInLineMode) {
    cooked_terminal tty;
    const tcflag_t before = local_flags(tty.slave);
    ASSERT_NE(before & ICANON, 0u);
    EXPECT_FALSE(vek::key_waiting());
    ASSERT_EQ(write(tty.master, "x", 1), 1);
    bool seen = false;
    for (int i = 0; i < 100 && !(seen = vek::key_waiting()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(seen);
    EXPECT_EQ(local_flags(tty.slave), before);

    auto start = std::chrono::steady_clock::now();
    vek::wait_one_second();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(local_flags(tty.slave), before);
    vek::discard_keys();
    EXPECT_FALSE(vek::key_waiting());
}

// A terminal that has hung up polls as readable for ever; it must not count
// as a key waiting, or "wait until the keyboard is quiet" never ends.
TEST(Terminal, HungUpTerminalHasNoKeyWaiting) {
    cooked_terminal tty;
    close(tty.master);
    tty.master = -1;
    EXPECT_FALSE(vek::key_waiting());
    EXPECT_EQ(vek::read_key(), vek::KEY_END);
}

TEST(Terminal, WithoutTerminalNothingIsWaitingOrDiscarded) {
    vek::set_terminal_fd_for_tests(-1);
    EXPECT_FALSE(vek::terminal_present());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    int saved = dup(STDIN_FILENO);
    dup2(p[0], STDIN_FILENO);
    ASSERT_EQ(write(p[1], "ab", 2), 2);
    close(p[1]);
    EXPECT_FALSE(vek::key_waiting());  // piped answers are not keystrokes
    vek::discard_keys();
    EXPECT_EQ(vek::read_key(), 'a');
    vek::set_stdin_carries_data(true);
    EXPECT_EQ(vek::read_key(), vek::KEY_END);
    vek::set_stdin_carries_data(false);
    EXPECT_EQ(vek::read_key(), 'b');
    EXPECT_EQ(vek::read_key(), vek::KEY_END);
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(p[0]);
}

}  // namespace
