#include "ask.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace veksort {

namespace {

constexpr unsigned char CTRL_C = 3;

// The terminal state to put back if a signal ends the process while a key is
// being read in raw mode.
int raw_fd = -1;
struct termios saved_mode;

constexpr int RESTORE_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[sizeof RESTORE_SIGNALS / sizeof RESTORE_SIGNALS[0]];

extern "C" void restore_terminal_and_die(int sig) {
    if (raw_fd >= 0) tcsetattr(raw_fd, TCSANOW, &saved_mode);
    // SA_RESETHAND has put back the default action; it takes effect as soon as
    // the handler returns.
    raise(sig);
}

void guard_signals() {
    struct sigaction act = {};
    act.sa_handler = restore_terminal_and_die;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    for (size_t i = 0; i < sizeof RESTORE_SIGNALS / sizeof RESTORE_SIGNALS[0]; ++i) {
        sigaction(RESTORE_SIGNALS[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN) sigaction(RESTORE_SIGNALS[i], &act, nullptr);
    }
}

void unguard_signals() {
    for (size_t i = 0; i < sizeof RESTORE_SIGNALS / sizeof RESTORE_SIGNALS[0]; ++i) {
        sigaction(RESTORE_SIGNALS[i], &previous_actions[i], nullptr);
    }
}

// Reads one byte; -1 at end of input or on a read error.
int read_byte(int fd) {
    unsigned char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Puts the terminal into raw mode for one key, after discarding what was
// typed ahead; -2 when fd is no terminal after all.
int begin_key_read(int fd) {
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) return -2;
    tcflush(fd, TCIFLUSH);
    struct termios raw = mode;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    saved_mode = mode;
    raw_fd = fd;
    guard_signals();
    tcsetattr(fd, TCSANOW, &raw);
    return 0;
}

void end_key_read(int fd) {
    tcsetattr(fd, TCSANOW, &saved_mode);
    unguard_signals();
    raw_fd = -1;
}

}  // namespace

answer_source open_answer_source() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return {fd, true};
    return {STDIN_FILENO, false};
}

void close_answer_source(answer_source& src) {
    if (src.terminal && src.fd > STDERR_FILENO) close(src.fd);
    src = {STDIN_FILENO, false};
}

bool ask_remove(const answer_source& src, FILE* out) {
    // The terminal goes raw, with earlier keys thrown away, before the question
    // shows, so a key typed in answer to it is never lost.
    const bool raw = src.terminal && begin_key_read(src.fd) == 0;
    std::fputs("Remove it <y/N>? ", out);
    std::fflush(out);

    int answer = read_byte(src.fd);
    if (raw) {
        end_key_read(src.fd);
    } else {
        for (int c = answer; c >= 0 && c != '\n';) c = read_byte(src.fd);
    }
    std::fputs("\n", out);
    std::fflush(out);

    if (raw && answer == CTRL_C) {
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    }
    return answer == 'y' || answer == 'Y';
}

}  // namespace veksort
