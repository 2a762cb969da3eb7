#include "platform/terminal.h"

#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace vek {

namespace {

enum class tty_state { unknown, open, absent };

tty_state state = tty_state::unknown;
int tty_fd = -1;
bool owns_tty_fd = false;
bool stdin_has_data = false;

// The mode to restore; raw_active says a key read has changed the terminal.
// Both are read by the signal handler, hence the volatile flag.
struct termios saved_mode;
volatile std::sig_atomic_t raw_active = 0;

bool open_terminal() {
    if (state == tty_state::unknown) {
        tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        owns_tty_fd = tty_fd >= 0;
        state = tty_fd >= 0 ? tty_state::open : tty_state::absent;
    }
    return state == tty_state::open;
}

int read_byte(int fd) {
    unsigned char c;
    break_wait waiting;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return KEY_END;
    }
}

// Switches the terminal to reading single keys without echo, saving the
// mode to restore. A key read also turns off the signal characters (Ctrl-C
// arrives as byte 3) and the CR to LF mapping; a wait for keys keeps the
// signal characters, so that Ctrl-C there is still a break. False when the
// mode cannot be changed (not a terminal after all).
bool enter_key_mode(bool reading_key) {
    struct termios mode;
    if (tcgetattr(tty_fd, &mode) != 0) return false;
    saved_mode = mode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    if (reading_key) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
        // The Enter key must arrive as the CR it sends, not turned into LF.
        mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    }
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    // The signal handler restores saved_mode once raw_active is set: the copy
    // must be complete before.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    raw_active = 1;
    if (tcsetattr(tty_fd, TCSANOW, &mode) != 0) {
        raw_active = 0;
        return false;
    }
    return true;
}

int read_terminal_key() {
    if (!enter_key_mode(true)) return read_byte(tty_fd);
    int key = read_byte(tty_fd);
    restore_terminal();
    return key;
}

// Waits up to `timeout_ms` for a key. The terminal leaves its line mode
// meanwhile: there a key counts only once Enter follows it, and it would
// be echoed.
bool poll_terminal(int timeout_ms) {
    bool switched = enter_key_mode(false);
    struct pollfd p = {tty_fd, POLLIN, 0};
    bool ready;
    {
        break_wait waiting;
        for (;;) {
            int n = poll(&p, 1, timeout_ms);
            if (n < 0 && errno == EINTR) continue;
            // A terminal that has hung up always polls as readable and gives end
            // of input: that is no key, or a loop that waits for the keyboard to
            // fall quiet would never end.
            ready = n > 0 && (p.revents & POLLIN) != 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
            break;
        }
    }
    if (switched) restore_terminal();
    return ready;
}

}  // namespace

int read_key() {
    if (open_terminal()) return read_terminal_key();
    if (stdin_has_data) return KEY_END;
    return read_byte(STDIN_FILENO);
}

bool key_waiting() { return open_terminal() && poll_terminal(0); }

void discard_keys() {
    if (open_terminal()) (void)tcflush(tty_fd, TCIFLUSH);
}

void wait_one_second() {
    if (open_terminal()) {
        (void)poll_terminal(1000);
        return;
    }
    struct timespec t = {1, 0};
    break_wait waiting;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool terminal_present() { return open_terminal(); }

void set_stdin_carries_data(bool carries) { stdin_has_data = carries; }

void restore_terminal() {
    if (raw_active) {
        (void)tcsetattr(tty_fd, TCSANOW, &saved_mode);
        raw_active = 0;
    }
}

void do_without_terminal() {
    restore_terminal();
    if (owns_tty_fd) close(tty_fd);
    owns_tty_fd = false;
    tty_fd = -1;
    state = tty_state::absent;
}

bool is_terminal(int fd) { return isatty(fd) == 1; }

void set_terminal_fd_for_tests(int fd) {
    restore_terminal();
    if (owns_tty_fd) close(tty_fd);
    owns_tty_fd = false;
    tty_fd = fd;
    state = fd >= 0 ? tty_state::open : tty_state::absent;
}

}  // namespace vek
