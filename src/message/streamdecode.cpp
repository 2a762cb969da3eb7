#include "message/streamdecode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "compress/inflate.h"
#include "message/compression.h"
#include "message/conventional.h"
#include "message/decrypt.h"
#include "message/literal.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/charset.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

// Pieces the stages read and write; the pipes between them hold less.
constexpr std::size_t PIECE = 64 * 1024;
constexpr int TIMESTAMP_BYTES = 4;
// The longest literal header taken: tag, four length bytes, mode, name
// length, a name below LITERAL_NAME_LIMIT, timestamp.
constexpr std::size_t HEADER_MAX = 1 + 4 + 1 + 1 + LITERAL_NAME_LIMIT + TIMESTAMP_BYTES;

struct pipe_ends {
    int read = -1;
    int write = -1;
};

// Room for this much in a pipe saves the stages most of their switches.
constexpr int PIPE_ROOM = 1 << 20;

bool make_pipe(pipe_ends& p) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    p.read = fds[0];
    p.write = fds[1];
#ifdef F_SETPIPE_SZ
    (void)fcntl(p.write, F_SETPIPE_SZ, PIPE_ROOM);  // the default room works too
#endif
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Reads `in` to its end, so that the stage before never waits on a full pipe.
void drain(std::FILE* in) {
    unsigned char sink[4096];
    while (std::fread(sink, 1, sizeof sink, in) == sizeof sink) {
    }
    wipe(sink, sizeof sink);
}

// Writes `head` and then the rest of `in` to the file `name`; false when a
// write fails.
bool spill(const unsigned char* head, std::size_t head_length, std::FILE* in, const char* name) {
    std::FILE* out = open_for_writing(name, 0600);
    if (out == nullptr) return false;
    bool ok = std::fwrite(head, 1, head_length, out) == head_length;
    unsigned char piece[PIECE];
    for (std::size_t got; ok && (got = std::fread(piece, 1, sizeof piece, in)) > 0;)
        ok = std::fwrite(piece, 1, got, out) == got;
    wipe(piece, sizeof piece);
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

// The stage after the decryption: inflates a compressed packet, passes a
// literal packet on as it is, or writes any other layer whole to
// `spill_name`.
struct inflate_stage {
    int in_fd;               // the decrypted bytes (closed by the stage)
    int out_fd;              // to the literal stage (closed by the stage)
    const char* spill_name;  // the staged decoding's file for the layer
    unsigned char head[3] = {};
    std::size_t head_length = 0;
    bool inflated = false;
    bool passed_on = false;
    int rc = INFLATE_OK;
    bool spill_failed = false;
};

void run_inflate_stage(inflate_stage& st) {
    std::FILE* in = fdopen(st.in_fd, "rb");
    if (in == nullptr) {
        close(st.in_fd);
        close(st.out_fd);
        st.spill_failed = true;
        return;
    }
    st.head_length = std::fread(st.head, 1, sizeof st.head, in);
    if (st.head_length == sizeof st.head && st.head[0] == make_ctb(CTB_COMPRESSED, CTB_NO_LENGTH) &&
        st.head[1] == COMPRESS_ALGORITHM_DEFLATE) {
        (void)std::ungetc(st.head[2], in);
        std::FILE* out = fdopen(st.out_fd, "wb");
        st.inflated = true;
        if (out == nullptr) {
            close(st.out_fd);
            st.rc = INFLATE_NO_DATA;
        } else {
            st.rc = expand_from_stream(in, out);
            if (std::fclose(out) != 0 && st.rc == INFLATE_OK) st.rc = INFLATE_NO_DATA;
        }
    } else if (st.head_length > 0 && is_ctb(st.head[0]) &&
               (ctb_type(st.head[0]) == CTB_PLAINTEXT || ctb_type(st.head[0]) == CTB_PLAINTEXT_DATALEN)) {
        st.passed_on = true;
        std::FILE* out = fdopen(st.out_fd, "wb");
        if (out == nullptr) {
            close(st.out_fd);
            st.spill_failed = true;
        } else {
            bool ok = std::fwrite(st.head, 1, st.head_length, out) == st.head_length;
            unsigned char piece[PIECE];
            for (std::size_t got; ok && (got = std::fread(piece, 1, sizeof piece, in)) > 0;)
                ok = std::fwrite(piece, 1, got, out) == got;
            wipe(piece, sizeof piece);
            if (std::fclose(out) != 0) ok = false;
            st.spill_failed = !ok;
        }
    } else {
        close(st.out_fd);
        st.spill_failed = !spill(st.head, st.head_length, in, st.spill_name);
    }
    drain(in);
    std::fclose(in);
    wipe(st.head, sizeof st.head);
}

// The stage after inflate: unwraps a literal packet with a plain header into
// `output`, or writes anything else whole to `spill_name`.
struct literal_stage {
    int in_fd;  // the inflated bytes (closed by the stage)
    const char* output;
    const char* spill_name;
    bool got_data = false;
    bool spilled = false;
    bool spill_failed = false;
    bool cannot_create = false;
    std::FILE* out = nullptr;  // left open: the caller reports and closes it
    bool read_error = false;
    bool write_error = false;
    bool short_data = false;
    char name[LITERAL_NAME_LIMIT] = {};
    char mode = 'b';
};

// Reads the literal header from `in` into `head` (its bytes) and `st`;
// false when it is not one the stream takes (the staged decoding then reads
// it and says what is wrong).
bool read_plain_header(std::FILE* in, unsigned char* head, std::size_t& taken, literal_stage& st,
                       std::uint64_t& data_length, bool& to_end) {
    const auto next = [&](int& c) {
        c = std::getc(in);
        if (c == EOF) return false;
        head[taken++] = static_cast<unsigned char>(c);
        return true;
    };
    int ctb = 0;
    if (!next(ctb)) return false;
    st.got_data = true;
    if (!is_ctb(ctb) || (ctb_type(ctb) != CTB_PLAINTEXT && ctb_type(ctb) != CTB_PLAINTEXT_DATALEN)) return false;
    const int code = ctb & 3;
    to_end = code == CTB_NO_LENGTH;
    const int length_bytes = code == CTB_LEN_1 ? 1 : code == CTB_LEN_2 ? 2 : code == CTB_LEN_4 ? 4 : 0;
    std::uint64_t length = 0;
    for (int i = 0; i < length_bytes; ++i) {
        int c;
        if (!next(c)) return false;
        length = length << 8 | static_cast<unsigned>(c);
    }
    int mode, n;
    if (!next(mode) || (mode != 'b' && mode != 't') || !next(n)) return false;
    if (static_cast<std::size_t>(n) >= LITERAL_NAME_LIMIT) return false;
    data_length = COPY_TO_END;
    if (!to_end) {
        data_length = length;
        if (ctb_type(ctb) == CTB_PLAINTEXT) {
            const std::uint64_t fixed = static_cast<std::uint64_t>(n) + 2 + TIMESTAMP_BYTES;
            if (data_length < fixed) return false;
            data_length -= fixed;
        }
    }
    for (int i = 0; i < n; ++i) {
        int c;
        if (!next(c)) return false;
        st.name[i] = static_cast<char>(c);
    }
    st.name[n] = '\0';
    for (int i = 0; i < TIMESTAMP_BYTES; ++i) {
        int c;
        if (!next(c)) return false;
    }
    st.mode = static_cast<char>(mode);
    return true;
}

// Canonical text to the local form in place: every CR dropped, the rest in
// the local character set. Returns the bytes kept.
std::size_t canonical_to_local(unsigned char* text, std::size_t length) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < length;) {
        const auto* cr = static_cast<const unsigned char*>(std::memchr(text + at, '\r', length - at));
        const std::size_t run = (cr != nullptr ? static_cast<std::size_t>(cr - text) : length) - at;
        std::memmove(text + used, text + at, run);
        used += run;
        at += run + (cr != nullptr ? 1 : 0);
    }
    if (to_local_table != nullptr) {
        for (std::size_t i = 0; i < used; ++i)
            if (text[i] >= 128) text[i] = to_local_table[text[i] - 128];
    }
    return used;
}

void run_literal_stage(literal_stage& st) {
    std::FILE* in = fdopen(st.in_fd, "rb");
    if (in == nullptr) {
        close(st.in_fd);
        st.got_data = true;
        st.spilled = true;
        st.spill_failed = true;
        return;
    }
    unsigned char head[HEADER_MAX];
    std::size_t taken = 0;
    std::uint64_t data_length = 0;
    bool to_end = false;
    if (!read_plain_header(in, head, taken, st, data_length, to_end)) {
        st.spilled = true;
        st.name[0] = '\0';
        st.spill_failed = !spill(head, taken, in, st.spill_name);
    } else if ((st.out = open_for_writing(st.output, 0600)) == nullptr) {
        st.cannot_create = true;
    } else {
        // Canonical text loses its CRs and comes to the local character set.
        unsigned char piece[PIECE];
        std::uint64_t copied = 0;
        while (copied < data_length) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(data_length - copied, PIECE));
            const std::size_t got = std::fread(piece, 1, want, in);
            copied += got;
            std::size_t used = got;
            if (st.mode == 't') used = canonical_to_local(piece, got);
            if (used > 0 && std::fwrite(piece, 1, used, st.out) != used) {
                st.write_error = true;
                break;
            }
            if (got < want) break;
        }
        wipe(piece, sizeof piece);
        st.read_error = std::ferror(in) != 0;
        st.short_data = !to_end && copied != data_length && !st.write_error;
    }
    wipe(head, sizeof head);
    drain(in);
    std::fclose(in);
}

}  // namespace

bool can_stream_layers() {
    struct stat st;
    return !settings.diagnostics && stat("/dev/fd", &st) == 0 && S_ISDIR(st.st_mode);
}

int decode_streamed(bool conventional, const char* working, const char* output, const char* inner, char* name_out,
                    std::size_t name_capacity, char* mode_out) {
    const int failed = conventional ? CKE_FAILED : PK_FAILED;
    pipe_ends decrypted, inflated;
    if (!make_pipe(decrypted)) return conventional ? idea_decryptfile(working, output) : decryptfile(working, output);
    if (!make_pipe(inflated)) {
        close_fd(decrypted.read);
        close_fd(decrypted.write);
        return conventional ? idea_decryptfile(working, output) : decryptfile(working, output);
    }
    // The stages' own write ends are copies: the end of each stream reaches
    // the next stage only when this side closes its end too, after the stage
    // before has said all it has to say.
    inflate_stage a{decrypted.read, fcntl(inflated.write, F_DUPFD_CLOEXEC, 0), output};
    literal_stage b{inflated.read, output, inner};
    std::thread inflating(run_inflate_stage, std::ref(a));
    std::thread unwrapping(run_literal_stage, std::ref(b));

    char sink[32];
    std::snprintf(sink, sizeof sink, "/dev/fd/%d", decrypted.write);
    int rc = conventional ? idea_decryptfile(working, sink) : decryptfile(working, sink);
    close_fd(decrypted.write);
    inflating.join();

    if (rc >= 0 && a.passed_on) {
        // the literal stage has the layer; nothing to say for this one
        rc = a.spill_failed ? failed : STREAM_LITERAL;
        if (a.spill_failed) std::fputs(translate("\nFile write error.\n"), message_stream);
    } else if (rc >= 0 && !a.inflated) {
        if (a.spill_failed) {
            std::fputs(translate("\nFile write error.\n"), message_stream);
            rc = failed;
        }
    } else if (rc >= 0) {
        if (a.rc != INFLATE_OK) {
            std::fputs(translate("\n\aDecompression error.  Probable corrupted input.\n"), message_stream);
            rc = STREAM_EXPAND_FAILED;
        } else {
            if (!settings.quiet) std::fputc('.', message_stream);
            rc = STREAM_LITERAL;
        }
    }
    close_fd(inflated.write);
    unwrapping.join();
    if (rc != STREAM_LITERAL) {
        if (b.out != nullptr) std::fclose(b.out);
        return rc >= 0 && rc != STREAM_EXPAND_FAILED && !a.inflated && !a.passed_on ? STREAM_DECRYPTED : rc;
    }

    // The literal stage, reported as the staged unwrap reports it.
    if (b.spilled) {
        if (!b.spill_failed) return STREAM_EXPANDED;
        std::fputs(translate("\nFile write error.\n"), message_stream);
        return STREAM_EXPAND_FAILED;
    }
    if (b.cannot_create) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), output);
        return STREAM_LITERAL_FAILED;
    }
    *mode_out = b.mode;
    if (name_out != nullptr && name_capacity > 0) {
        const std::size_t keep = std::min(std::strlen(b.name), name_capacity - 1);
        std::memcpy(name_out, b.name, keep);
        name_out[keep] = '\0';
    }
    int result = STREAM_LITERAL;
    if (report_write_error(b.out) != 0 || b.write_error) {
        result = STREAM_LITERAL_FAILED;
    } else if (b.read_error || b.short_data) {
        std::fprintf(message_stream, translate("\n\aError: Literal data packet in '%s' is damaged.\n"), inner);
        result = STREAM_LITERAL_FAILED;
    }
    if (std::fclose(b.out) != 0 && result == STREAM_LITERAL) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        result = STREAM_LITERAL_FAILED;
    }
    wipe(b.name, sizeof b.name);
    return result;
}

}  // namespace vek
