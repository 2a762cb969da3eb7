#include "armor/reader.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "armor/crc24.h"
#include "armor/radix64.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/charset.h"
#include "support/copy.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/streambuf.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

char armor_charset[SETTING_SHORT_CAPACITY] = "";
bool armor_take_charset = false;
bool armor_clear_signed = false;

namespace {

constexpr std::size_t LINE_KEPT = 79;  // characters of a line that are looked at
constexpr std::size_t INPUT_BUFFER = 64 * 1024;
constexpr std::size_t DECODED_MAX = LINE_KEPT / 4 * 3;

constexpr const char BEGIN_PREFIX[] = "-----BEGIN VEK ";  // 15 characters
constexpr const char CLEAR_BEGIN[] = "-----BEGIN VEK SIGNED MESSAGE-----";
constexpr const char SECTION_END[] = "-----END VEK MESSAGE,";     // 21 characters
constexpr const char SECTION_BEGIN[] = "-----BEGIN VEK MESSAGE";  // 22 characters
constexpr const char END_PREFIX[] = "-----END VEK ";

// No checksum line has been read in the current section.
constexpr long long NO_CHECKSUM = -1;

bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A file read through a buffer of our own, so that a line can be read again
// from where it began and bytes are taken without a call each.
struct line_input {
    std::FILE* file = nullptr;
    unsigned char* buffer = nullptr;
    std::size_t pos = 0;
    std::size_t len = 0;
    long long base = 0;          // offset in the file of buffer[0]
    long* line_count = nullptr;  // lines read add here (the input file only)
};

bool refill(line_input& in) {
    in.base += static_cast<long long>(in.len);
    in.pos = 0;
    in.len = std::fread(in.buffer, 1, INPUT_BUFFER, in.file);
    return in.len > 0;
}

inline int next_char(line_input& in) {
    if (in.pos == in.len && !refill(in)) return EOF;
    return in.buffer[in.pos++];
}

// Puts back the character just read by next_char.
inline void put_back(line_input& in) { --in.pos; }

long long tell(const line_input& in) { return in.base + static_cast<long long>(in.pos); }

void seek(line_input& in, long long offset) {
    if (offset >= in.base && offset <= in.base + static_cast<long long>(in.len)) {
        in.pos = static_cast<std::size_t>(offset - in.base);
        return;
    }
    std::clearerr(in.file);
    (void)std::fseek(in.file, static_cast<long>(offset), SEEK_SET);
    in.base = offset;
    in.pos = in.len = 0;
}

void attach(line_input& in, std::FILE* f, unsigned char* buffer, long* line_count) {
    in.file = f;
    in.buffer = buffer;
    in.pos = in.len = 0;
    in.base = 0;
    in.line_count = line_count;
}

// Ends a line at CR, LF or CR LF: after a CR, an LF that follows is taken.
inline void take_lf_after_cr(line_input& in) {
    const int next = next_char(in);
    if (next != '\n' && next != EOF) put_back(in);
}

// Reads one line into `line` (LINE_KEPT characters and a terminator) by the
// rule in the header. Returns its length, or -1 at the end of the input.
int read_line(line_input& in, char line[LINE_KEPT + 1]) {
    // The usual line: short, ended by LF, whole in the buffer, without CR.
    if (in.pos < in.len) {
        const unsigned char* start = in.buffer + in.pos;
        const std::size_t avail = in.len - in.pos;
        const std::size_t scan = avail < LINE_KEPT + 1 ? avail : LINE_KEPT + 1;
        const void* lf = std::memchr(start, '\n', scan);
        if (lf != nullptr) {
            std::size_t n = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - start);
            if (n < LINE_KEPT && std::memchr(start, '\r', n) == nullptr) {
                std::memcpy(line, start, n);
                in.pos += n + 1;
                while (n > 0 && line[n - 1] == ' ') --n;
                line[n] = '\0';
                if (in.line_count != nullptr) ++*in.line_count;
                return static_cast<int>(n);
            }
        }
    }
    std::size_t n = 0;
    bool kept_as_is = false;  // a character at or beyond the 79th was not a space
    int c = next_char(in);
    if (c == EOF) return -1;
    for (;; c = next_char(in)) {
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            take_lf_after_cr(in);
            break;
        }
        if (n < LINE_KEPT) {
            line[n++] = static_cast<char>(c);
            if (n == LINE_KEPT && c != ' ') kept_as_is = true;
        } else if (c != ' ') {
            kept_as_is = true;
        }
    }
    if (!kept_as_is)
        while (n > 0 && line[n - 1] == ' ') --n;
    line[n] = '\0';
    if (in.line_count != nullptr) ++*in.line_count;
    return static_cast<int>(n);
}

// Reads one line of clear text: its first LINE_KEPT characters into
// `start` (terminated); the rest of a longer line stays unread and
// `*longer` is set. Returns the length kept, or -1 at the end of input.
int read_text_start(line_input& in, char start[LINE_KEPT + 1], bool* longer) {
    std::size_t n = 0;
    *longer = false;
    int c = next_char(in);
    if (c == EOF) return -1;
    for (;; c = next_char(in)) {
        if (c == EOF || c == '\n') break;
        if (c == '\r') {
            take_lf_after_cr(in);
            break;
        }
        if (n == LINE_KEPT) {
            put_back(in);
            *longer = true;
            break;
        }
        start[n++] = static_cast<char>(c);
    }
    start[n] = '\0';
    if (in.line_count != nullptr) ++*in.line_count;
    return static_cast<int>(n);
}

// Copies the rest of a longer clear-text line to `out` (null: skips it),
// up to its end.
void copy_text_rest(line_input& in, std::FILE* out) {
    for (int c; (c = next_char(in)) != EOF && c != '\n';) {
        if (c == '\r') {
            take_lf_after_cr(in);
            return;
        }
        if (out != nullptr) std::fputc(c, out);
    }
}

// ---------------------------------------------------------------- state of one call

unsigned char input_buffer[INPUT_BUFFER];
unsigned char probe_buffer[INPUT_BUFFER];
stream_buffer out_buffer;
crc24_table crc_table;
char line[LINE_KEPT + 1];
char part_name[PATH_MAX];
bool warned_label;
long line_counter;

struct reader {
    line_input in;
    std::FILE* infile = nullptr;  // the file the call was given; the others are part files
    bool quiet = false;           // find_armor: judge, print nothing
    bool record_charset = false;
};

// The label of a header line ("Label: text"): its length, or 0 when the line
// is not one. A line that ends right after the colon counts too.
std::size_t header_label(const char* s) {
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
    std::size_t j = 1;
    while (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '-') ++j;
    if (s[j] != ':' || (s[j + 1] != ' ' && s[j + 1] != '\0')) return 0;
    return j;
}

// The known label that `label` (`length` characters) stands for, or nullptr.
const char* known_label(const char* label, std::size_t length) {
    static const char* const known[] = {"Charset", "Version", "Comment"};
    for (const char* k : known)
        if (length <= std::strlen(k) && std::strncmp(k, label, length) == 0) return k;
    return nullptr;
}

// Reads the header lines after a BEGIN line. Returns 0 when they ended (at
// an empty line, or before a full data line, which is left to be read
// again), 1 at the end of the input, -1 for a bad line.
int read_headers(reader& r) {
    bool seen_header = false;
    for (;;) {
        const long long start = tell(r.in);
        const int n = read_line(r.in, line);
        if (n < 0) return 1;
        if (n == 0) return 0;
        if (seen_header && (line[0] == ' ' || line[0] == '\t')) continue;  // continuation
        if (const std::size_t length = header_label(line)) {
            seen_header = true;
            const char* label = known_label(line, length);
            if (label == nullptr) {
                if (!warned_label && !r.quiet)
                    std::fprintf(message_stream,
                                 translate("Warning: Unrecognized ASCII armor header label \"%.*s:\" ignored.\n"),
                                 static_cast<int>(length), line);
                warned_label = true;
            } else if (std::strcmp(label, "Charset") == 0 && r.record_charset) {
                const char* value = line + length + 1;
                while (*value == ' ') ++value;
                printable_copy(armor_charset, sizeof armor_charset, value);
            }
            continue;
        }
        std::uint8_t bytes[DECODED_MAX];
        if (decode_radix64_line(line, bytes, sizeof bytes) == static_cast<int>(RADIX64_LINE_BYTES)) {
            // No empty line after the headers: this is the first data line.
            seek(r.in, start);
            if (r.in.line_count != nullptr) --*r.in.line_count;
            return 0;
        }
        if (!r.quiet) {
            char shown[LINE_KEPT + 1];
            std::fprintf(message_stream,
                         translate("Invalid ASCII armor header line: \"%.40s\"\nASCII armor corrupted.\n"),
                         printable_copy(shown, sizeof shown, line));
        }
        return -1;
    }
}

// Skips `count` lines. Returns false when the input ends first.
bool skip_lines(reader& r, long count) {
    for (long i = 0; i < count; ++i)
        if (read_line(r.in, line) < 0) return false;
    return true;
}

// Reads up to the first BEGIN line. Returns false at the end of the input.
bool find_begin(reader& r) {
    for (;;) {
        if (read_line(r.in, line) < 0) return false;
        if (starts_with(line, BEGIN_PREFIX)) return true;
    }
}

void close_part(reader& r) {
    if (r.in.file != r.infile && r.in.file != nullptr) std::fclose(r.in.file);
    r.in.file = r.infile;
}

// Moves the input to the next part file. False when there is none.
bool next_part(reader& r) {
    std::FILE* f = open_next_part(part_name, sizeof part_name);
    if (f == nullptr) return false;
    close_part(r);
    attach(r.in, f, input_buffer, nullptr);
    return true;
}

// The clear text after "-----BEGIN VEK SIGNED MESSAGE-----", up to the BEGIN
// line of its signature, into a new temporary file whose name is stored in
// `*text_file`. Returns 0, -1 or DEARMOR_NO_BEGIN.
int extract_clear_text(reader& r, const char** text_file) {
    armor_charset[0] = '\0';
    const int first = read_line(r.in, line);
    if (first < 0) {
        std::fputs(translate("ERROR: ASCII armor decode input ended unexpectedly!\n"), message_stream);
        return DEARMOR_NO_BEGIN;
    }
    if (first > 0) {
        char shown[LINE_KEPT + 1];
        std::fprintf(message_stream,
                     translate("ERROR: Header line added to ASCII armor: \"%s\"\nASCII armor corrupted.\n"),
                     printable_copy(shown, sizeof shown, line));
        return DEARMOR_FAILED;
    }
    const char* name = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
    std::FILE* out = name != nullptr ? open_for_writing(name, 0600) : nullptr;
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aUnable to write ciphertext output file '%s'.\n"),
                     name != nullptr ? name : "");
        return DEARMOR_FAILED;
    }
    use_stream_buffer(out, out_buffer);
    bool first_line = true;
    for (;;) {
        bool longer = false;
        const int n = read_text_start(r.in, line, &longer);
        if (n < 0) {
            std::fclose(out);
            wipe_stream_buffer(out_buffer);
            rmtemp(name);
            std::fputs(translate("ERROR: ASCII armor decode input ended unexpectedly!\n"), message_stream);
            return DEARMOR_NO_BEGIN;
        }
        if (starts_with(line, BEGIN_PREFIX)) {
            // The signature's BEGIN line; the rest of it (beyond 79
            // characters) is of no interest.
            if (longer) copy_text_rest(r.in, nullptr);
            break;
        }
        if (!first_line) std::fputc('\n', out);
        first_line = false;
        const std::size_t skip = n >= 2 && line[0] == '-' && line[1] == ' ' ? 2 : 0;
        std::fwrite(line + skip, 1, static_cast<std::size_t>(n) - skip, out);
        if (longer) copy_text_rest(r.in, out);
    }
    const bool failed = report_write_error(out) != 0;
    const bool close_failed = std::fclose(out) != 0;
    wipe_stream_buffer(out_buffer);
    if (failed || close_failed) {
        rmtemp(name);
        return DEARMOR_FAILED;
    }
    *text_file = name;
    return 0;
}

// Appends to `out` the literal packet of the extracted clear text: its
// canonical form, in the armor's character set when it named one.
int append_clear_literal(const char* text_file, std::FILE* out) {
    const char* canonical = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
    if (canonical == nullptr) return DEARMOR_FAILED;
    char saved_charset[SETTING_SHORT_CAPACITY];
    std::memcpy(saved_charset, settings.CHARSET, sizeof saved_charset);
    const bool own_charset = armor_charset[0] != '\0';
    if (own_charset) {
        std::snprintf(settings.CHARSET, sizeof settings.CHARSET, "%s", armor_charset);
        charset_setup();
    }
    const int copied = make_canonical_copy(text_file, canonical, trailing_spaces::drop);
    if (own_charset) {
        std::memcpy(settings.CHARSET, saved_charset, sizeof saved_charset);
        charset_setup();
    }
    rmtemp(text_file);
    if (copied != 0) {
        rmtemp(canonical);
        return DEARMOR_FAILED;
    }
    std::FILE* text = std::fopen(canonical, "rb");
    if (text == nullptr) {
        rmtemp(canonical);
        return DEARMOR_FAILED;
    }
    int rc = DEARMOR_OK;
    long long length = -1;
    if (std::fseek(text, 0, SEEK_END) == 0) length = std::ftell(text);
    std::rewind(text);
    const long long body = length + 6;
    if (length < 0 || body > static_cast<long long>(UINT32_MAX)) {
        rc = DEARMOR_FAILED;
    } else {
        const std::uint8_t head[6] = {'t', 0, 0, 0, 0, 0};
        if (write_packet_header(out, CTB_PLAINTEXT, static_cast<std::uint32_t>(body), false) != 0 ||
            std::fwrite(head, 1, sizeof head, out) != sizeof head || copy_stream(text, out, COPY_TO_END) != 0)
            rc = DEARMOR_FAILED;
    }
    std::fclose(text);
    rmtemp(canonical);
    return rc;
}

// A decimal number of at most 9 digits after optional blanks, as the
// delimiter's "%d" reads it; advances `*s`. False when there is none.
bool parse_number(const char** s, int* value) {
    const char* p = *s;
    while (*p == ' ' || *p == '\t') ++p;
    int n = 0;
    int digits = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)) && digits < 9; ++p, ++digits) n = n * 10 + (*p - '0');
    if (digits == 0) return false;
    *value = n;
    *s = p;
    return true;
}

// Reads "-----BEGIN VEK MESSAGE, PART k/n" at the start of `s`.
bool parse_delimiter(const char* s, int* part, int* count) {
    static const char prefix[] = "-----BEGIN VEK MESSAGE, PART";
    if (!starts_with(s, prefix)) return false;
    const char* p = s + sizeof prefix - 1;
    if (!parse_number(&p, part)) return false;
    if (*p++ != '/') return false;
    return parse_number(&p, count);
}

// Prints "Sections out of order" for part `got` where `expected` was due.
void report_out_of_order(int expected, int got) {
    std::fprintf(message_stream, translate("Sections out of order, expected part %d"), expected);
    if (got != 0)
        std::fprintf(message_stream, translate(", got part %d\n"), got);
    else
        std::fputs("\n", message_stream);
}

// The data lines of every section into `out`. Returns 0 or -1.
int decode_data_lines(reader& r, std::FILE* out) {
    int section = 1;
    int sections = 0;  // unknown until a later part's BEGIN line names it
    std::uint32_t crc = CRC24_INIT;
    long long checksum = NO_CHECKSUM;
    bool bad_line = false;  // a data line could not be decoded: the checksum cannot match
    int result = 0;
    long line_number = 1;
    std::uint8_t bytes[DECODED_MAX];

    for (;;) {
        const int n = read_line(r.in, line);
        const bool at_end = n < 0;
        if ((at_end || starts_with(line, SECTION_END)) && section != sections) {
            if ((checksum != NO_CHECKSUM || bad_line) && (bad_line || checksum != crc)) {
                std::fprintf(message_stream, translate("ERROR: Bad ASCII armor checksum in section %d.\n"), section);
                result = -1;
            }
            crc = CRC24_INIT;
            checksum = NO_CHECKSUM;
            bad_line = false;
            const int next = section + 1;
            for (;;) {
                if (read_line(r.in, line) < 0) {
                    if (next_part(r)) continue;
                    std::fprintf(message_stream, translate("Can't find section %d.\n"), next);
                    close_part(r);
                    return -1;
                }
                if (starts_with(line, SECTION_BEGIN)) break;
            }
            int part = 0;
            int count = 0;
            if (!parse_delimiter(line, &part, &count)) {
                std::fprintf(message_stream, translate("Badly formed section delimiter, part %d.\n"), next);
                close_part(r);
                return -1;
            }
            if (part != next) {
                report_out_of_order(next, part);
                close_part(r);
                return -1;
            }
            section = next;
            sections = count;
            const int headers = read_headers(r);
            if (headers != 0) {
                if (headers > 0)
                    std::fprintf(message_stream, translate("ERROR: Hit EOF in header of section %d.\n"), section);
                close_part(r);
                return -1;
            }
            continue;
        }
        if (!at_end && line[0] == '=') {
            const bool quoted = n == 7 && line[1] == '3' && line[2] == 'D';
            if (decode_radix64_line(line + (quoted ? 3 : 1), bytes, sizeof bytes) != 3) {
                std::fprintf(message_stream, translate("ERROR: Badly formed ASCII armor checksum, line %ld.\n"),
                             line_number);
                close_part(r);
                return -1;
            }
            checksum = (static_cast<long long>(bytes[0]) << 16) | (bytes[1] << 8) | bytes[2];
            ++line_number;
            continue;
        }
        if (at_end || n == 0) {
            std::fputs(translate("WARNING: No ASCII armor `END' line.\n"), message_stream);
            break;
        }
        if (starts_with(line, END_PREFIX)) break;
        const int got = decode_radix64_line(line, bytes, sizeof bytes);
        if (got < 0) {
            std::fprintf(message_stream, translate("ERROR: Bad ASCII armor character, line %ld.\n"), line_number);
            result = -1;
            bad_line = true;
        } else {
            crc = crc24_update(crc_table, crc, bytes, static_cast<std::size_t>(got));
            if (std::fwrite(bytes, 1, static_cast<std::size_t>(got), out) != static_cast<std::size_t>(got)) {
                result = -1;
                break;
            }
        }
        ++line_number;
    }

    close_part(r);
    if (checksum == NO_CHECKSUM && !bad_line) {
        std::fputs(translate("Warning: Transport armor lacks a checksum.\n"), message_stream);
        return result;
    }
    if (bad_line || checksum != crc) {
        std::fputs(translate("ERROR: Bad ASCII armor checksum"), message_stream);
        if (sections != 0) std::fprintf(message_stream, translate(" in section %d"), sections);
        std::fputs("\n", message_stream);
        return -1;
    }
    return result;
}

}  // namespace

std::FILE* open_next_part(char* name, std::size_t capacity) {
    std::size_t length = std::strlen(name);
    std::size_t i = length;
    // Raise the number at the end, carrying over nines.
    while (i > 0 && std::isdigit(static_cast<unsigned char>(name[i - 1]))) {
        --i;
        if (name[i] != '9') {
            ++name[i];
            return std::fopen(name, "rb");
        }
        name[i] = '0';
    }
    // `i` is where the digits begin. A '1' in place of the character before.
    if (i > 0) {
        const char saved = name[i - 1];
        name[i - 1] = '1';
        if (std::FILE* f = std::fopen(name, "rb")) return f;
        name[i - 1] = saved;
    }
    // Else a '1' in front of the digits, if the extension stays short.
    if (length + 2 > capacity) return nullptr;
    std::memmove(name + i + 1, name + i, length - i + 1);
    name[i] = '1';
    const char* dot = std::strchr(name_part(name), '.');
    if (dot != nullptr && std::strlen(dot) > 3) return nullptr;
    return std::fopen(name, "rb");
}

int de_armor_file(const char* infile, const char* outfile, long* curline) {
    if (settings.diagnostics)
        std::fprintf(message_stream, "de_armor_file: infile = %s, outfile = %s, curline = %ld\n", infile, outfile,
                     curline != nullptr ? *curline : 0L);
    armor_clear_signed = false;
    armor_charset[0] = '\0';
    warned_label = false;
    std::FILE* f = std::fopen(infile, "rb");
    if (f == nullptr) {
        std::fprintf(message_stream, translate("ERROR: Can't find file %s\n"), infile);
        return DEARMOR_NO_INPUT;
    }
    std::snprintf(part_name, sizeof part_name, "%s", infile);
    line_counter = 0;
    reader r;
    r.infile = f;
    attach(r.in, f, input_buffer, &line_counter);
    struct cleanup {
        reader& r;
        long* curline;
        ~cleanup() {
            close_part(r);
            std::fclose(r.infile);
            wipe(input_buffer, sizeof input_buffer);
            wipe(line, sizeof line);
            if (curline != nullptr) *curline = line_counter;
        }
    } done{r, curline};

    if (!skip_lines(r, curline != nullptr ? *curline : 0)) return DEARMOR_FAILED;
    if (!find_begin(r)) {
        std::fputs(translate("ERROR: No ASCII armor `BEGIN' line!\n"), message_stream);
        return DEARMOR_NO_BEGIN;
    }
    const char* text_file = nullptr;
    if (starts_with(line, CLEAR_BEGIN)) {
        const int rc = extract_clear_text(r, &text_file);
        if (rc != 0) return rc;
        armor_clear_signed = true;
    }
    r.record_charset = armor_clear_signed && armor_take_charset;
    const int headers = read_headers(r);
    if (headers < 0) return DEARMOR_FAILED;
    if (headers > 0) {
        std::fputs(translate("ERROR: Hit EOF in header.\n"), message_stream);
        return DEARMOR_EOF_IN_HEADER;
    }
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aUnable to write ciphertext output file '%s'.\n"), outfile);
        return DEARMOR_FAILED;
    }
    use_stream_buffer(out, out_buffer);
    crc24_build(crc_table);
    int rc = decode_data_lines(r, out);
    if (text_file != nullptr && rc == 0) rc = append_clear_literal(text_file, out);
    if (report_write_error(out) != 0) rc = DEARMOR_FAILED;
    if (std::fclose(out) != 0) rc = DEARMOR_FAILED;
    wipe_stream_buffer(out_buffer);
    return rc;
}

bool find_armor(const char* infile, long curline) {
    std::FILE* f = std::fopen(infile, "rb");
    if (f == nullptr) return false;
    reader r;
    r.infile = f;
    r.quiet = true;
    attach(r.in, f, probe_buffer, nullptr);
    const bool saved_warned = warned_label;
    bool found = false;
    if (skip_lines(r, curline) && find_begin(r)) {
        if (starts_with(line, CLEAR_BEGIN)) {
            found = true;
        } else if (read_headers(r) == 0) {
            std::uint8_t bytes[DECODED_MAX];
            const int n = read_line(r.in, line);
            found = n > 0 && decode_radix64_line(line, bytes, sizeof bytes) >= 0;
        }
    }
    warned_label = saved_warned;
    std::fclose(f);
    wipe(probe_buffer, sizeof probe_buffer);
    return found;
}

}  // namespace vek
