#include "keymgmt/ringcopy.h"

#include <cstdint>

#include "support/copy.h"

namespace vek {

namespace {

// Writes `count` bytes from the reader's window to `to`, what the window
// holds at a time. false when the file ends first or a write fails.
bool pass_through(keyring_reader& from, long count, std::FILE* to) {
    while (count > 0) {
        std::size_t there = from.window_run();
        if (there == 0) return false;
        if (static_cast<long>(there) > count) there = static_cast<std::size_t>(count);
        if (std::fwrite(from.take(there), 1, there, to) != there) return false;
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
        const std::size_t there = from.window_run();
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
