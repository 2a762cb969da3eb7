#include "keymgmt/ringcopy.h"

#include <cstdint>

#include "support/copy.h"
#include "platform/wipe.h"

namespace vek {

int copy_packet_bytes(std::FILE* from, long start, long end, std::FILE* to) {
    if (end < start || std::fseek(from, start, SEEK_SET) != 0) return -1;
    std::uint8_t buffer[COPY_CHUNK];
    long left = end - start;
    const std::size_t touched =
        left < static_cast<long>(sizeof buffer) ? static_cast<std::size_t>(left) : sizeof buffer;
    int result = 0;
    while (left > 0) {
        const std::size_t want =
            left < static_cast<long>(sizeof buffer) ? static_cast<std::size_t>(left) : sizeof buffer;
        const std::size_t got = std::fread(buffer, 1, want, from);
        if (got != want || std::fwrite(buffer, 1, got, to) != got) {
            result = -1;
            break;
        }
        left -= static_cast<long>(got);
    }
    // A secret keyring's unprotected keys pass through here too.
    wipe(buffer, touched);
    return result;
}

int copy_rest(std::FILE* from, std::FILE* to) {
    std::uint8_t buffer[COPY_CHUNK * 16];
    int result = 0;
    for (;;) {
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, from);
        if (got > 0 && std::fwrite(buffer, 1, got, to) != got) {
            result = -1;
            break;
        }
        if (got < sizeof buffer) {
            if (std::ferror(from)) result = -1;
            break;
        }
    }
    wipe(buffer, sizeof buffer);
    return result;
}

bool close_written(std::FILE* out) {
    bool ok = report_write_error(out) == 0;
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

}  // namespace vek
