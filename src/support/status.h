// The status rule, stated once for every room.
//
// An operation returns 0, or a count of 0 or more, on success, and a negative
// code on failure. Each module names its own codes as constants in its
// header (INFLATE_BAD_DATA, KEYRING_LOCKED, COPY_FAILED, ...), and the
// contract above each operation lists the ones it returns; operations whose
// result must be looked at are [[nodiscard]]. The operation that sees a
// failure prints its message (to message_stream, or where its contract says)
// and returns the code; the code travels up to the front end, which maps it
// to one of the exit statuses of exit_status.h and ends the run through
// exitVEK. The rooms below the front end never end the run for a failure of
// their own, except through the few fatal helpers of exit.h: memory
// exhausted (alloc_or_die), no temporary file anywhere, a user break, a
// broken internal check; and where a compressor stream fails, the
// compressed-packet layer ends the run at once with that failure's status.
#pragma once

namespace vek {

inline constexpr int OK = 0;

}  // namespace vek
