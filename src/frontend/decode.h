// The decode run: an incoming file undone layer by layer.
#pragma once

namespace vek {

// Processes current_run.working_file (armored or binary packets) and ends
// the run: exitVEK(1) in BATCHMODE when no good signature was seen, else
// exitVEK(0); failures end through fail_with_usage_hint.
[[noreturn]] void run_decode();

}  // namespace vek
