#include "keymgmt/ringcopy.h"

#include <cstdint>

#include "support/copy.h"

namespace vek {

namespace {

// Writes `count` bytes from the reader's window to `to`, a window's part at
// a time. false when the file ends first or a write fails.
bool pass_through(keyring_reader& from, long count, std::FILE* to) {
    while (count > 0) {
        const std::size_t want = count < static_cast<long>(keyring_reader::MAX_TAKE) ? static_cast<std::size_t>(count)
                                                                                     : keyring_reader::MAX_TAKE;
        const std::size_t there = from.available(want);
        if (there == 0) return false;
        const std::uint8_t* bytes = from.take(there);
        if (std::fwrite(bytes, 1, there, to) != there) return false;
        count -= static_cast<long>(there);
    }
    return true;
}

}  // namespace

int copy_packet_bytes(keyring_reader& from, long start, long end, std::FILE* to) {
    if (end < start || from.seek(start) != 0) return -1;
    return pass_through(from, end - start, to) ? 0 : -1;
}

int copy_rest(keyring_reader& from, std::FILE* to) {
    for (;;) {
        const std::size_t there = from.available(keyring_reader::MAX_TAKE);
        if (there == 0) return from.failed() ? -1 : 0;
        if (std::fwrite(from.take(there), 1, there, to) != there) return -1;
    }
}

bool close_written(std::FILE* out) {
    bool ok = report_write_error(out) == 0;
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

}  // namespace vek
