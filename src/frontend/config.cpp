/*
 * Reads settings from a configuration file or from one command-line option and stores them in the
 * global settings. Both routes look the keyword up, parse its value into the shared `parser`
 * record, and let apply_setting copy that value into the settings. A malformed value sets a line
 * error, which makes apply_setting leave the old setting alone. Because `parser` is a single
 * global record, each entry point resets the fields it relies on before parsing.
 */
#include "frontend/config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/fileops.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/tempfiles.h"

namespace vek {

namespace {

// Keyword indices, in table order.
enum keyword_index : int {
    // These indices address config_keyword_names and config_keyword_types, so a new keyword goes
    // in the same place in all three, with a case in apply_setting.
    K_ARMOR,
    K_COMPRESS,
    K_SHOWPASS,
    K_KEEPBINARY,
    K_LANGUAGE,
    K_MYNAME,
    K_TEXTMODE,
    K_TMP,
    K_TZFIX,
    K_VERBOSE,
    K_BAKRING,
    K_ARMORLINES,
    K_COMPLETES_NEEDED,
    K_MARGINALS_NEEDED,
    K_PAGER,
    K_CERT_DEPTH,
    K_CHARSET,
    K_CLEARSIG,
    K_ENCRYPTTOSELF,
    K_INTERACTIVE,
    K_PUBRING,
    K_SECRING,
    K_RANDSEED,
    K_COMMENT,
    K_AUTOSIGN,
    K_LEGAL_KLUDGE,
    K_MYETSID,
    K_UNKNOWN_CERTS,
    K_BATCHMODE,
    // CONFIG_FILE_KEYWORDS equals this index, so this keyword and those after it can be set only
    // through set_option. A keyword meant for the file must go above it.
    K_FORCE,
    K_MAKERANDOM,
    K_STATUSFD,
    K_COUNT
};

// Capacity of the last text value; a path of PATH_MAX fits.
constexpr std::size_t TEXT_VALUE_CAPACITY = SETTING_PATH_CAPACITY;

// The position is the flag's value: OFF is 0 and ON is 1.
const char* const flag_values[] = {"OFF", "ON"};

// Parser state of the file or setting being read.
struct parser_state {
    int line_number = 0;       // 0 while parsing a command-line setting
    const char* name = "vek";  // shown at the start of each message
    int errors = 0;
    // Covers the current line only, while `errors` adds up over the whole file.
    bool line_error = false;
    long number = 0;  // last number or flag value
    char text[TEXT_VALUE_CAPACITY] = "";
};

parser_state parser;

// Marks the line as unusable and also counts towards the limit at which read_config gives up.
void count_error() {
    parser.line_error = true;
    ++parser.errors;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

// Copies at most capacity - 1 bytes of `src` and terminates `dst`.
void copy_text(char* dst, std::size_t capacity, const char* src) {
    // Cuts without a message; parse_value has already refused values that are too long for most
    // keywords.
    std::size_t n = std::strlen(src);
    if (n >= capacity) n = capacity - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Copies the word at `p` (up to a blank, '=' when `stop_at_equals`, or the
// end) into `out` of `capacity` bytes and returns the position after it.
// The word is cut when it does not fit.
const char* take_word(const char* p, char* out, std::size_t capacity, bool stop_at_equals) {
    std::size_t n = 0;
    while (*p != '\0' && !is_blank(*p) && !(stop_at_equals && *p == '=')) {
        // Characters that do not fit are still stepped over, so the returned position is after the
        // whole word even when the copy is cut.
        if (n + 1 < capacity) out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    return p;
}

void upper_case(char* s) {
    // The cast matters because toupper is undefined for a negative char other than EOF.
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

// Reads a whole word as a signed 32-bit number: decimal, hexadecimal after
// "0x", octal after a leading "0". An empty word is 0.
bool parse_number(const char* s, long* out) {
    // So "VERBOSE=" with nothing after it sets 0 and is no error.
    if (*s == '\0') {
        *out = 0;
        return true;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s++ == '-';
        if (*s == '\0') return false;
    }
    // "0x1F" reads as 31 and "017" as 15, while "08" is refused because 8 is no octal digit.
    int base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
        if (*s == '\0') return false;
    } else if (s[0] == '0') {
        base = 8;
    }
    std::int64_t value = 0;
    for (; *s != '\0'; ++s) {
        const int c = std::tolower(static_cast<unsigned char>(*s));
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return false;
        // Also refuses letters in a decimal number, since 'a' counts as 10.
        if (digit >= base) return false;
        value = value * base + digit;
        // Stopping past 2^31 keeps the 64-bit value from overflowing on a long word. 2^31 itself
        // passes here because with a minus sign it is the smallest 32-bit number.
        if (value > 0x80000000LL) return false;
    }
    if (negative) value = -value;
    // Refuses 2147483648 without a minus sign, so 0x80000000 is an error too.
    if (value > INT32_MAX || value < INT32_MIN) return false;
    *out = static_cast<long>(value);
    return true;
}

// Longest text value (plus its terminator) that keyword `index` takes; a
// longer one is an error rather than silently cut. LANGUAGE and CHARSET are
// the exception: they keep their first 15 characters.
std::size_t text_capacity(int index) {
    switch (index) {
        case K_MYNAME:
        case K_MYETSID:
            return SETTING_USER_ID_CAPACITY;
        case K_COMMENT:
            return SETTING_COMMENT_CAPACITY;
        default:
            return TEXT_VALUE_CAPACITY;
    }
}

// Parses "= value" for keyword `index` (typed as `keyword`) from `p` into
// the parser state, counting an error with its message when it is malformed.
void parse_value(int index, const char* keyword, const char* p) {
    // A line number above 0 means a file is being read; it selects messages that name the line
    // instead of the keyword.
    const bool file = parser.line_number > 0;
    p = skip_blanks(p);
    // Also reached by a keyword with nothing after it. Only set_option lets a bare flag through,
    // and it does so without calling this function.
    if (*p != '=') {
        if (file)
            std::fprintf(stderr, "%s: expected '=' in line %d\n", parser.name, parser.line_number);
        else
            std::fprintf(stderr, "%s: expected '=' after \"%s\"\n", parser.name, keyword);
        count_error();
        return;
    }
    p = skip_blanks(p + 1);
    char word[TEXT_VALUE_CAPACITY];
    switch (config_keyword_types[index]) {
        case keyword_type::flag: {
            take_word(p, word, sizeof word, false);
            upper_case(word);
            // Abbreviations work: "of" is OFF. "o" fits both names and is ambiguous, and so is an
            // empty value, which makes "ARMOR=" an error.
            const int v = keyword_lookup(word, flag_values, 2);
            if (v == KEYWORD_UNKNOWN) {
                std::fprintf(stderr, "%s: unknown keyword: \"%s\"\n", parser.name, word);
                count_error();
            } else if (v == KEYWORD_AMBIGUOUS) {
                std::fprintf(stderr, "%s: \"%s\" is ambiguous\n", parser.name, word);
                count_error();
            } else {
                parser.number = v;
            }
            return;
        }
        case keyword_type::number: {
            take_word(p, word, sizeof word, false);
            // On failure parser.number keeps its earlier value, so count_error must follow to stop
            // apply_setting from using it.
            if (!parse_number(word, &parser.number)) {
                if (file)
                    std::fprintf(stderr, "%s: numeric argument expected in line %d\n", parser.name, parser.line_number);
                else
                    std::fprintf(stderr, "%s: numeric argument required for \"%s\"\n", parser.name, keyword);
                count_error();
            }
            return;
        }
        case keyword_type::text: {
            const char* end;
            // A quoted value keeps its outer blanks and may contain '#'. It ends at the next
            // quote, with no escape for a quote inside, and whatever follows is ignored.
            if (*p == '"') {
                ++p;
                end = std::strchr(p, '"');
                if (end == nullptr) {
                    if (file)
                        std::fprintf(stderr, "%s: unterminated string in line %d\n", parser.name, parser.line_number);
                    else
                        std::fprintf(stderr, "unterminated string: '\"%s'\n", p);
                    count_error();
                    return;
                }
            } else {
                // An unquoted value may contain blanks: from "/tmp/my dir  # scratch" the value is
                // "/tmp/my dir".
                end = p + std::strcspn(p, "#\"");
                while (end > p && is_blank(end[-1])) --end;
            }
            const std::size_t length = static_cast<std::size_t>(end - p);
            // A length equal to the capacity is refused as well, because the terminator needs one
            // byte.
            if (length >= text_capacity(index)) {
                if (file)
                    std::fprintf(stderr, "%s: value too long in line %d\n", parser.name, parser.line_number);
                else
                    std::fprintf(stderr, "%s: value too long for \"%s\"\n", parser.name, keyword);
                count_error();
                return;
            }
            std::memcpy(parser.text, p, length);
            parser.text[length] = '\0';
            return;
        }
    }
}

// Compares as long before narrowing, so a large number becomes the limit instead of wrapping.
int clamp(long v, int low, int high) { return v < low ? low : v > high ? high : static_cast<int>(v); }

// Handles one useful line of the configuration file.
void process_file_line(const char* line) {
    // As large as a full line, so a keyword from the file is never cut.
    char keyword[CONFIG_LINE_MAX + 1];
    const char* rest = take_word(line, keyword, sizeof keyword, true);
    char folded[sizeof keyword];
    // The original spelling is kept for the messages.
    std::memcpy(folded, keyword, sizeof keyword);
    upper_case(folded);
    // Only the file keywords are searched, which also affects abbreviations: "B" means BAKRING in
    // a file, but on the command line it is ambiguous with BATCHMODE.
    const int index = keyword_lookup(folded, config_keyword_names, CONFIG_FILE_KEYWORDS);
    if (index == KEYWORD_UNKNOWN) {
        // An unknown or ambiguous keyword is reported but not counted, so it alone does not make
        // read_config fail.
        std::fprintf(stderr, "%s: unknown keyword: \"%s\"\n", parser.name, keyword);
        return;
    }
    if (index == KEYWORD_AMBIGUOUS) {
        std::fprintf(stderr, "%s: \"%s\" is ambiguous\n", parser.name, keyword);
        return;
    }
    parse_value(index, keyword, rest);
    // Called even after a parse error; the line_error test inside makes it do nothing then.
    apply_setting(index);
}

}  // namespace

// Order follows keyword_index. Names are stored in upper case, though the lookup ignores case.
const char* const config_keyword_names[] = {
    "ARMOR",     "COMPRESS",   "SHOWPASS",   "KEEPBINARY", "LANGUAGE",      "MYNAME",           "TEXTMODE",
    "TMP",       "TZFIX",      "VERBOSE",    "BAKRING",    "ARMORLINES",    "COMPLETES_NEEDED", "MARGINALS_NEEDED",
    "PAGER",     "CERT_DEPTH", "CHARSET",    "CLEARSIG",   "ENCRYPTTOSELF", "INTERACTIVE",      "PUBRING",
    "SECRING",   "RANDSEED",   "COMMENT",    "AUTOSIGN",   "LEGAL_KLUDGE",  "MYETSID",          "UNKNOWN_CERTS",
    "BATCHMODE", "FORCE",      "MAKERANDOM", "STATUSFD",
};

// Tells parse_value which parser field to fill; apply_setting must read the matching one, `number`
// for flags and numbers or `text` for text.
const keyword_type config_keyword_types[] = {
    keyword_type::flag,    // ARMOR
    keyword_type::flag,    // COMPRESS
    keyword_type::flag,    // SHOWPASS
    keyword_type::flag,    // KEEPBINARY
    keyword_type::text,    // LANGUAGE
    keyword_type::text,    // MYNAME
    keyword_type::flag,    // TEXTMODE
    keyword_type::text,    // TMP
    keyword_type::number,  // TZFIX
    keyword_type::number,  // VERBOSE
    keyword_type::text,    // BAKRING
    keyword_type::number,  // ARMORLINES
    keyword_type::number,  // COMPLETES_NEEDED
    keyword_type::number,  // MARGINALS_NEEDED
    keyword_type::text,    // PAGER
    keyword_type::number,  // CERT_DEPTH
    keyword_type::text,    // CHARSET
    keyword_type::flag,    // CLEARSIG
    keyword_type::flag,    // ENCRYPTTOSELF
    keyword_type::flag,    // INTERACTIVE
    keyword_type::text,    // PUBRING
    keyword_type::text,    // SECRING
    keyword_type::text,    // RANDSEED
    keyword_type::text,    // COMMENT
    keyword_type::flag,    // AUTOSIGN
    keyword_type::flag,    // LEGAL_KLUDGE
    keyword_type::text,    // MYETSID
    keyword_type::flag,    // UNKNOWN_CERTS
    keyword_type::flag,    // BATCHMODE
    keyword_type::flag,    // FORCE
    keyword_type::number,  // MAKERANDOM
    keyword_type::number,  // STATUSFD
};

const int CONFIG_KEYWORD_COUNT = K_COUNT;
const int CONFIG_FILE_KEYWORDS = K_BATCHMODE;

// These catch a missing or extra entry, but not two entries in the wrong order.
static_assert(sizeof config_keyword_names / sizeof config_keyword_names[0] == K_COUNT);
static_assert(sizeof config_keyword_types / sizeof config_keyword_types[0] == K_COUNT);

// Accepts an unambiguous prefix in either case and returns its index. "COMPR" finds COMPRESS,
// while "COMP" also fits COMPLETES_NEEDED and is ambiguous. An empty word fits every name.
int keyword_lookup(const char* word, const char* const* names, int count) {
    const std::size_t length = std::strlen(word);
    int found = KEYWORD_UNKNOWN;
    int matches = 0;
    for (int i = 0; i < count; ++i) {
        if (strncasecmp(word, names[i], length) != 0) continue;
        // An exact match wins at once, so ARMOR is found although it is also a prefix of
        // ARMORLINES.
        if (names[i][length] == '\0') return i;
        found = i;
        ++matches;
    }
    return matches > 1 ? KEYWORD_AMBIGUOUS : found;
}

void apply_setting(int index) {
    // parser.number and parser.text may still hold the value of an earlier line at this point.
    if (parser.line_error) return;
    settings_record& s = settings;
    const bool on = parser.number != 0;
    const long n = parser.number;
    const char* text = parser.text;
    switch (index) {
        case K_ARMOR:
            s.ARMOR = on;
            break;
        case K_COMPRESS:
            s.COMPRESS = on;
            break;
        case K_SHOWPASS:
            s.SHOWPASS = on;
            break;
        case K_KEEPBINARY:
            s.KEEPBINARY = on;
            break;
        case K_LANGUAGE:
            copy_text(s.LANGUAGE, sizeof s.LANGUAGE, text);
            break;
        case K_MYNAME:
            copy_text(s.MYNAME, sizeof s.MYNAME, text);
            // MYNAME also serves as the default for MYETSID. Once MYETSID is filled, a later
            // MYNAME does not change it, whereas an explicit MYETSID replaces it.
            if (s.MYETSID[0] == '\0') copy_text(s.MYETSID, sizeof s.MYETSID, text);
            break;
        case K_TEXTMODE:
            s.TEXTMODE = on ? 't' : 'b';
            break;
        case K_TMP:
            copy_text(s.TMP, sizeof s.TMP, text);
            // Only a message: the error is not counted, so the caller still sees success.
            if (set_tmp_directory(s.TMP) < 0) std::fprintf(stderr, "%s: TMP directory name too long\n", parser.name);
            break;
        case K_TZFIX:
            // The value is given in hours and stored in seconds, so -5 becomes -18000. Widening
            // first avoids overflow where long has 32 bits.
            s.TZFIX = static_cast<std::int64_t>(n) * 3600;
            break;
        case K_VERBOSE:
            // One number drives three settings: 0 or less is quiet, 1 is normal, and 2 or more
            // turns on diagnostics.
            s.VERBOSE = static_cast<int>(n);
            s.quiet = n <= 0;
            s.diagnostics = n >= 2;
            break;
        case K_BAKRING:
            copy_text(s.BAKRING, sizeof s.BAKRING, text);
            break;
        case K_ARMORLINES:
            s.ARMORLINES = static_cast<int>(n);
            break;
        case K_COMPLETES_NEEDED:
            // Out-of-range values are pulled to the nearest limit without a message: 0 becomes 1
            // and 9 becomes 4.
            s.COMPLETES_NEEDED = clamp(n, 1, 4);
            break;
        case K_MARGINALS_NEEDED:
            s.MARGINALS_NEEDED = clamp(n, 1, INT32_MAX);
            break;
        case K_PAGER:
            copy_text(s.PAGER, sizeof s.PAGER, text);
            break;
        case K_CERT_DEPTH:
            s.CERT_DEPTH = clamp(n, 0, 8);
            break;
        case K_CHARSET:
            copy_text(s.CHARSET, sizeof s.CHARSET, text);
            break;
        case K_CLEARSIG:
            s.CLEARSIG = on;
            break;
        case K_ENCRYPTTOSELF:
            s.ENCRYPTTOSELF = on;
            break;
        case K_INTERACTIVE:
            s.INTERACTIVE = on;
            break;
        case K_PUBRING:
            copy_text(s.PUBRING, sizeof s.PUBRING, text);
            break;
        case K_SECRING:
            copy_text(s.SECRING, sizeof s.SECRING, text);
            break;
        case K_RANDSEED:
            copy_text(s.RANDSEED, sizeof s.RANDSEED, text);
            break;
        case K_COMMENT:
            copy_text(s.COMMENT, sizeof s.COMMENT, text);
            break;
        case K_AUTOSIGN:
            s.AUTOSIGN = on;
            break;
        case K_LEGAL_KLUDGE:
            s.LEGAL_KLUDGE = on;
            // Only OFF touches packet_version; ON leaves it as it was.
            if (!on) s.packet_version = 2;
            break;
        case K_MYETSID:
            copy_text(s.MYETSID, sizeof s.MYETSID, text);
            break;
        case K_UNKNOWN_CERTS:
            s.UNKNOWN_CERTS = on;
            break;
        case K_BATCHMODE:
            s.BATCHMODE = on;
            break;
        case K_FORCE:
            s.FORCE = on;
            break;
        case K_MAKERANDOM:
            s.MAKERANDOM = static_cast<int>(n);
            break;
        case K_STATUSFD:
            // Every negative number is stored as -1, so readers have just one such value to test
            // for.
            s.STATUSFD = n < 0 || n > INT32_MAX ? -1 : static_cast<int>(n);
            break;
        default:
            break;
    }
}

// Settings from good lines take effect as they are read and stay in force even when the result is
// CONFIG_FAILED.
int read_config(const char* path) {
    parser.line_number = 1;
    parser.errors = 0;
    parser.name = name_part(path);
    // Only a regular file is read: a directory, a FIFO or a device (a link
    // to /dev/zero, say) would give nothing or never end.
    std::FILE* f = open_regular_for_reading(path);
    // A file that cannot be opened gives a message but counts as success, so the program can run
    // without one.
    if (f == nullptr) {
        if (errno == EINVAL)
            std::fprintf(stderr, "Configuration file %s is not a regular file; it is not read.\n", path);
        else
            std::fprintf(stderr, "Cannot open configuration file %s\n", path);
        parser.name = "vek";
        parser.line_number = 0;
        return 0;
    }
    char line[CONFIG_LINE_MAX + 1];
    bool at_end = false;
    while (!at_end) {
        int c;
        // Leading blanks are dropped here, so line[0] is the first useful character and an
        // indented '#' still marks a comment line.
        do c = std::getc(f);
        while (c == ' ' || c == '\t');
        parser.line_error = false;
        std::size_t length = 0;
        std::size_t bad_position = 0;
        bool bad = false, too_long = false, comment = false;
        // 0x1A is the Ctrl-Z that DOS text files may use as an end mark; nothing after it is read.
        while (c != EOF && c != '\r' && c != '\n' && c != 0x1A) {
            // From here to the line end nothing is stored or checked, so a comment may be of any
            // length and hold any bytes. A '#' in first place is stored instead, and the whole
            // line is ignored further down.
            if (c == '#' && length > 0) comment = true;
            if (!comment) {
                if (length < CONFIG_LINE_MAX) {
                    // Only printable ASCII and tabs are accepted. The first offender's position is
                    // kept for the caret in the message.
                    if (!bad && (c < 0x20 || c > 0x7E) && c != '\t') {
                        bad = true;
                        bad_position = length;
                    }
                    line[length++] = static_cast<char>(c);
                } else {
                    too_long = true;
                }
            }
            c = std::getc(f);
        }
        if (c == '\r') {
            // A CR LF pair is one line end, as the text files of any system write it.
            const int next = std::getc(f);
            // A CR alone also ends a line, so the character after it belongs to the next line and
            // is pushed back.
            if (next != '\n' && next != EOF) std::ungetc(next, f);
            if (next == EOF) at_end = true;
        }
        if (c == EOF || c == 0x1A) at_end = true;
        while (length > 0 && is_blank(line[length - 1])) --length;
        // The buffer has one byte more than CONFIG_LINE_MAX, so a full line still has room for its
        // terminator.
        line[length] = '\0';
        if (length > 0 && line[0] != '#') {
            // Blank and comment lines never get this far, so an overlong or odd comment line is no
            // error.
            if (too_long) {
                std::fprintf(stderr, "%s: line '%.30s...' too long\n", parser.name, line);
                count_error();
            } else if (bad) {
                std::fprintf(stderr, "> %s\n  ", line);
                // The two spaces printed before match the "> " prefix. With bad_position 3, three
                // more follow and the caret stands under the fourth character.
                std::fprintf(stderr, "%*s^\n", static_cast<int>(bad_position), "");
                std::fprintf(stderr, "%s: bad character in command on line %d\n", parser.name, parser.line_number);
                count_error();
            } else {
                process_file_line(line);
            }
        }
        // Gives up only once the count is above the limit, which is also the test for the "Maximum
        // level of" wording below.
        if (parser.errors > CONFIG_MAX_ERRORS) break;
        ++parser.line_number;
    }
    std::fclose(f);
    const int errors = parser.errors;
    // Puts the parser back in its command-line state, so later messages carry neither this file's
    // name nor a line number.
    parser.name = "vek";
    parser.line_number = 0;
    if (errors > 0) {
        std::fprintf(stderr, "%s: %s%d error(s) detected\n\n", path,
                     errors > CONFIG_MAX_ERRORS ? "Maximum level of " : "", errors);
        return CONFIG_FAILED;
    }
    return 0;
}

// Handles one option such as "armor" or "verbose=2". `text` must be writable, because its keyword
// part is turned to upper case in place.
int set_option(char* text) {
    parser.line_number = 0;
    parser.errors = 0;
    // Clears what an earlier bad line or option left behind; otherwise apply_setting would ignore
    // this one.
    parser.line_error = false;
    parser.name = "vek";
    char* end = text;
    while (*end != '\0' && !is_blank(*end) && *end != '=') ++end;
    for (char* p = text; p < end; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    char keyword[CONFIG_LINE_MAX + 1];
    const char* rest = take_word(text, keyword, sizeof keyword, true);
    // Searches the whole table, including the keywords a file may not set.
    const int index = keyword_lookup(keyword, config_keyword_names, CONFIG_KEYWORD_COUNT);
    if (index == KEYWORD_UNKNOWN) {
        std::fprintf(stderr, "%s: unknown keyword: \"%s\"\n", parser.name, keyword);
        return CONFIG_FAILED;
    }
    if (index == KEYWORD_AMBIGUOUS) {
        std::fprintf(stderr, "%s: \"%s\" is ambiguous\n", parser.name, keyword);
        return CONFIG_FAILED;
    }
    // A bare flag means ON, so "armor" equals "armor=on". Number and text keywords still need '='
    // and a value.
    if (config_keyword_types[index] == keyword_type::flag && *skip_blanks(rest) == '\0') {
        parser.number = 1;
    } else {
        parse_value(index, keyword, rest);
    }
    // Also runs after a failed parse, where it changes nothing; the error count then decides the
    // result.
    apply_setting(index);
    return parser.errors > 0 ? CONFIG_FAILED : 0;
}

}  // namespace vek
