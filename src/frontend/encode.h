// The encode run: sign, encrypt, compress and armor an outgoing message.
#pragma once

namespace vek {

// Runs the stages on current_run and places the output; ends with
// exitVEK(EXIT_OK), or through fail_with_usage_hint on failure.
[[noreturn]] void run_encode_pipeline();

}  // namespace vek
