#include "message/compression.h"

#include <cstdint>

#include "compress/deflate.h"
#include "compress/inflate.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/textfile.h"
#include "support/translate.h"
#include "support/streambuf.h"

namespace vek {

namespace {

constexpr std::size_t FORMAT_PROBE_SIZE = 8;

// The deflate stream of no data: one final fixed block holding only its
// end-of-block code.
constexpr unsigned char EMPTY_DEFLATE_STREAM[2] = {0x03, 0x00};

// This module's stream buffers (support/streambuf.h).
stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;

}  // namespace

bool worth_compressing(const char* file_name) {
    std::uint8_t head[FORMAT_PROBE_SIZE];
    (void)read_file_head(file_name, head, sizeof head);  // zeros when unreadable
    return compressed_format_of(head, sizeof head) < 0;
}

int write_compressed_packet(std::FILE* in, std::FILE* out) {
    const unsigned char header[2] = {make_ctb(CTB_COMPRESSED, CTB_NO_LENGTH), COMPRESS_ALGORITHM_DEFLATE};
    if (std::fwrite(header, 1, sizeof header, out) == sizeof header) {
        const off_t stream_at = ftello(out);
        // A read or write error has been reported; it ends the run at once,
        // as it always has.
        if (compress_to_stream(in, out) != 0) exitVEK(EXIT_COMPRESS_ERROR);
        if (stream_at >= 0 && ftello(out) == stream_at)
            (void)std::fwrite(EMPTY_DEFLATE_STREAM, 1, sizeof EMPTY_DEFLATE_STREAM, out);
    }
    if (report_write_error(out) != 0) return COMPRESSION_FAILED;
    return 0;
}

int squish_file(const char* infile, const char* outfile) {
    if (settings.diagnostics)
        std::fprintf(message_stream, "squish_file: infile = '%s', outfile = '%s'\n", infile, outfile);
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open file '%s'\n"), infile);
        return COMPRESSION_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create compressed file '%s'\n"), outfile);
        std::fclose(in);
        return COMPRESSION_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);
    if (settings.diagnostics) std::fputs(translate("Compressing file..."), message_stream);
    int rc = write_compressed_packet(in, out);
    if (rc == 0 && settings.diagnostics) std::fputs(translate("compressed.  "), message_stream);
    std::fclose(in);
    if (std::fclose(out) != 0 && rc == 0) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        rc = COMPRESSION_FAILED;
    }
    return rc;
}

int expand_compressed(const char* infile, const char* outfile) {
    if (settings.diagnostics) std::fputs(translate("Decompressing plaintext..."), message_stream);
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open compressed file '%s'\n"), infile);
        return COMPRESSION_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    int ctb = std::getc(in);
    if (!is_ctb(ctb) || ctb_type(ctb) != CTB_COMPRESSED) {
        std::fputs("\a\nBad or missing CTB_COMPRESSED byte.\n", message_stream);
        std::fclose(in);
        return COMPRESSION_FAILED;
    }
    // A length field, when the header announces one, says nothing the end
    // of the file does not: the stream runs to the end either way.
    (void)read_packet_length(ctb, in);
    if (std::getc(in) != COMPRESS_ALGORITHM_DEFLATE) {
        std::fputs(translate("\a\nUnrecognized compression algorithm.\nThis may require a newer version of VEK.\n"),
                   message_stream);
        std::fclose(in);
        return COMPRESSION_FAILED;
    }
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create decompressed file '%s'\n"), outfile);
        std::fclose(in);
        return COMPRESSION_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);
    // A packet with no stream at all is refused by the inflater itself.
    int rc = expand_from_stream(in, out);
    // A write that failed halfway has been reported; it ends the run at once.
    if (rc == INFLATE_WRITE_FAILED) exitVEK(EXIT_GENERAL_ERROR);
    std::fclose(in);
    if (rc != INFLATE_OK) {
        std::fputs(translate("\n\aDecompression error.  Probable corrupted input.\n"), message_stream);
        std::fclose(out);
        return COMPRESSION_FAILED;
    }
    if (settings.diagnostics)
        std::fputs(translate("done.  "), message_stream);
    else if (!settings.quiet)
        std::fputc('.', message_stream);
    int result = COMPRESSION_EXPANDED;
    if (report_write_error(out) != 0) result = COMPRESSION_FAILED;
    if (std::fclose(out) != 0 && result == COMPRESSION_EXPANDED) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        result = COMPRESSION_FAILED;
    }
    return result;
}

}  // namespace vek
