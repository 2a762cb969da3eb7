/*
 * Feeds MD5 contexts from streams, named files and memory, and can copy a stream while digesting
 * it. The stream readers loop over fread into a buffer that is wiped before return, and use ferror
 * to tell a read error from end of file. Only digest_block can finish a digest; the other
 * functions leave the context open for the caller.
 */
#include "crypto/md5file.h"

#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

long digest_stream(md5_context& ctx, std::FILE* stream, long count) {
    std::uint8_t chunk[DIGEST_CHUNK];
    md5_start(ctx);
    long total = 0;
    // A count of zero or less reads nothing and leaves a freshly started context.
    while (count > total) {
        long left = count - total;
        std::size_t want = left < static_cast<long>(DIGEST_CHUNK) ? static_cast<std::size_t>(left) : DIGEST_CHUNK;
        std::size_t got = std::fread(chunk, 1, want, stream);
        md5_feed(ctx, chunk, got);
        total += static_cast<long>(got);
        // Ends the loop on end of file, on an error and after a last partial request: a count of
        // 2500 is read as 1024, 1024 and 452.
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
    // The error flag has to be read before fclose, after which the stream may not be used.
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

int digest_copy(md5_context* ctx, std::FILE* in, std::uint64_t count, std::FILE* out, progress_task task) {
    // The static buffer is shared by all calls, so two copies must not run at the same time.
    static std::uint8_t block[COPY_CHUNK];
    std::uint64_t left = count;
    int rc = 0;
    if (ctx == nullptr) task = progress_task::none;
    progress_meter meter = count == COPY_TO_END ? progress_meter(task, in) : progress_meter(task, count);
    while (left > 0) {
        const std::size_t want = left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
        const std::size_t got = std::fread(block, 1, want, in);
        if (ctx != nullptr) md5_feed(*ctx, block, got);
        meter.advance(got);
        // The block is digested before it is written, so after a short write the context already
        // includes it.
        if (out != nullptr && got > 0 && std::fwrite(block, 1, got, out) != got) rc = DIGEST_COPY_WRITE_FAILED;
        // When copying to the end, left never shrinks and the loop ends through a break.
        if (count != COPY_TO_END) left -= got;
        if (rc != 0) break;
        if (got < want) {
            // A short read is a normal end only when copying to the end without a stream error. A
            // write failure has left the loop before this test, so its code is kept.
            if (std::ferror(in) != 0 || count != COPY_TO_END) rc = DIGEST_COPY_READ_FAILED;
            break;
        }
    }
    wipe(block, sizeof block);
    return rc;
}

}  // namespace vek
