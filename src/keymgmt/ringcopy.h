// Copying keyring packets from a keyring being read to one being written,
// as they stand.
#pragma once

#include <cstdio>

#include "packet/ringreader.h"

namespace vek {

// Copies the bytes from `start` to `end` of `from` to the current offset of
// `to`; `from` is left at `end`. Returns 0, or -1 on a read or write error.
[[nodiscard]] int copy_packet_bytes(keyring_reader& from, long start, long end, std::FILE* to);

// Copies everything from the current offset of `from` to its end. 0 or -1.
[[nodiscard]] int copy_rest(keyring_reader& from, std::FILE* to);

// Flushes and closes `out`; false when a write error shows (reported as
// "Disk full." or "File write error.") or the close fails.
[[nodiscard]] bool close_written(std::FILE* out);

}  // namespace vek
