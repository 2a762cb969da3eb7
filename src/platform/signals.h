// The console interrupt: SIGINT, SIGTERM and SIGHUP end the run through the
// front end's user-break path, so that the clean-up of exitVEK runs.
#pragma once

namespace vek {

// Installs the break handler for SIGINT, SIGTERM and SIGHUP. Each signal is
// first set to be ignored; the handler is installed only when the signal was
// not already being ignored when the program started (nohup, background
// jobs). The handler restores the terminal and calls on_user_break().
void install_break_handlers();

// Blocks the three break signals for the rest of the process, so that an
// interrupt cannot start a second clean-up while exitVEK is running.
void hold_break_signals();

}  // namespace vek
