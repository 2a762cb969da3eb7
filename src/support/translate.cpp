#include "support/translate.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/fileops.h"
#include "support/byteorder.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/names.h"

namespace vek {

namespace {

constexpr const char* TEXT_FILE_NAME = "language.txt";
constexpr const char* INDEX_FILE_NAME = "language.idx";
constexpr std::size_t IDENTIFIER_MAX = 14;  // letters, digits or spaces
constexpr std::size_t INDEX_LANGUAGE_SIZE = 16;
constexpr std::size_t INDEX_HEADER_SIZE = 4 + INDEX_LANGUAGE_SIZE + 4;
constexpr std::size_t INDEX_ENTRY_SIZE = 8;
constexpr std::size_t FIRST_TABLE_ROOM = 400;
constexpr const char* NO_TRANSLATION = "No translation";

enum class catalogue_state { untried, enabled, disabled };

struct index_entry {
    std::uint32_t crc;
    std::uint32_t offset;
};

catalogue_state state = catalogue_state::untried;
std::FILE* text_file = nullptr;
index_entry* table = nullptr;
unsigned char* rejected = nullptr;  // per entry: 1 once its conversions were found to differ
std::size_t table_count = 0;
std::size_t table_room = 0;
char* result = nullptr;
char identifier[IDENTIFIER_MAX + 2];
long line_number = 0;  // counted while the index is built, else 0

// The CRC-24 remainders of each byte value, most significant bit first.
struct key_table {
    std::uint32_t entry[256];
    key_table() : entry{} {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t crc = b << 16;
            for (int bit = 0; bit < 8; ++bit) {
                crc <<= 1;
                if ((crc & 0x1000000U) != 0) crc ^= 0x1864CFBU;
            }
            entry[b] = crc & 0xFFFFFFU;
        }
    }
};

const key_table& key_remainders() {
    static const key_table t;
    return t;
}

// --- The string reader ---------------------------------------------------

enum class read_result { string, empty, end };

// The next byte of the file with CR dropped, counting line ends.
int next_char(std::FILE* f) {
    int c;
    do {
        c = std::getc(f);
    } while (c == '\r');
    if (c == '\n' && line_number > 0) ++line_number;
    return c;
}

void push_back(std::FILE* f, int c) {
    if (c == EOF) return;
    if (c == '\n' && line_number > 0) --line_number;
    std::ungetc(c, f);
}

// Skips to just after the next empty line (or a line of spaces); `at_line_start`
// tells whether the current line has begun yet. False at end of file.
bool skip_to_empty_line(std::FILE* f, bool at_line_start) {
    bool line_blank = at_line_start;  // only spaces seen on this line
    for (int c; (c = next_char(f)) != EOF;) {
        if (c == '\n') {
            if (line_blank) return true;
            line_blank = true;
        } else if (c != ' ') {
            line_blank = false;
        }
    }
    return false;
}

bool is_identifier_start(int c) { return c < 128 && std::isalnum(c) != 0; }

// Reads the next string into `out` (`capacity` bytes; a longer string is
// marked by `*too_long` and cut). With `stop_at_empty`, an empty line (or a
// damaged line, after skipping to the end of its block) ends the search with
// read_result::empty. The identifier before the string, if any, is left in
// `identifier`.
read_result read_string(std::FILE* f, bool stop_at_empty, char* out, std::size_t capacity, bool* too_long) {
    enum class rs { between, comment, in_string, escape, ident, after };
    rs s = rs::between;
    std::size_t used = 0;
    std::size_t ident_used = 0;
    bool ident_seen = false;
    identifier[0] = '\0';
    *too_long = false;
    auto append = [&](int c) {
        if (used + 1 < capacity) {
            out[used++] = static_cast<char>(c);
        } else {
            *too_long = true;
        }
    };
    auto skip_block = [&]() -> bool {  // true: go on reading between items
        used = 0;
        ident_used = 0;
        ident_seen = false;
        identifier[0] = '\0';
        s = rs::between;
        return skip_to_empty_line(f, false);
    };
    for (;;) {
        const int c = next_char(f);
        if (c == EOF) {
            if (s != rs::between) std::fputs("language.txt: unexpected EOF\n", stderr);
            return read_result::end;
        }
        switch (s) {
            case rs::between:
                if (c == '"') {
                    s = rs::in_string;
                } else if (c == '#') {
                    s = rs::comment;
                } else if (c == '\n') {
                    if (stop_at_empty) return read_result::empty;
                } else if (c == ' ') {
                } else if (is_identifier_start(c) && !ident_seen) {
                    identifier[0] = static_cast<char>(c);
                    ident_used = 1;
                    ident_seen = true;
                    s = rs::ident;
                } else {
                    std::fprintf(stderr, "language.txt:%ld: syntax error\n", line_number);
                    if (!skip_block()) return read_result::end;
                    if (stop_at_empty) return read_result::empty;
                }
                break;
            case rs::comment:
                if (c == '\n') s = rs::between;
                break;
            case rs::in_string:
                if (c == '"') {
                    s = rs::after;
                } else if (c == '\\') {
                    s = rs::escape;
                } else {
                    append(c);
                }
                break;
            case rs::escape: {
                s = rs::in_string;
                switch (c) {
                    case 'n':
                        append('\n');
                        break;
                    case 'r':
                        append('\r');
                        break;
                    case 't':
                        append('\t');
                        break;
                    case 'a':
                        append('\a');
                        break;
                    case 'e':
                        append('\x1b');
                        break;
                    case '"':
                    case '#':
                    case '\\':
                        append(c);
                        break;
                    case '\n':
                        break;  // the string goes on on the next line
                    default:
                        if (c >= '0' && c <= '7') {
                            unsigned value = 0;
                            int d = c;
                            while (d >= '0' && d <= '7') {
                                value = (value * 8 + static_cast<unsigned>(d - '0')) & 0xFFU;
                                d = next_char(f);
                            }
                            push_back(f, d);
                            append(static_cast<int>(value));
                        } else {
                            std::fprintf(stderr, "language.txt:%ld: illegal escape sequence: '\\%c'\n", line_number, c);
                        }
                }
                break;
            }
            case rs::ident:
                if (c == ':') {
                    identifier[ident_used] = '\0';
                    s = rs::between;
                } else if (c == '\n' && ident_used == std::strlen(NO_TRANSLATION) &&
                           std::memcmp(identifier, NO_TRANSLATION, ident_used) == 0) {
                    identifier[0] = '\0';
                    ident_used = 0;
                    ident_seen = false;
                    s = rs::between;
                } else if (c < 128 && (std::isalnum(c) != 0 || c == ' ') && ident_used < IDENTIFIER_MAX) {
                    identifier[ident_used++] = static_cast<char>(c);
                } else {
                    identifier[ident_used] = '\0';
                    std::fprintf(stderr, "language.txt:%ld: bad language identifier: '%s'\n", line_number, identifier);
                    if (c == '\n') push_back(f, c);
                    if (!skip_block()) return read_result::end;
                    if (stop_at_empty) return read_result::empty;
                }
                break;
            case rs::after:
                if (c == '\n') {
                    out[used] = '\0';
                    return read_result::string;
                }
                if (c != ' ') {
                    std::fputs("language.txt:", stderr);
                    std::fprintf(stderr, "%ld: extra characters after '\"'\n", line_number);
                    if (!skip_block()) return read_result::end;
                    if (stop_at_empty) return read_result::empty;
                }
                break;
        }
    }
}

// --- The index -------------------------------------------------------------

void free_table() {
    std::free(table);
    std::free(rejected);
    table = nullptr;
    rejected = nullptr;
    table_count = 0;
    table_room = 0;
}

bool table_reserve(std::size_t room) {
    auto* t = static_cast<index_entry*>(std::realloc(table, room * sizeof(index_entry)));
    if (t == nullptr) return false;
    table = t;
    table_room = room;
    return true;
}

bool add_entry(std::uint32_t crc, std::uint32_t offset) {
    if (table_count == table_room && !table_reserve(table_room == 0 ? FIRST_TABLE_ROOM : table_room * 2)) return false;
    table[table_count++] = index_entry{crc, offset};
    return true;
}

long file_size(std::FILE* f) {
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    std::rewind(f);
    return size;
}

void out_of_memory() { std::fputs("Not enough memory for foreign subtitles\n", stderr); }

// Reads language.idx when it matches `size` and LANGUAGE. 1 when a table was
// read, 0 when there is none to use, -1 when memory ran out. An index whose
// count of entries is not what the file holds is not used (it is rebuilt):
// the count is never trusted for the size of the table.
int read_index(const char* path, long size) {
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return 0;
    const long index_size = file_size(f);
    unsigned char header[INDEX_HEADER_SIZE];
    int got = 0;
    if (index_size >= 0 && std::fread(header, 1, sizeof header, f) == sizeof header &&
        get_le32(header) == static_cast<std::uint32_t>(size) &&
        std::strncmp(reinterpret_cast<const char*>(header + 4), settings.LANGUAGE, INDEX_LANGUAGE_SIZE) == 0) {
        const std::uint32_t n = get_le32(header + 4 + INDEX_LANGUAGE_SIZE);
        const bool fits = index_size == static_cast<long>(INDEX_HEADER_SIZE + std::size_t{n} * INDEX_ENTRY_SIZE);
        if (n > 0 && fits) {
            if (!table_reserve(n)) {
                std::fclose(f);
                return -1;
            }
            unsigned char e[INDEX_ENTRY_SIZE];
            while (table_count < n && std::fread(e, 1, sizeof e, f) == sizeof e)
                table[table_count++] = index_entry{get_le32(e), get_le32(e + 4)};
            if (table_count == n) {
                got = 1;
            } else {
                free_table();
            }
        }
    }
    std::fclose(f);
    return got;
}

void write_index(const char* path, long size) {
    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "Cannot create %s\n", path);
        return;
    }
    unsigned char header[INDEX_HEADER_SIZE] = {};
    put_le32(header, static_cast<std::uint32_t>(size));
    std::strncpy(reinterpret_cast<char*>(header + 4), settings.LANGUAGE, INDEX_LANGUAGE_SIZE);
    put_le32(header + 4 + INDEX_LANGUAGE_SIZE, static_cast<std::uint32_t>(table_count));
    bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header;
    for (std::size_t i = 0; ok && i < table_count; ++i) {
        unsigned char e[INDEX_ENTRY_SIZE];
        put_le32(e, table[i].crc);
        put_le32(e + 4, table[i].offset);
        ok = std::fwrite(e, 1, sizeof e, f) == sizeof e;
    }
    if (std::fclose(f) != 0) ok = false;
    if (!ok) std::fprintf(stderr, "error writing %s\n", path);
}

bool table_has(std::uint32_t crc) {
    for (std::size_t i = 0; i < table_count; ++i)
        if (table[i].crc == crc) return true;
    return false;
}

// Builds the table from language.txt and, with `keep`, writes it to `path`.
// 1 when a table exists afterwards, 0 when there is none, -1 when memory ran
// out.
int build_index(const char* path, long size, bool keep) {
    if (settings.diagnostics)
        std::fprintf(stderr, "Creating language index file '%s' for language \"%s\"\n", path, settings.LANGUAGE);
    std::rewind(text_file);
    line_number = 1;
    int messages = 0;
    int translations = 0;
    bool too_long = false;
    bool done = false;
    while (!done) {
        if (read_string(text_file, false, result, TRANSLATION_CAPACITY, &too_long) != read_result::string) break;
        const std::uint32_t crc = message_key(result, std::strlen(result));
        ++messages;
        bool duplicate = table_has(crc);
        if (duplicate)
            std::fprintf(stderr, "language.txt:%ld: Message CRC not unique: \"%s\"\n", line_number - 1, result);
        for (;;) {
            const long offset = std::ftell(text_file);
            const read_result r = read_string(text_file, true, result, TRANSLATION_CAPACITY, &too_long);
            if (r == read_result::end) {
                done = true;
                break;
            }
            if (r == read_result::empty || result[0] == '\0') break;  // an empty text ends the block too
            if (duplicate || std::strcmp(identifier, settings.LANGUAGE) != 0) continue;
            if (!add_entry(crc, static_cast<std::uint32_t>(offset))) {
                line_number = 0;
                return -1;
            }
            ++translations;
            if (!skip_to_empty_line(text_file, true)) done = true;
            break;
        }
    }
    line_number = 0;
    if (table_count == 0) {
        std::fprintf(stderr, "No translations available for language \"%s\"\n\n", settings.LANGUAGE);
        return 0;
    }
    if (settings.diagnostics || messages != translations)
        std::fprintf(stderr, "%d messages, %d translations\n\n", messages, translations);
    if (keep) write_index(path, size);
    return 1;
}

// True when the directory part of `path` exists.
bool directory_of_exists(const char* path) {
    char dir[PATH_MAX];
    std::snprintf(dir, sizeof dir, "%s", path);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) return true;
    slash[slash == dir ? 1 : 0] = '\0';
    return file_exists(dir);
}

void disable() {
    if (text_file != nullptr) std::fclose(text_file);
    text_file = nullptr;
    free_table();
    std::free(result);
    result = nullptr;
    state = catalogue_state::disabled;
}

void initialise() {
    state = catalogue_state::disabled;
    if (std::strcmp(settings.LANGUAGE, "en") == 0) return;
    char path[PATH_MAX];
    // The program's own directory first, then the installed data directory.
    char own[PATH_MAX];
    if (data_file_path(path, sizeof path, TEXT_FILE_NAME) != 0 || home_path(own, sizeof own, TEXT_FILE_NAME) != 0)
        return;
    const bool installed = std::strcmp(path, own) != 0;
    text_file = std::fopen(path, "rb");
    if (text_file == nullptr) return;
    result = static_cast<char*>(std::malloc(TRANSLATION_CAPACITY));
    if (result == nullptr) {
        out_of_memory();
        return disable();
    }
    const long size = file_size(text_file);
    if (size < 0 || home_path(path, sizeof path, INDEX_FILE_NAME) != 0) return disable();
    int have = read_index(path, size);
    // The index of an installed file is kept in the program's directory when
    // there is one; without it the index lives for this run only.
    if (have == 0) have = build_index(path, size, !installed || directory_of_exists(path));
    if (have < 0) out_of_memory();
    if (have <= 0) return disable();
    rejected = static_cast<unsigned char*>(std::calloc(table_count, 1));
    if (rejected == nullptr) {
        out_of_memory();
        return disable();
    }
    state = catalogue_state::enabled;
}

// The line of language.txt on which the entry at `offset` starts.
long line_at(std::uint32_t offset) {
    long line = 1;
    std::rewind(text_file);
    for (std::uint32_t i = 0; i < offset; ++i) {
        const int c = std::getc(text_file);
        if (c == EOF) break;
        if (c == '\n') ++line;
    }
    return line;
}

// A printf conversion of a format, as far as it decides what is read.
struct conversion {
    char text[16];  // argument position, '*' widths, length modifier, conversion
};

// The next conversion of `*p` from there on into `out`; false at the end.
bool next_conversion(const char** p, conversion* out) {
    const char* s = *p;
    for (;;) {
        s = std::strchr(s, '%');
        if (s == nullptr) return false;
        ++s;
        if (*s == '%') {
            ++s;
            continue;
        }
        std::size_t n = 0;
        auto keep = [&](char c) {
            if (n + 1 < sizeof out->text) out->text[n++] = c;
        };
        const char* start = s;
        while (std::isdigit(static_cast<unsigned char>(*s)) != 0) ++s;
        if (*s == '$') {
            for (const char* d = start; d <= s; ++d) keep(*d);
            ++s;
        } else {
            s = start;
        }
        while (*s != '\0' && std::strchr("-+ #0'", *s) != nullptr) ++s;
        for (int field = 0; field < 2; ++field) {  // width, then precision
            if (field == 1) {
                if (*s != '.') break;
                ++s;
            }
            if (*s == '*') {
                keep('*');
                ++s;
                while (std::isdigit(static_cast<unsigned char>(*s)) != 0 || *s == '$') keep(*s++);
            } else {
                while (std::isdigit(static_cast<unsigned char>(*s)) != 0) ++s;
            }
        }
        while (*s != '\0' && std::strchr("hlLqjzt", *s) != nullptr) keep(*s++);
        if (*s != '\0') keep(*s++);
        out->text[n] = '\0';
        *p = s;
        return true;
    }
}

}  // namespace

std::uint32_t message_key(const char* text, std::size_t length) {
    const key_table& t = key_remainders();
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < length; ++i)
        crc = ((crc << 8) ^ t.entry[((crc >> 16) ^ static_cast<unsigned char>(text[i])) & 0xFFU]) & 0xFFFFFFU;
    return crc;
}

bool same_conversions(const char* a, const char* b) {
    conversion ca{};
    conversion cb{};
    for (;;) {
        const bool more_a = next_conversion(&a, &ca);
        const bool more_b = next_conversion(&b, &cb);
        if (more_a != more_b) return false;
        if (!more_a) return true;
        if (std::strcmp(ca.text, cb.text) != 0) return false;
    }
}

const char* translate(const char* english) {
    if (state == catalogue_state::untried) initialise();
    if (state != catalogue_state::enabled) return english;
    const std::uint32_t crc = message_key(english, std::strlen(english));
    std::size_t i = 0;
    while (i < table_count && table[i].crc != crc) ++i;
    if (i == table_count || rejected[i] != 0) return english;
    if (std::fseek(text_file, static_cast<long>(table[i].offset), SEEK_SET) != 0) return english;
    bool too_long = false;
    if (read_string(text_file, true, result, TRANSLATION_CAPACITY, &too_long) != read_result::string ||
        result[0] == '\0')
        return english;
    if (too_long || !same_conversions(english, result)) {
        rejected[i] = 1;
        std::fprintf(stderr, "language.txt:%ld: translation not used: %s\n", line_at(table[i].offset),
                     too_long ? "longer than 2047 characters" : "its conversions differ from the English text");
        return english;
    }
    for (char* p = result; *p != '\0'; ++p) *p = static_cast<char>(to_local(static_cast<unsigned char>(*p)));
    return result;
}

void translate_reset() {
    disable();
    state = catalogue_state::untried;
}

void print_with_reason(std::FILE* stream, const char* format, const char* name, int error) {
    char text[PATH_MAX + 256];
    // The format comes from the program's own messages, through translate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(text, sizeof text, format, name);
#pragma GCC diagnostic pop
    if (n < 0) return;
    std::size_t length = std::strlen(text);
    const bool line_end = length > 0 && text[length - 1] == '\n';
    if (line_end) text[--length] = '\0';
    std::fputs(text, stream);
    if (error != 0) std::fprintf(stream, ": %s", std::strerror(error));
    if (line_end) std::fputs("\n", stream);
}

}  // namespace vek
