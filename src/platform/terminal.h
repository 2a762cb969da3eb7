// The keyboard: one key at a time from the controlling terminal.
//
// Keys come from /dev/tty, switched to raw mode (no line editing, no echo,
// no signal characters) only while one key is being read, and out of line
// mode without echo while keys are waited for (Ctrl-C stays a signal
// there); the mode is restored before every return. Without a controlling terminal, keys are read from
// standard input byte by byte, unless standard input carries the data.
#pragma once

namespace vek {

// read_key result when no key can be read (end of input, no keyboard).
inline constexpr int KEY_END = -1;

// Reads one key without echo and returns its byte (0..255). Ctrl-C arrives
// as byte 3; handling it is the caller's business. Returns KEY_END when
// there is no terminal and standard input is at its end, carries the data,
// or cannot be read.
[[nodiscard]] int read_key();

// True when a key has been typed on the terminal and not yet read (poll with
// timeout 0), Enter or not. Without a terminal always false: bytes of a
// piped standard input are answers, not keystrokes, and must not be
// mistaken for them.
[[nodiscard]] bool key_waiting();

// Throws away every key typed on the terminal and not yet read. Without a
// terminal nothing is discarded.
void discard_keys();

// Waits one second, returning early when a key arrives on the terminal
// (poll with 1000 ms). Without a terminal it just sleeps one second.
void wait_one_second();

// True when keys come from a real terminal (the controlling terminal could
// be opened). Opens it on first use.
[[nodiscard]] bool terminal_present();

// Tells the keyboard that standard input carries the data of the run
// (filter mode, a key file read from standard input): without a terminal,
// read_key then returns KEY_END instead of consuming it.
void set_stdin_carries_data(bool carries);

// Puts the terminal back into the mode it had before a key read began. Safe
// to call at any time, and from a signal handler (only tcsetattr is used).
void restore_terminal();

// From now on behaves as if there were no controlling terminal, and never
// opens /dev/tty (BATCHMODE: nothing is asked at a terminal). A terminal
// opened already is closed.
void do_without_terminal();

// True when the descriptor `fd` is a terminal (standard output or standard
// error at the screen).
[[nodiscard]] bool is_terminal(int fd);

// For tests only: use `fd` as the terminal (a pseudo-terminal), or with -1
// behave as if there were no controlling terminal. The descriptor stays the
// caller's.
void set_terminal_fd_for_tests(int fd);

}  // namespace vek
