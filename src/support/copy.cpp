#include "support/copy.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileops.h"
#include "platform/signals.h"
#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/textmode.h"
#include "support/translate.h"
#include "support/streambuf.h"

namespace vek {

namespace {

// The two work buffers.
unsigned char read_buffer[COPY_CHUNK];
unsigned char out_buffer[COPY_CHUNK];

void clear_buffers() {
    wipe(read_buffer, sizeof read_buffer);
    wipe(out_buffer, sizeof out_buffer);
}

// This module's stream buffers (support/streambuf.h).
stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;

unsigned char convert(unsigned char c, conversion conv) {
    if (conv == CONV_TO_LOCAL) return to_local(c);
    if (conv != CONV_NONE) return to_external(c);
    return c;
}

// Collects output bytes in out_buffer and writes them out when it is full;
// the first short write makes it fail for good.
struct out_writer {
    std::FILE* out;
    std::size_t used = 0;
    bool failed = false;

    void flush() {
        if (!failed && used > 0 && std::fwrite(out_buffer, 1, used, out) != used) failed = true;
        used = 0;
    }
    void put(unsigned char c) {
        if (used == sizeof out_buffer) flush();
        out_buffer[used++] = c;
    }
};

mode_t mode_of(const char* path) {
    mode_t m = 0600;
    if (file_mode(path, &m) != 0) m = 0600;
    return m & 0777;
}

void scrub_and_delete(std::FILE* f, const char* name) {
    scrub_stream(f);
    std::fclose(f);
    (void)unlink(name);
}

// Flushes `out`, forces it to the disk and closes it; false when any of that
// fails. Descriptors that cannot be synced (a pipe, a terminal) count as
// synced.
bool sync_and_close(std::FILE* out) {
    bool ok = std::fflush(out) == 0 && (fsync(fileno(out)) == 0 || errno == EINVAL);
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

// copy_file and the copying half of move_file. On failure errno holds the
// reason of the step that failed.
int copy_whole_file(const char* src, const char* dst, bool moving, conversion conv) {
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(src, "rb");
    if (in == nullptr) return COPY_FAILED;
    use_stream_buffer(in, in_stream_buffer);
    std::FILE* out = open_for_writing(dst, mode_of(src));
    if (out == nullptr) {
        const int saved = errno;
        std::fclose(in);
        errno = saved;
        return COPY_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);
    int rc = copy_stream(in, out, COPY_TO_END, conv);
    int saved = rc != 0 ? errno : 0;
    if (report_write_error(out) != 0) {
        rc = -1;
        saved = errno;
    }
    if (!moving) {
        std::fclose(in);
        if (std::fclose(out) != 0 && rc == 0) {
            rc = -1;
            saved = errno;
        }
        errno = saved;
        return rc;
    }
    if (rc != 0) {
        scrub_and_delete(out, dst);
        std::fclose(in);
        errno = saved;
        return rc;
    }
    // The source is destroyed only once the copy is safely on the disk.
    if (!sync_and_close(out)) {
        saved = errno;
        if (std::FILE* partial = open_regular_for_update(dst))
            scrub_and_delete(partial, dst);
        else
            (void)unlink(dst);
        std::fclose(in);
        errno = saved;
        return COPY_FAILED;
    }
    std::fclose(in);
    std::FILE* old = open_regular_for_update(src);
    if (old != nullptr)
        scrub_and_delete(old, src);
    else
        (void)unlink(src);
    return 0;
}

// The scrub pattern: an additive lagged-Fibonacci generator (lags 55 and 24)
// seeded from the complement of the length through a CRC-32 shift register,
// so that the pattern depends on the length alone.
constexpr std::size_t SCRUB_WORDS = SCRUB_BLOCK / 4;
constexpr std::size_t LAG_LONG = 55;
constexpr std::size_t LAG_SHORT = 24;
// Blocks made and written at a time.
constexpr std::size_t SCRUB_PIECE_BLOCKS = 8;
constexpr std::size_t SCRUB_PIECE_WORDS = SCRUB_PIECE_BLOCKS * SCRUB_WORDS;

std::uint32_t crc_step32(std::uint32_t x) {
    for (int i = 0; i < 32; ++i) {
        bool top = (x & 0x80000000u) != 0;
        x <<= 1;
        if (top) x ^= 0x04C11DB7u;
    }
    return x;
}

// Stores `v` over the word at `p` as its four bytes, least significant first.
void store_le32(std::uint32_t* p, std::uint32_t v) { put_le32(reinterpret_cast<std::uint8_t*>(p), v); }

}  // namespace

copy_result copy_with_form(std::FILE* in, std::FILE* out, std::uint64_t count, const copy_form& form) {
    copy_result r;
    text_reader text{};
    if (form.text_input) text = text_reader_on(in);
    out_writer w{out};
    // With nothing to change, each block goes out as it came.
    const bool unchanged = form.lines == line_form::as_is && form.conv == CONV_NONE;
    std::uint64_t spaces = 0;  // spaces held back under trailing_spaces::drop
    while (r.taken < count) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count - r.taken, COPY_CHUNK));
        const std::size_t got =
            form.text_input ? text_read(text, read_buffer, want) : std::fread(read_buffer, 1, want, in);
        r.taken += got;
        if (unchanged) {
            if (got > 0 && std::fwrite(read_buffer, 1, got, out) != got) w.failed = true;
        } else {
            for (std::size_t i = 0; i < got; ++i) {
                const unsigned char c = convert(read_buffer[i], form.conv);
                if (form.lines == line_form::strip_cr) {
                    if (c != '\r') w.put(c);
                } else if (form.lines == line_form::crlf) {
                    if (form.spaces == trailing_spaces::drop && c == ' ') {
                        ++spaces;
                        continue;
                    }
                    if (c == '\n') {
                        w.put('\r');
                        spaces = 0;
                    }
                    for (; spaces > 0; --spaces) w.put(' ');
                    w.put(c);
                } else {
                    w.put(c);
                }
            }
        }
        if (w.failed || got < want) break;
    }
    w.flush();
    r.write_error = w.failed;
    r.read_error = std::ferror(in) != 0;
    clear_buffers();
    return r;
}

int copy_stream(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv) {
    const copy_result r = copy_with_form(in, out, count, {.conv = conv});
    return (r.read_error || r.write_error) ? COPY_FAILED : 0;
}

int copy_stream_at(std::FILE* in, std::FILE* out, std::uint64_t count, long position) {
    if (std::fseek(in, position, SEEK_SET) != 0) return COPY_FAILED;
    return copy_stream(in, out, count);
}

int copy_to_crlf(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv, trailing_spaces spaces) {
    const copy_result r = copy_with_form(in, out, count, {.lines = line_form::crlf, .conv = conv, .spaces = spaces});
    return (r.read_error || r.write_error) ? COPY_FAILED : 0;
}

int copy_strip_cr(std::FILE* in, std::FILE* out, std::uint64_t count, conversion conv) {
    const copy_result r = copy_with_form(in, out, count, {.lines = line_form::strip_cr, .conv = conv});
    return (r.read_error || r.write_error) ? COPY_FAILED : 0;
}

int make_canonical_copy(const char* src, const char* dst, trailing_spaces spaces) {
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(src, "rb");
    if (in == nullptr) return COPY_FAILED;
    use_stream_buffer(in, in_stream_buffer);
    std::FILE* out = open_for_writing(dst, 0600);
    if (out == nullptr) {
        std::fclose(in);
        return COPY_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);
    const copy_result r =
        copy_with_form(in, out, COPY_TO_END,
                       {.lines = line_form::crlf, .conv = CONV_TO_EXTERNAL, .spaces = spaces, .text_input = true});
    int rc = (r.read_error || r.write_error) ? COPY_FAILED : 0;
    std::fclose(in);
    if (report_write_error(out) != 0) rc = -1;
    if (std::fclose(out) != 0) rc = -1;
    return rc;
}

int move_file(const char* src, const char* dst) {
    if (std::rename(src, dst) == 0) return 0;
    return copy_whole_file(src, dst, true, CONV_NONE);
}

int copy_file(const char* src, const char* dst, conversion conv) { return copy_whole_file(src, dst, false, conv); }

int descriptor_to_file(int fd, const char* name) {
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* out = open_for_writing(name, 0600);
    if (out == nullptr) return COPY_FAILED;
    use_stream_buffer(out, out_stream_buffer);
    int rc = 0;
    for (;;) {
        // A plain read: the wait for more input happens inside the system call
        // alone, never inside stdio, so a break there can run the whole clean-up.
        ssize_t n;
        {
            break_wait waiting;
            n = read(fd, read_buffer, sizeof read_buffer);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) rc = -1;
        if (n <= 0) break;
        if (std::fwrite(read_buffer, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n)) {
            rc = -1;
            break;
        }
    }
    clear_buffers();
    if (report_write_error(out) != 0) rc = -1;
    if (std::fclose(out) != 0) rc = -1;
    return rc;
}

int stdin_to_file(const char* name) {
    if (settings.diagnostics) std::fprintf(message_stream, "writing stdin to file %s\n", name);
    return descriptor_to_file(STDIN_FILENO, name);
}

int special_file_to_file(const char* special, const char* name) {
    if (settings.diagnostics) std::fprintf(message_stream, "writing %s to file %s\n", special, name);
    int fd;
    {
        break_wait waiting;  // a FIFO's open waits for its writer
        do fd = open(special, O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return COPY_FAILED;
    const int rc = descriptor_to_file(fd, name);
    close(fd);
    return rc;
}

int file_to_stdout(const char* name) {
    if (settings.diagnostics) std::fprintf(message_stream, "writing file %s to stdout\n", name);
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(name, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open file '%s'\n"), name);
        return COPY_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    const copy_result r = copy_with_form(in, stdout, COPY_TO_END, {});
    const bool read_error = r.read_error;  // the output would be cut short
    std::fclose(in);
    std::fflush(stdout);
    if (std::ferror(stdout)) {
        std::fputs(translate("\aWrite error on stdout.\n"), message_stream);
        return COPY_FAILED;
    }
    return read_error ? COPY_FAILED : 0;
}

void scrub_descriptor(int fd) {
    off_t end = lseek(fd, 0, SEEK_END);
    if (end <= 0 || lseek(fd, 0, SEEK_SET) != 0) return;
    auto remaining = static_cast<std::uint64_t>(end);

    // A buffer of its own on the stack: this also runs from the break handler,
    // which must not touch the copy buffers the interrupted code may be using.
    // words[0..54] holds the last 55 words produced, oldest first; the words
    // of up to SCRUB_PIECE_BLOCKS blocks follow them in the order they are
    // made, and are then turned, block by block, into the bytes to write.
    std::uint32_t words[LAG_LONG + SCRUB_PIECE_WORDS];
    std::uint32_t x = ~static_cast<std::uint32_t>(remaining);
    for (std::size_t i = 0; i < LAG_LONG; ++i) {
        x = crc_step32(x);
        words[i] = x;
    }
    while (remaining > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SCRUB_PIECE_BLOCKS * SCRUB_BLOCK));
        const std::size_t blocks = (n + SCRUB_BLOCK - 1) / SCRUB_BLOCK;
        const std::size_t made = blocks * SCRUB_WORDS;
        for (std::size_t t = LAG_LONG; t < LAG_LONG + made; ++t) words[t] = words[t - LAG_LONG] + words[t - LAG_SHORT];
        std::uint32_t next_history[LAG_LONG];
        std::copy(words + made, words + made + LAG_LONG, next_history);
        // Each block is written from its last word made (W[0]) back to its
        // first (W[2047]), every word least significant byte first.
        for (std::size_t b = 0; b < blocks; ++b) {
            std::uint32_t* block = words + LAG_LONG + b * SCRUB_WORDS;
            for (std::size_t i = 0; i < SCRUB_WORDS / 2; ++i) {
                const std::uint32_t low = block[i];
                const std::uint32_t high = block[SCRUB_WORDS - 1 - i];
                store_le32(block + i, high);
                store_le32(block + SCRUB_WORDS - 1 - i, low);
            }
        }
        const auto* pattern = reinterpret_cast<const unsigned char*>(words + LAG_LONG);
        std::size_t done = 0;
        while (done < n) {
            ssize_t put = write(fd, pattern + done, n - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return;
            done += static_cast<std::size_t>(put);
        }
        remaining -= n;
        std::copy(next_history, next_history + LAG_LONG, words);
    }
    (void)fsync(fd);
}

void scrub_stream(std::FILE* stream) {
    // Whatever stdio still holds for the file goes out first, so that the
    // pattern is the last thing written.
    if (std::fflush(stream) != 0) return;
    scrub_descriptor(fileno(stream));
    std::rewind(stream);
}

int scrub_file(const char* name) {
    // A symbolic link planted under the name, a device or a FIFO is never
    // written: only the regular file itself is scrubbed.
    std::FILE* f = open_regular_for_update(name);
    if (f == nullptr) return COPY_FAILED;
    scrub_stream(f);
    return std::fclose(f) == 0 ? 0 : COPY_FAILED;
}

long long remaining_length(std::FILE* stream) {
    off_t here = ftello(stream);
    if (here < 0 || fseeko(stream, 0, SEEK_END) != 0) return COPY_FAILED;
    off_t end = ftello(stream);
    if (fseeko(stream, here, SEEK_SET) != 0 || end < here) return COPY_FAILED;
    return static_cast<long long>(end - here);
}

int report_write_error(std::FILE* stream) {
    std::fflush(stream);
    if (!std::ferror(stream)) return 0;
    bool full = errno == ENOSPC || errno == EDQUOT;
    std::fputs(translate(full ? "\nDisk full.\n" : "\nFile write error.\n"), message_stream);
    return COPY_FAILED;
}

}  // namespace vek
