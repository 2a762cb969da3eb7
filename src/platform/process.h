// Running a command through the system's command interpreter, what the
// console output is (a terminal or not, its size), and how many threads the
// machine runs side by side.
#pragma once

namespace vek {

// run_command result when the command could not be started at all.
inline constexpr int COMMAND_NOT_RUN = -1;

// Runs `command` as `/bin/sh -c command` and waits for it. The child gets
// the default SIGPIPE disposition (this program ignores SIGPIPE) and the
// break signals as they were; while it runs, SIGINT and SIGQUIT are ignored
// here, as the interpreter's own programs expect. Returns the command's exit
// status, 128 + the signal number when a signal ended it, or COMMAND_NOT_RUN.
[[nodiscard]] int run_command(const char* command);

// True when standard output is a terminal.
[[nodiscard]] bool stdout_is_terminal();

// The size of the terminal of standard output (or of the controlling
// terminal) in `*lines` and `*columns`; both untouched and false returned
// when neither can tell.
bool terminal_window_size(int* lines, int* columns);

// How many threads to work with side by side: the processors this machine
// has, at least 1 and at most `most`.
[[nodiscard]] unsigned helper_thread_count(unsigned most);

}  // namespace vek
