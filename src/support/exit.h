// The one way out of the program. Declared here, below every room, so that
// no lower room includes the front end; the front end defines them.
#pragma once

#include "support/exit_status.h"
#include "support/status.h"

namespace vek {

// Ends the run with `code` after the orderly clean-up: pass-phrase keys
// zeroed, temporary files removed (scrubbed where marked), the random seed
// file rewritten, a scratch area of the stack cleared.
[[noreturn]] void exitVEK(int code);

// Gives standard output, when it is not a terminal (a file, a pipe), a large
// buffer, so that a listing of many keys goes out in few writes. Called
// before anything is written to it; exitVEK flushes the buffer and wipes it
// (a filter's plaintext passes through it).
void buffer_standard_output();

// A condition the program relies on does not hold: prints "\nInternal
// error: \"<condition>\" does not hold (module <module>, line <line>)\n" to
// standard error and ends through exitVEK(EXIT_UNSPECIFIED).
[[noreturn]] void fail_internal_check(const char* condition, const char* module, int line);

// Prints the usage hint to message_stream and ends with the pending exit
// code of the settings, or EXIT_UNSPECIFIED when none was set.
[[noreturn]] void fail_with_usage_hint();

// Prints the banner and "Invalid arguments.", sets the pending exit code to
// EXIT_INVALID_ARGUMENTS and ends as fail_with_usage_hint does.
[[noreturn]] void fail_invalid_arguments();

// The user broke off the run (console interrupt, or Ctrl-C typed at a
// prompt): prints "Stopped at user request" and ends through
// exitVEK(EXIT_USER_BREAK).
// The signal handler calls it after restoring the terminal.
[[noreturn]] void on_user_break();

// The handler the front end gives install_break_handlers: on_user_break()
// when the break came while the process was waiting for input, else
// on_user_break_in_signal().
[[noreturn]] void on_break_signal(bool waiting);

// The break as the signal handler takes it when the interrupted code may be
// inside the allocator or stdio: only async-signal-safe calls. Writes the
// message (untranslated) with write(), zeroes the pass-phrase keys, scrubs
// and removes the temporary files with raw calls, restores the terminal and
// ends with EXIT_USER_BREAK. The seed file is left as it was.
[[noreturn]] void on_user_break_in_signal();

}  // namespace vek
