/*
 * Wraps a file in a literal data packet and unwraps it again. make_literal writes a header, mode,
 * name, zero timestamp and then the contents; strip_literal reads the same fields in that order
 * and copies out what follows. Binary data passes unchanged, while text is converted to a
 * canonical form on the way in and back on the way out. Both use the module's single pair of
 * stream buffers, so calls must not overlap, and they finish through close_both, which closes the
 * streams before wiping those buffers.
 */
#include "message/literal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/translate.h"
#include "support/streambuf.h"

namespace vek {

namespace {

constexpr int TIMESTAMP_SIZE = 4;
// Length of the type tag that follows the name when the mode is 'l'; it is read only to be shown
// in the refusal.
constexpr int LOCAL_TAG_SIZE = 4;
constexpr std::uint64_t BODY_MAX = UINT32_MAX;  // a 4-byte length field

// This module's stream buffers (support/streambuf.h).
stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;

// The ways literal data is copied (support/copy.h).
constexpr copy_form AS_IS{};
// Into a text packet: read in text mode, converted to the external
// character set, each LF written as CR LF.
constexpr copy_form TO_CANONICAL{.lines = line_form::crlf, .conv = CONV_TO_EXTERNAL, .text_input = true};
// Out of a text packet: converted to the local character set, every CR
// dropped.
constexpr copy_form FROM_CANONICAL{.lines = line_form::strip_cr, .conv = CONV_TO_LOCAL};

// Reads exactly `n` bytes into `buffer` (or discards them when it is null).
bool read_exact(std::FILE* in, unsigned char* buffer, std::size_t n) {
    // The discarded bytes can be part of a file name from the message, which is why the sink is
    // wiped after use.
    unsigned char sink[256];
    unsigned char* target = buffer != nullptr ? buffer : sink;
    bool ok = std::fread(target, 1, n, in) == n;  // n <= 255 when discarding
    if (buffer == nullptr) wipe(sink, sizeof sink);
    return ok;
}

void report_damaged(const char* infile) {
    std::fprintf(message_stream, translate("\n\aError: Literal data packet in '%s' is damaged.\n"), infile);
}

// Either stream may be null. A failed close turns success into LITERAL_FAILED, since the last
// buffered bytes may be lost only then, but an earlier failure keeps its code and gets no second
// message. The wipes must come last: closing `out` can still flush from its buffer.
int close_both(std::FILE* in, std::FILE* out, int rc) {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0 && rc == 0) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        rc = LITERAL_FAILED;
    }
    wipe_stream_buffer(in_stream_buffer);
    wipe_stream_buffer(out_stream_buffer);
    return rc;
}

}  // namespace

// The input must be seekable, because its size is measured by seeking to the end. For binary data
// that size goes straight into the header; for text the header is written twice, first as a
// placeholder and then with the real length.
int make_literal(const char* infile, const char* outfile, char mode, const char* recorded_name) {
    if (recorded_name == nullptr) recorded_name = "";
    if (settings.diagnostics)
        std::fprintf(message_stream, "make_literal: infile = %s, outfile = %s, mode = '%c', literalfile = '%s'\n",
                     infile, outfile, mode, recorded_name);
    const bool text = mode == 't';

    std::FILE* in = std::fopen(infile, "rb");
    if (in != nullptr) use_stream_buffer(in, in_stream_buffer);
    // Stays at -1 if the open or a seek fails, so one test covers all of these cases.
    off_t length = -1;
    if (in != nullptr && fseeko(in, 0, SEEK_END) == 0) length = ftello(in);
    if (in == nullptr || length < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        std::fprintf(message_stream, translate("\n\aCan't open input plaintext file '%s'\n"), infile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), outfile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    use_stream_buffer(out, out_stream_buffer);

    unsigned char name[1 + COUNTED_MAX];
    // The name is preceded by a single count byte, so a longer one is cut off at COUNTED_MAX
    // without a message.
    std::size_t n = std::min(std::strlen(recorded_name), COUNTED_MAX);
    name[0] = static_cast<unsigned char>(n);
    // Backslashes become forward slashes, so the recorded name uses one separator: dir\a.txt is
    // stored as dir/a.txt.
    for (std::size_t i = 0; i < n; ++i) name[1 + i] = recorded_name[i] == '\\' ? '/' : recorded_name[i];

    // For the name "a.txt" this is 5 + 2 + 4 = 11, so a 100-byte file gives a body of 111.
    const std::uint64_t fixed = n + 2 + TIMESTAMP_SIZE;  // mode, name length, name, timestamp
    const std::uint64_t body = fixed + static_cast<std::uint64_t>(length);
    // Computed in 64 bits so that the sum cannot wrap before the comparison. Text is left out
    // because its final size is not known yet; it gets the same check after conversion.
    if (!text && body > BODY_MAX) {
        std::fprintf(message_stream, translate("\n\aFile '%s' is too large for a literal packet.\n"), infile);
        return close_both(in, out, LITERAL_FAILED);
    }
    // Text grows by a CR per line, so its header is patched once the
    // canonical length is known.
    const off_t header_at = ftello(out);
    if (write_packet_header(out, CTB_PLAINTEXT, text ? 0 : static_cast<std::uint32_t>(body), text) != 0) {
        (void)report_write_error(out);
        return close_both(in, out, LITERAL_FAILED);
    }
    // Marks the first byte after the header. The text length is measured from here, so it includes
    // the mode, name and timestamp.
    const off_t body_at = ftello(out);
    const unsigned char timestamp[TIMESTAMP_SIZE] = {0, 0, 0, 0};
    // These results are not tested because a stream's error flag stays set once a write fails, and
    // it is examined before the function returns success.
    std::fputc(text ? 't' : 'b', out);
    std::fwrite(name, 1, 1 + n, out);
    std::fwrite(timestamp, 1, sizeof timestamp, out);

    if (!text) {
        const copy_result r = copy_with_form(in, out, static_cast<std::uint64_t>(length), AS_IS);
        // The header has already promised `length` bytes, so a file that shrank since it was
        // measured must fail here; otherwise the packet would claim more data than it holds.
        if (r.read_error || r.write_error || r.taken != static_cast<std::uint64_t>(length)) {
            // EIO is used when errno is zero, for instance after a short copy without a system
            // error, so that the message does not report success as the reason.
            int err = errno != 0 ? errno : EIO;
            std::fprintf(message_stream, "%s: %s\n", translate("\n\aUnable to append to literal plaintext file"),
                         std::strerror(err));
            return close_both(in, out, LITERAL_FAILED);
        }
    } else {
        const copy_result r = copy_with_form(in, out, COPY_TO_END, TO_CANONICAL);
        off_t end = ftello(out);
        if (r.read_error || r.write_error || end < body_at) {
            int err = errno != 0 ? errno : EIO;
            std::fprintf(message_stream, "%s: %s\n", translate("\n\aUnable to append to literal plaintext file"),
                         std::strerror(err));
            return close_both(in, out, LITERAL_FAILED);
        }
        // With the name "a.txt", the input "a LF b LF" grows from 4 to 6 bytes, giving 11 + 6 =
        // 17.
        const auto text_body = static_cast<std::uint64_t>(end - body_at);
        if (text_body > BODY_MAX) {
            std::fprintf(message_stream, translate("\n\aFile '%s' is too large for a literal packet.\n"), infile);
            return close_both(in, out, LITERAL_FAILED);
        }
        // The header is rewritten in place, so it must have exactly the size of the placeholder.
        // Passing true both times ensures this: a length field sized to its value could be wider
        // than the one for 0 and overwrite the start of the body. The stream is then moved back to
        // the end.
        if (fseeko(out, header_at, SEEK_SET) != 0 ||
            write_packet_header(out, CTB_PLAINTEXT, static_cast<std::uint32_t>(text_body), true) != 0 ||
            fseeko(out, 0, SEEK_END) != 0) {
            (void)report_write_error(out);
            return close_both(in, out, LITERAL_FAILED);
        }
    }
    int rc = report_write_error(out) == 0 ? 0 : LITERAL_FAILED;
    return close_both(in, out, rc);
}

// Parses and checks all the fields before creating the output. `mode_out` must not be null, while
// `name_out` may be. Both are given defaults first, and they can already hold values from the
// packet when a later step fails.
int strip_literal(const char* infile, const char* outfile, char* name_out, std::size_t name_capacity, char* mode_out) {
    *mode_out = 'b';
    if (name_out != nullptr && name_capacity > 0) name_out[0] = '\0';
    if (settings.diagnostics)
        std::fprintf(message_stream, "strip_literal: infile = %s, outfile = %s\n", infile, outfile);

    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open input plaintext file '%s'\n"), infile);
        return LITERAL_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    int ctb = std::getc(in);
    if (!is_ctb(ctb) || (ctb_type(ctb) != CTB_PLAINTEXT && ctb_type(ctb) != CTB_PLAINTEXT_DATALEN)) {
        std::fprintf(message_stream, "\n\a'%s' is not a literal plaintext file.\n", infile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    // There are two special results: PACKET_NO_LENGTH means the data runs to the end of the file,
    // and PACKET_SHORT_LENGTH is treated like a missing mode byte, so both end in the same damage
    // report.
    long length = read_packet_length(ctb, in);
    const bool to_end = length == PACKET_NO_LENGTH;
    int mode = length == PACKET_SHORT_LENGTH ? EOF : std::getc(in);
    if (mode == EOF) {
        report_damaged(infile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    // The 'l' mode is let through here only so that its type tag can be read and named below,
    // where it is refused.
    if (mode != 'b' && mode != 't' && mode != 'l') {
        std::fputs(translate("\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"),
                   message_stream);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    *mode_out = static_cast<char>(mode);
    if (settings.diagnostics) std::fprintf(message_stream, "File type: '%c'\n", mode);

    int n = std::getc(in);
    if (n == EOF) {
        report_damaged(infile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    std::uint64_t data_length = COPY_TO_END;
    if (!to_end) {
        data_length = static_cast<std::uint64_t>(length);
        // For CTB_PLAINTEXT the length covers the fields before the data as well, so they are
        // taken off: 111 with a 5-byte name leaves 100. For the other type the length is that of
        // the data alone and is used as it is.
        if (ctb_type(ctb) == CTB_PLAINTEXT) {
            const std::uint64_t fixed = static_cast<std::uint64_t>(n) + 2 + TIMESTAMP_SIZE;
            // Without this check the unsigned subtraction would wrap round to a huge count.
            if (data_length < fixed) {
                report_damaged(infile);
                return close_both(in, nullptr, LITERAL_FAILED);
            }
            data_length -= fixed;
        }
    }
    // A name too long for the buffer is not an error: its bytes are read past, to reach the
    // timestamp, and `name_out` stays empty. The other branch has n below the limit, which leaves
    // room for the terminator.
    if (static_cast<std::size_t>(n) >= LITERAL_NAME_LIMIT) {
        if (!read_exact(in, nullptr, static_cast<std::size_t>(n))) {
            report_damaged(infile);
            return close_both(in, nullptr, LITERAL_FAILED);
        }
    } else {
        char name[LITERAL_NAME_LIMIT];
        if (!read_exact(in, reinterpret_cast<unsigned char*>(name), static_cast<std::size_t>(n))) {
            report_damaged(infile);
            return close_both(in, nullptr, LITERAL_FAILED);
        }
        name[n] = '\0';
        if (settings.diagnostics) {
            char shown[LITERAL_NAME_LIMIT];
            std::fprintf(message_stream, "Original plaintext file name was: '%s'\n",
                         printable_copy(shown, sizeof shown, name));
        }
        if (name_out != nullptr && name_capacity > 0) {
            // Measured with strlen, so a zero byte inside the name ends it early. The result is
            // also cut to fit the caller's buffer: with a capacity of 4, "a.txt" becomes "a.t".
            std::size_t keep = std::min(std::strlen(name), name_capacity - 1);
            std::memcpy(name_out, name, keep);
            name_out[keep] = '\0';
        }
    }
    if (mode == 'l') {
        // One byte larger than the tag, so that even a full 4-byte read can be terminated; a
        // shorter read is ended where it stopped.
        unsigned char tag[LOCAL_TAG_SIZE + 1] = {};
        std::size_t got = std::fread(tag, 1, LOCAL_TAG_SIZE, in);
        tag[got] = '\0';
        std::fprintf(message_stream, "\n\aUnrecognised local binary type %s\n", reinterpret_cast<char*>(tag));
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    if (!read_exact(in, nullptr, TIMESTAMP_SIZE)) {
        report_damaged(infile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }

    // Created only now, so a packet with damaged or unsupported leading fields does not touch an
    // existing output file.
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), outfile);
        return close_both(in, nullptr, LITERAL_FAILED);
    }
    use_stream_buffer(out, out_stream_buffer);
    const copy_result r = copy_with_form(in, out, data_length, mode == 't' ? FROM_CANONICAL : AS_IS);
    // Write errors are tested first: they also leave the copy short, and a full disk would
    // otherwise be reported as a damaged packet.
    if (report_write_error(out) != 0 || r.write_error) return close_both(in, out, LITERAL_FAILED);
    // `taken` counts bytes read from the packet, not bytes written, so the comparison holds for
    // text even though dropped CRs make the output smaller. Without a stated length there is
    // nothing to compare.
    if (r.read_error || (!to_end && r.taken != data_length)) {
        report_damaged(infile);
        return close_both(in, out, LITERAL_FAILED);
    }
    return close_both(in, out, 0);
}

}  // namespace vek
