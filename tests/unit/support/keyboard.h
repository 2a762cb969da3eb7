// Keyboards for tests: a pseudo-terminal that the line reader takes for the
// terminal, or no terminal with standard input fed from a pipe.
#pragma once

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "platform/terminal.h"

namespace vektest {

// The terminal side is in raw mode before the keys are "typed", so the line
// discipline passes them on as they are.
struct fake_terminal {
    int master = -1, slave = -1;
    fake_terminal() {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) ADD_FAILURE() << "openpty";
        struct termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        vek::set_terminal_fd_for_tests(slave);
    }
    ~fake_terminal() {
        vek::set_terminal_fd_for_tests(-1);
        close(slave);
        close(master);
    }
    void type(const std::string& keys) const {
        ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
};

// No terminal; standard input reads `input` through a pipe until restored.
struct piped_stdin {
    int saved;
    explicit piped_stdin(const std::string& input) : saved(dup(STDIN_FILENO)) {
        vek::set_terminal_fd_for_tests(-1);
        int p[2];
        if (pipe(p) != 0) ADD_FAILURE() << "pipe";
        if (write(p[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            ADD_FAILURE() << "pipe write";
        close(p[1]);
        dup2(p[0], STDIN_FILENO);
        close(p[0]);
    }
    ~piped_stdin() {
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
    // What the program left unread.
    std::string rest() const {
        std::string r;
        char c;
        while (read(STDIN_FILENO, &c, 1) == 1) r.push_back(c);
        return r;
    }
};

}  // namespace vektest
