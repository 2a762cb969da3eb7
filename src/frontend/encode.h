// The encode run: sign, encrypt, compress and armor an outgoing message.
#pragma once

#include "frontend/run.h"

namespace vek {

// Runs the stages on the input `in` describes and places the output; ends
// with exitVEK(EXIT_OK), or through fail_with_usage_hint on failure.
[[noreturn]] void run_encode_pipeline(const run_inputs& in);

}  // namespace vek
