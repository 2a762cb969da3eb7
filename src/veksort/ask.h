// Yes/no answers for the keyring sorter's removal questions.
//
// Answers come from the controlling terminal, read one key at a time in raw
// mode, or, when the process has no controlling terminal, from standard
// input one line at a time (so a script can pipe "y\n" lines in).
#pragma once

#include <cstdio>

namespace veksort {

struct answer_source {
    int fd = 0;             // descriptor the answers are read from
    bool terminal = false;  // fd is a terminal: read single keys in raw mode
};

// Opens the controlling terminal (/dev/tty) for answers; without one, gives
// standard input in line mode. Never fails.
[[nodiscard]] answer_source open_answer_source();

// Closes a terminal opened by open_answer_source; standard input stays open.
void close_answer_source(answer_source& src);

// Asks "Remove it <y/N>? " on `out` and reads the answer: on a terminal,
// keys typed before the question are discarded and one key is read without
// echo; otherwise one line is read and its first character counts. Prints
// "\n" after the answer. Returns true for 'y' or 'Y', false for anything
// else and at end of input. Ctrl-C typed at the terminal is a user break:
// the terminal is restored and the process ends by SIGINT.
[[nodiscard]] bool ask_remove(const answer_source& src, FILE* out);

}  // namespace veksort
