/*
 * Runs shell commands with fork, exec and waitpid, and answers questions about the terminal and
 * the processor count. The signal settings saved before the fork serve twice: the child restores
 * them before exec, the parent after the wait.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace vek {

int run_command(const char* command) {
    // What we have written so far comes before what the command writes.
    std::fflush(stdout);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction old_int {};
    struct sigaction old_quit {};
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    const pid_t pid = fork();
    if (pid == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit skips the stdio cleanup, which could write out
        // buffers copied from the parent a second time; 127 is the shell's own status for a
        // command not found.
        _exit(127);
    }
    int status = 0;
    int result = COMMAND_NOT_RUN;
    if (pid > 0) {
        pid_t done;
        do {
            done = waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        // A command that ends with exit 3 gives 3; one killed by SIGTERM (15) gives 143.
        if (done == pid) result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return result;
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) != 0; }

bool terminal_window_size(int* lines, int* columns) {
    struct winsize w {};
    bool known = ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0;
    // Redirected output has no window size, and some terminals report zeros, so the controlling
    // terminal is asked next.
    if (!known || w.ws_row == 0 || w.ws_col == 0) {
        const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
        known = tty >= 0 && ioctl(tty, TIOCGWINSZ, &w) == 0;
        if (tty >= 0) close(tty);
    }
    if (!known || w.ws_row == 0 || w.ws_col == 0) return false;
    *lines = w.ws_row;
    *columns = w.ws_col;
    return true;
}

unsigned helper_thread_count(unsigned most) {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown.
    if (cores == 0 || most == 0) return 1;
    return cores < most ? cores : most;
}

}  // namespace vek
