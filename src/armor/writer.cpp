/*
 * Turns a binary packet file into text armor: a BEGIN line, header lines, an empty line, radix-64
 * lines, a CRC-24 line and an END line. armor_file settles the number of parts and the output
 * name, then runs one read, checksum and encode loop that closes one part and opens the next when
 * its line quota is full. For a clear-signed message the readable text is written first and the
 * signature is armored below it, through a temporary file unless the output is stdout. The stream
 * buffers, data blocks and CRC table are shared by the whole file, so one call must finish before
 * another starts.
 */
#include "armor/writer.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "armor/crc24.h"
#include "armor/radix64.h"
#include "keymgmt/keyview.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/progress.h"
#include "support/release.h"
#include "support/streambuf.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

namespace {

// Lines encoded per read: a whole number of lines, close to 64 KiB of input.
constexpr std::size_t LINES_PER_BLOCK = 1365;
// Has to be a whole number of armor lines: each block is encoded on its own, so a partial line may
// occur only at the end of the input.
constexpr std::size_t BLOCK_BYTES = LINES_PER_BLOCK * RADIX64_LINE_BYTES;

// Clear text is read in pieces of this many characters at the start of a
// line: enough to see "-" and "From " and to keep most lines whole.
constexpr std::size_t TEXT_LINE_START = 79;

constexpr const char CLEAR_BEGIN[] = "-----BEGIN VEK SIGNED MESSAGE-----\n";

// Attached to the open input stream, so it must outlive that stream; it is wiped once the stream
// is closed.
stream_buffer in_buffer;
// One buffer serves whichever output is open, so a part must be closed before the next one is
// opened.
stream_buffer out_buffer;
std::uint8_t block[BLOCK_BYTES];
// Sized for the encoded form of a full block, line ends included; a larger BLOCK_BYTES enlarges it
// too.
char text_block[radix64_lines_size(BLOCK_BYTES)];
crc24_table crc_table;

// The label for one part, from the first byte of the input.
const char* label_for(int first_byte, bool clear_signed) {
    // A signature below clear text is labelled by how it was requested; its first byte is not
    // consulted.
    if (clear_signed) return "SIGNATURE";
    if (first_byte != EOF) {
        // The mask leaves just the packet type bits, so the other bits of the byte do not affect
        // the label. An empty input falls through to MESSAGE.
        if ((first_byte & CTB_TYPE_MASK) == (CTB_PUBLIC_KEY << 2)) return "PUBLIC KEY BLOCK";
        if ((first_byte & CTB_TYPE_MASK) == (CTB_SECRET_KEY << 2)) return "SECRET KEY BLOCK";
    }
    return "MESSAGE";
}

// Sends the low 24 bits, high byte first: 0x123456 becomes the bytes 0x12, 0x34, 0x56. Three bytes
// give exactly four characters, so no padding is needed; `text` has no terminating null and is
// written by size.
void write_checksum(std::FILE* out, std::uint32_t crc) {
    const std::uint8_t bytes[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                   static_cast<std::uint8_t>(crc)};
    char text[4];
    (void)radix64_encode(bytes, 3, text);
    std::fputc('=', out);
    std::fwrite(text, 1, sizeof text, out);
    std::fputc('\n', out);
}

// The listing of the keys of `in` above a key block: one summary per key
// certificate, written where the armor goes. `in` is read from its start
// through a descriptor of its own: its offset and buffer are left alone.
void write_key_listing(std::FILE* in, std::FILE* out) {
    std::fputs(translate("Type Bits/KeyID    Date       User ID\n"), out);
    keyring_reader keys;
    if (keys.open_stream(in)) {
        std::FILE* saved = message_stream;
        // Output meant for message_stream is diverted into the armor file for the length of the
        // loop. Every way out of the loop is a break, so the stream is always restored below; a
        // return inside it would leave messages going to `out`.
        message_stream = out;
        for (;;) {
            const long position = keys.tell();
            const int c = keys.peek();
            if (c == EOF) break;
            if (is_key_certificate(c)) (void)describe_key(keys, position, DESCRIBE_ONE_LINE);
            // A packet that cannot be skipped ends the listing only; the armoring goes on.
            if (keyring_skip_packet(keys) != 0) break;
        }
        message_stream = saved;
    }
    std::fputs("\n", out);
}

// Copies the text file `text` as the readable part of a clear-signed
// message: each line (ended by CR LF, LF or a lone CR) as it stands, with
// "- " in front of one that begins with "-" or "From ", then "\n"; after the
// text one more "\n", so the signed text ends where the empty line begins.
void write_clear_text(std::FILE* text, std::FILE* out) {
    std::fputs(CLEAR_BEGIN, out);
    // The empty line closes the header section; this block has no header lines, because Charset
    // goes with the signature below.
    std::fputs("\n", out);
    char start[TEXT_LINE_START];
    for (;;) {
        std::size_t n = 0;
        int c = std::getc(text);
        // Text "a\n" gives "a\n\n" and text "a" gives just "a\n": the final newline is always
        // added, while a line's own newline is written only if the line was ended.
        if (c == EOF) break;  // the text ends with a line end (or is empty)
        bool line_ended = false;
        bool at_end = false;
        for (;;) {
            if (c == EOF) {
                at_end = true;
                break;
            }
            if (c == '\n') {
                line_ended = true;
                break;
            }
            if (c == '\r') {
                const int next = std::getc(text);
                // A lone CR ends the line, so the character after it belongs to the next line and
                // is put back. After CR LF the LF is swallowed, or it would count as an extra
                // empty line.
                if (next != '\n' && next != EOF) std::ungetc(next, text);
                line_ended = true;
                break;
            }
            // Tested after the line ends, so a line of exactly 79 characters is still handled
            // whole. With 80, the last one is put back and the loop below copies it.
            if (n == sizeof start) {
                std::ungetc(c, text);
                break;
            }
            start[n++] = static_cast<char>(c);
            c = std::getc(text);
        }
        // The length tests come first because bytes of `start` past `n` are unset or left over
        // from an earlier line.
        if ((n >= 1 && start[0] == '-') || (n >= 5 && std::memcmp(start, "From ", 5) == 0)) std::fputs("- ", out);
        std::fwrite(start, 1, n, out);
        if (!line_ended && !at_end) {
            // The rest of a longer line, up to its end.
            while ((c = std::getc(text)) != EOF && c != '\n') {
                if (c == '\r') {
                    const int next = std::getc(text);
                    if (next != '\n' && next != EOF) std::ungetc(next, text);
                    break;
                }
                std::fputc(c, out);
            }
            if (c == EOF) at_end = true;
        }
        if (at_end) break;  // a last line without a line end: only the final "\n" follows
        std::fputs("\n", out);
    }
    std::fputs("\n", out);
}

// Opens a part file (or the single output) for writing.
std::FILE* open_output(const char* name) {
    std::FILE* f = open_for_writing(name, 0600);
    if (f != nullptr) use_stream_buffer(f, out_buffer);
    return f;
}

// Leaves stdout open, as it is not owned here. Closing flushes what is still buffered, so the wipe
// must come after it. The result of fclose is dropped, which suits error paths; the final close in
// armor_file checks it.
void close_output(std::FILE* out) {
    if (out == stdout) return;
    std::fclose(out);
    wipe_stream_buffer(out_buffer);
}

}  // namespace

// Replaces the last characters of ".asc" with the part number: part 2 of 3 of "msg" is msg.as2,
// part 2 of 12 is msg.a02, and a single part stays msg.asc. Returns -1 when the name does not fit
// or the part is out of range. `name` and `base` must not overlap, since `base` is copied into
// `name`.
int armor_part_name(char* name, std::size_t capacity, const char* base, int part, int parts) {
    if (std::snprintf(name, capacity, "%s", base) >= static_cast<int>(capacity)) return -1;
    if (replace_extension(name, capacity, ".asc") != 0) return -1;
    if (parts <= 1) return 0;
    if (part < 1 || part > parts || parts > ARMOR_MAX_PARTS) return -1;
    const std::size_t length = std::strlen(name);  // at least ".asc"
    if (parts >= 10) {
        name[length - 2] = static_cast<char>('0' + part / 10);
        name[length - 1] = static_cast<char>('0' + part % 10);
    } else {
        name[length - 1] = static_cast<char>('0' + part);
    }
    return 0;
}

// Failures before the armor itself is begun return ARMOR_CANNOT_OPEN, later ones
// ARMOR_WRITE_FAILED. A null `outfile` means stdout. When the output is split, `outfile` is
// overwritten with the name of the first part.
int armor_file(const char* infile, char* outfile, std::size_t outfile_capacity, const char* filename,
               const char* clearname, bool show_keys) {
    if (settings.diagnostics)
        std::fprintf(message_stream, "armor_file: infile = %s, outfile = %s, filename = %s, clearname = %s\n", infile,
                     outfile != nullptr ? outfile : "", filename != nullptr ? filename : "",
                     clearname != nullptr ? clearname : "");
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) return ARMOR_CANNOT_OPEN;
    use_stream_buffer(in, in_buffer);
    // Runs on every return below, so early exits need no clean-up of the input or the data blocks.
    // The stream is closed before its buffer is wiped.
    struct closer {
        std::FILE*& in;
        ~closer() {
            if (in != nullptr) std::fclose(in);
            wipe_stream_buffer(in_buffer);
            wipe(block, sizeof block);
            wipe(text_block, sizeof text_block);
        }
    } close_input{in};

    // The number of parts. A clear-signed message stays whole: its text and
    // its signature belong together in one file.
    const bool clear_signed = clearname != nullptr;
    int parts = 1;
    // Output to stdout cannot be split, as there is no name to number.
    if (outfile != nullptr && settings.ARMORLINES > 0 && !clear_signed) {
        long long length = 0;
        if (std::fseek(in, 0, SEEK_END) == 0) length = std::ftell(in);
        // If the length cannot be found it counts as 0, which yields a single unsplit file.
        if (length < 0) length = 0;
        std::rewind(in);
        const auto count_parts = [length](long long lines_per_part) {
            const long long per_part = static_cast<long long>(RADIX64_LINE_BYTES) * lines_per_part;
            // Rounds up: input filling 2000 lines at 720 per part gives 3 parts, of 720, 720 and
            // 560 lines. Empty input still needs one part.
            const long long n = (length + per_part - 1) / per_part;
            return n < 1 ? 1LL : n;
        };
        long long n = count_parts(settings.ARMORLINES);
        if (n > ARMOR_MAX_PARTS) {
            const long long lines =
                (length + static_cast<long long>(RADIX64_LINE_BYTES) - 1) / static_cast<long long>(RADIX64_LINE_BYTES);
            // The smallest line count that fits the input into ARMOR_MAX_PARTS, rounded up. It is
            // stored in the global settings, so it also holds for later calls.
            const long long raised = (lines + ARMOR_MAX_PARTS - 1) / ARMOR_MAX_PARTS;
            settings.ARMORLINES = raised > INT_MAX ? INT_MAX : static_cast<int>(raised);
            n = count_parts(settings.ARMORLINES);
            std::fprintf(message_stream, translate("value for \"armorlines\" is too low, using %d\n"),
                         settings.ARMORLINES);
        }
        parts = static_cast<int>(n);
    }
    const bool split = parts > 1;

    // Where the armor goes.
    static char base_name[PATH_MAX];
    // The name of the part in hand, always derived afresh from base_name, which therefore must
    // stay unnumbered.
    static char part_name[PATH_MAX];
    const char* target = outfile;
    const char* clear_temp = nullptr;
    if (clear_signed && outfile != nullptr) {
        // The clear text may have the same name as `outfile`; opening that for writing now would
        // destroy the text before it is copied.
        clear_temp = tempfile(TEMP_WIPE);
        if (clear_temp == nullptr) return ARMOR_CANNOT_OPEN;
        target = clear_temp;
    }
    if (split) {
        if (std::snprintf(base_name, sizeof base_name, "%s", outfile) >= static_cast<int>(sizeof base_name) ||
            armor_part_name(part_name, sizeof part_name, base_name, 1, parts) != 0)
            return ARMOR_CANNOT_OPEN;
        if (file_exists(part_name)) {
            const char* answer = confirm_overwrite(part_name, OVERWRITE_ASK_ONCE | OVERWRITE_DELETE_EXISTING);
            if (answer == nullptr) fail_with_usage_hint();
            // The answer becomes the new base, so all parts follow the name the user chose.
            if (std::snprintf(base_name, sizeof base_name, "%s", answer) >= static_cast<int>(sizeof base_name) ||
                armor_part_name(part_name, sizeof part_name, base_name, 1, parts) != 0)
                return ARMOR_CANNOT_OPEN;
        }
        if (std::snprintf(outfile, outfile_capacity, "%s", part_name) >= static_cast<int>(outfile_capacity))
            return ARMOR_CANNOT_OPEN;
        target = part_name;
    }
    std::FILE* out = target != nullptr ? open_output(target) : stdout;
    if (out == nullptr) return ARMOR_CANNOT_OPEN;

    if (clear_signed) {
        std::FILE* text = std::fopen(clearname, "rb");
        if (text == nullptr) {
            close_output(out);
            return ARMOR_CANNOT_OPEN;
        }
        write_clear_text(text, out);
        std::fclose(text);
    }

    const char* label = "MESSAGE";
    if (!split) {
        // The byte is only looked at; the rewind puts it back into the data to be encoded.
        const int first = std::getc(in);
        label = label_for(first, clear_signed);
        std::rewind(in);
        if (show_keys && !clear_signed && std::strcmp(label, "MESSAGE") != 0) write_key_listing(in, out);
        std::fprintf(out, "-----BEGIN VEK %s-----\n", label);
    } else {
        // Split output is labelled MESSAGE whatever it contains. The header lines below go into
        // part 1 alone; later parts have the empty line straight after BEGIN.
        std::fprintf(out, "-----BEGIN VEK MESSAGE, PART %02d/%02d-----\n", 1, parts);
    }
    std::fprintf(out, "Version: %s\n", translate(VEK_RELEASE_STRING));
    if (clear_signed) std::fprintf(out, "Charset: %s\n", settings.CHARSET);
    if (settings.COMMENT[0] != '\0') std::fprintf(out, "Comment: %s\n", settings.COMMENT);
    std::fputs("\n", out);

    crc24_build(crc_table);
    std::uint32_t crc = CRC24_INIT;
    long long lines_in_part = 0;
    const long long lines_per_part = split ? settings.ARMORLINES : 0;
    int part = 1;
    progress_meter meter(progress_task::armoring, in);
    for (;;) {
        std::size_t want = BLOCK_BYTES;
        // Reads stop exactly at a part's quota. With 3000 lines per part the reads are 1365, 1365
        // and 270 lines. The last part has no quota and takes whatever is left.
        if (split && part < parts) {
            const long long left = lines_per_part - lines_in_part;
            if (left < static_cast<long long>(LINES_PER_BLOCK))
                want = static_cast<std::size_t>(left) * RADIX64_LINE_BYTES;
        }
        const std::size_t got = std::fread(block, 1, want, in);
        if (got == 0) break;
        meter.advance(got);
        crc = crc24_update(crc_table, crc, block, got);
        const std::size_t chars = radix64_encode_lines(block, got, text_block);
        std::fwrite(text_block, 1, chars, out);
        // Rounds up so that a short last line counts as a line.
        lines_in_part += static_cast<long long>((got + RADIX64_LINE_BYTES - 1) / RADIX64_LINE_BYTES);
        if (split && part < parts && lines_in_part == lines_per_part) {
            // Each part carries the checksum of its own bytes, which is why the CRC restarts for
            // the next part.
            write_checksum(out, crc);
            std::fprintf(out, "-----END VEK MESSAGE, PART %02d/%02d-----\n\n", part, parts);
            if (report_write_error(out) != 0) {
                close_output(out);
                return ARMOR_WRITE_FAILED;
            }
            close_output(out);
            ++part;
            if (armor_part_name(part_name, sizeof part_name, base_name, part, parts) != 0) return ARMOR_WRITE_FAILED;
            out = open_output(part_name);
            if (out == nullptr) return ARMOR_WRITE_FAILED;
            std::fprintf(out, "-----BEGIN VEK MESSAGE, PART %02d/%02d-----\n\n", part, parts);
            lines_in_part = 0;
            crc = CRC24_INIT;
        }
        // A short read means end of input or a read error; ferror tells them apart after the loop.
        if (got < want) break;
    }
    write_checksum(out, crc);
    if (!split)
        std::fprintf(out, "-----END VEK %s-----\n", label);
    else
        std::fprintf(out, "-----END VEK MESSAGE, PART %02d/%02d-----\n", part, parts);

    const bool read_failed = std::ferror(in) != 0;
    if (report_write_error(out) != 0) {
        close_output(out);
        return ARMOR_WRITE_FAILED;
    }
    if (out == stdout) return read_failed ? ARMOR_WRITE_FAILED : ARMOR_OK;
    // The last buffered bytes may be written only here, so a full disk can first show up as a
    // failed close.
    if (std::fclose(out) != 0) {
        wipe_stream_buffer(out_buffer);
        std::fputs(translate("\nFile write error.\n"), message_stream);
        return ARMOR_WRITE_FAILED;
    }
    wipe_stream_buffer(out_buffer);
    if (read_failed) return ARMOR_WRITE_FAILED;

    if (clear_temp != nullptr) {
        (void)std::remove(outfile);
        // The caller settled the name; what had it (perhaps the clear text,
        // read by now) is gone.
        const char* placed = savetemp(clear_temp, outfile, existing_output::settled);
        // The result is reported under the name savetemp returns, not the one asked for.
        if (placed == nullptr) return ARMOR_WRITE_FAILED;
        std::fprintf(message_stream, translate("\nClear signature file: %s\n"), placed);
    } else if (!split) {
        std::fprintf(message_stream, translate("\nTransport armor file: %s\n"), outfile);
    } else {
        std::fputs(translate("\nTransport armor files: "), message_stream);
        for (int k = 1; k <= parts; ++k) {
            if (armor_part_name(part_name, sizeof part_name, base_name, k, parts) != 0) break;
            std::fprintf(message_stream, "%s%s", part_name, k < parts ? ", " : "\n");
        }
    }
    return ARMOR_OK;
}

}  // namespace vek
