// Inflate on arbitrary input, checked against zlib with the same 8 KiB
// window: when zlib inflates the stream ours gives the same bytes, and when
// zlib refuses it so does ours. Streams whose output would pass the cap are
// only run, not compared.
//
// zlib lets a distance reach back into the output of the current call as
// well as into its window, so with a large output buffer it accepts
// distances beyond 8 KiB. When the two disagree, zlib runs again with room
// for one byte per call, where only its 8 KiB window is reachable.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "compress/inflate.h"
#include "fuzz_env.h"

namespace {

constexpr std::size_t CAP = 1 << 18;

enum class verdict { ok, refused, too_long };

// zlib's reading of the raw stream: its bytes, or a refusal (an error, or
// input that ends before the final block).
// `out` has room for CAP + 1 bytes; `*len` receives the count written.
// With `strict`, one byte of output per call.
verdict zlib_inflate(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t* len, bool strict) {
    z_stream z{};
    if (inflateInit2(&z, -13) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = out;
    int rc;
    if (strict) {
        do {
            if (z.total_out > CAP) break;
            z.avail_out = 1;
            rc = inflate(&z, Z_NO_FLUSH);
        } while (rc == Z_OK);
        if (rc == Z_BUF_ERROR && z.avail_in == 0 && z.avail_out == 1) rc = Z_DATA_ERROR;  // input ended
        if (z.total_out > CAP) rc = Z_BUF_ERROR;
    } else {
        z.avail_out = static_cast<uInt>(CAP + 1);
        rc = inflate(&z, Z_FINISH);
    }
    *len = z.total_out;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return *len > CAP ? verdict::too_long : verdict::ok;
    if (rc == Z_BUF_ERROR && z.avail_out == 0) return verdict::too_long;
    return verdict::refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::vector<std::uint8_t> ours(CAP), theirs(CAP + 1);
    std::size_t len = 0, their_len = 0;
    const int rc = vek::inflate_memory(data, size, ours.data(), CAP, &len);
    verdict v = zlib_inflate(data, size, theirs.data(), &their_len, false);
    const bool same = v == verdict::too_long || (v == verdict::ok) == (rc == vek::INFLATE_OK);
    if (!same) v = zlib_inflate(data, size, theirs.data(), &their_len, true);
    switch (v) {
        case verdict::ok:
            if (rc != vek::INFLATE_OK || len != their_len ||
                (len > 0 && std::memcmp(ours.data(), theirs.data(), len) != 0))
                std::abort();
            break;
        case verdict::refused:
            if (rc == vek::INFLATE_OK) std::abort();
            break;
        case verdict::too_long:
            break;
    }
    return 0;
}
