// Copying keyring packets from one open file to another as they stand.
#pragma once

#include <cstdio>

namespace vek {

// Copies the bytes from `start` to `end` of `from` to the current offset of
// `to`; `from` is left at `end`. Returns 0, or -1 on a read or write error.
[[nodiscard]] int copy_packet_bytes(std::FILE* from, long start, long end, std::FILE* to);

// Copies everything from the current offset of `from` to its end. 0 or -1.
[[nodiscard]] int copy_rest(std::FILE* from, std::FILE* to);

// Flushes and closes `out`; false when a write error shows (reported as
// "Disk full." or "File write error.") or the close fails.
[[nodiscard]] bool close_written(std::FILE* out);

}  // namespace vek
