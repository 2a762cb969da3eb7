// The key commands: -k followed by a command letter.
#pragma once

namespace vek {

// Runs the key command `letter` ('v', 'V', 'a', 'c', 'm', 'd', 'e', 'g',
// 'r', 'x', 's') on the operands in file_args. Returns the exit status of
// the run (0 or more), or -1 when the run is to end through
// fail_with_usage_hint with pending_exit_code. An unknown letter, and -kg or
// -ke in filter mode or BATCHMODE, end through fail_invalid_arguments.
[[nodiscard]] int run_key_command(char letter);

}  // namespace vek
