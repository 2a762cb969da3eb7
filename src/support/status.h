// The status rule, stated once for every room.
//
// An operation returns 0, or a count of 0 or more, on success, and a negative
// code on failure. Each module names its own codes as constants in its
// header. The operation that sees a failure prints its message (to
// message_stream) and returns the code; the code travels up to the front end,
// which ends the run through exitVEK. Only the few fatal cases end the run at
// once, through the [[noreturn]] helpers of exit.h.
#pragma once

namespace vek {

inline constexpr int OK = 0;

}  // namespace vek
