// The console interrupt: SIGINT, SIGTERM and SIGHUP end the run through the
// front end's user-break path, so that the clean-up of exitVEK runs.
#pragma once

namespace vek {

// Installs the break handler for SIGINT, SIGTERM and SIGHUP. Each signal is
// first set to be ignored; the handler is installed only when the signal was
// not already being ignored when the program started (nohup, background
// jobs). The handler restores the terminal and calls on_user_break().
// SIGPIPE is ignored from here on, so that writing to a closed pipe fails
// with EPIPE and is reported like any other write error.
void install_break_handlers();

// Marks a stretch in which the process only waits inside a system call (a
// key read, a read of standard input). A break that arrives there runs the
// whole clean-up of exitVEK through on_user_break(). Anywhere else the
// interrupted code may be inside the allocator or stdio, so the handler ends
// the run through on_user_break_in_signal(), which makes only
// async-signal-safe calls. Nests.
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
