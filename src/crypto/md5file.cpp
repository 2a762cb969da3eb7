#include "crypto/md5file.h"

#include "platform/wipe.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

long digest_stream(md5_context& ctx, std::FILE* stream, long count) {
    std::uint8_t chunk[DIGEST_CHUNK];
    md5_start(ctx);
    long total = 0;
    while (count > total) {
        long left = count - total;
        std::size_t want = left < static_cast<long>(DIGEST_CHUNK) ? static_cast<std::size_t>(left) : DIGEST_CHUNK;
        std::size_t got = std::fread(chunk, 1, want, stream);
        md5_feed(ctx, chunk, got);
        total += static_cast<long>(got);
        if (got < DIGEST_CHUNK) break;
    }
    wipe(chunk, sizeof chunk);
    if (std::ferror(stream)) return DIGEST_READ_ERROR;
    return total;
}

int digest_file(md5_context& ctx, const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open file '%s'\n"), name);
        return DIGEST_CANT_OPEN;
    }
    std::uint8_t chunk[DIGEST_CHUNK];
    md5_start(ctx);
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) md5_feed(ctx, chunk, got);
    wipe(chunk, sizeof chunk);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fputs(translate("\n\aFile read error.\n"), message_stream);
        return DIGEST_READ_ERROR;
    }
    return 0;
}

void digest_block(md5_context& ctx, const void* buffer, std::size_t length, std::uint8_t* digest_out) {
    md5_feed(ctx, buffer, length);
    if (digest_out != nullptr) md5_finish(digest_out, ctx);
}

}  // namespace vek
