// The configuration keywords, the configuration file reader and the
// "+KEYWORD=VALUE" settings of the command line.
//
// Every diagnostic of this module goes to standard error untranslated, since
// it may run before the translation file is known.
#pragma once

#include <cstddef>

namespace vek {

// Longest line of the configuration file, in characters.
inline constexpr std::size_t CONFIG_LINE_MAX = 1023;
// Most errors counted in one configuration file before reading stops.
inline constexpr int CONFIG_MAX_ERRORS = 2;

enum class keyword_type { flag, number, text };

// The keyword table in its fixed order: names and value types side by side.
// The file reader searches only the first CONFIG_FILE_KEYWORDS entries:
// BATCHMODE, FORCE and MAKERANDOM can be given on the command line alone.
extern const char* const config_keyword_names[];
extern const keyword_type config_keyword_types[];
extern const int CONFIG_KEYWORD_COUNT;
extern const int CONFIG_FILE_KEYWORDS;

// Result of keyword_lookup besides an index.
inline constexpr int KEYWORD_UNKNOWN = -1;
inline constexpr int KEYWORD_AMBIGUOUS = -2;

// Failure code of read_config and set_option.
inline constexpr int CONFIG_FAILED = -1;

// Matches `word` (case-insensitively) against the first `count` entries of
// `names`: an entry of exactly that text wins at once; otherwise the one
// entry it abbreviates. Returns the index, KEYWORD_UNKNOWN when it
// abbreviates none, KEYWORD_AMBIGUOUS when several (an empty word abbreviates
// every entry).
[[nodiscard]] int keyword_lookup(const char* word, const char* const* names, int count);

// Reads the configuration file `path` and applies each valid line. Reports
// every bad line to standard error; unknown and ambiguous keywords are
// reported and skipped without counting. Returns 0, or CONFIG_FAILED after the
// summary "<path>: [Maximum level of ]<n> error(s) detected" when errors were
// counted (reading stops at the third). A file that cannot be opened, or is
// not a regular file (a directory, a FIFO, a device), is reported and gives 0.
[[nodiscard]] int read_config(const char* path);

// Parses one command-line setting (the text after "+"), e.g. "armor",
// "verbose=2", "comment=\"a b\"". The keyword part is upper-cased in place. A
// flag keyword alone means ON. Returns 0 when applied, CONFIG_FAILED after a
// message.
[[nodiscard]] int set_option(char* text);

// Applies the last parsed value to the setting of keyword `index`, with the
// table's clamping, unless the current line has had an error.
void apply_setting(int index);

}  // namespace vek
