// The console interrupt: SIGINT, SIGTERM and SIGHUP end the run through the
// one handler the program gives at start, so that its clean-up runs.
#pragma once

namespace vek {

// What a break signal calls once the terminal is restored. `waiting` is true
// when the signal arrived inside a break_wait stretch. It ends the process
// and never returns.
using break_handler = void (*)(bool waiting);

// Installs the break handler for SIGINT, SIGTERM and SIGHUP. Each signal is
// first set to be ignored; the handler is installed only when the signal was
// not already being ignored when the program started (nohup, background
// jobs). A break restores the terminal and calls `on_break`.
// SIGPIPE is ignored from here on, so that writing to a closed pipe fails
// with EPIPE and is reported like any other write error.
void install_break_handlers(break_handler on_break);

// Ignores SIGPIPE, so that writing to a closed pipe fails with EPIPE and is
// reported like any other write error. Called first thing at start-up, since
// help screens may be written before the break handlers are installed.
void ignore_broken_pipes();

// Marks a stretch in which the process only waits inside a system call (a
// key read, a read of standard input). A break that arrives there is passed
// on with `waiting` true, and the whole clean-up may run. Anywhere else the
// interrupted code may be inside the allocator or stdio, so the handler must
// make only async-signal-safe calls. Nests.
struct break_wait {
    break_wait();
    ~break_wait();
    break_wait(const break_wait&) = delete;
    break_wait& operator=(const break_wait&) = delete;
};

// Blocks the three break signals for the rest of the process, so that an
// interrupt cannot start a second clean-up while exitVEK is running.
void hold_break_signals();

}  // namespace vek
