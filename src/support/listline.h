// What the long listings (keys, certifications, trust) share: each line
// built in memory and written with one call, and the fixed texts of the
// lines translated once per listing instead of once per line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "support/translate.h"

namespace vek {

// Bytes a line_buffer holds before it writes: a user ID of 255 bytes and
// the columns before it fit with room to spare.
inline constexpr std::size_t LINE_BUFFER_SIZE = 1024;

// Text on its way to `out`. Nothing is written before line_flush unless the
// text outgrows the buffer, in which case what it holds is written first, so
// that nothing is cut and the bytes keep their order. Whoever else writes to
// `out` while a line is held must flush it first.
// Set `out` after a default initialisation (`line_buffer line;`), which
// leaves the text uninitialised: a listing makes one per line it prints.
struct line_buffer {
    std::FILE* out = nullptr;
    std::size_t used = 0;
    char text[LINE_BUFFER_SIZE];
};

// Writes what `line` holds to its stream (one fwrite) and empties it.
void line_flush(line_buffer& line);

// Appends the `length` bytes of `text`.
inline void line_put(line_buffer& line, const char* text, std::size_t length) {
    if (length > sizeof line.text - line.used) {
        line_flush(line);
        if (length > sizeof line.text) {
            (void)std::fwrite(text, 1, length, line.out);
            return;
        }
    }
    std::memcpy(line.text + line.used, text, length);
    line.used += length;
}

// Appends `length` bytes (at most LINE_BUFFER_SIZE) that the caller writes
// at the place returned, every one of them, before anything else is added.
inline char* line_extend(line_buffer& line, std::size_t length) {
    if (length > sizeof line.text - line.used) line_flush(line);
    char* at = line.text + line.used;
    line.used += length;
    return at;
}

// Appends the terminated `text`.
inline void line_put(line_buffer& line, const char* text) { line_put(line, text, std::strlen(text)); }

// Appends the byte `c`.
inline void line_char(line_buffer& line, char c) {
    if (line.used == sizeof line.text) line_flush(line);
    line.text[line.used++] = c;
}

// Appends `count` blanks.
void line_spaces(line_buffer& line, std::size_t count);

// Appends `text` as printable_copy shows it: cut to `limit` bytes (less
// than LINE_BUFFER_SIZE), control characters as '?'.
void line_put_printable(line_buffer& line, const char* text, std::size_t limit);

// Appends `format` printed with the arguments `first` and `second`. The
// format is a translated message whose conversions are those of its English
// text (translate sees to that), at most two, each a %s.
void line_put_format(line_buffer& line, const char* format, const char* first, const char* second = "");

// The translation of a fixed text of a listing. translate is asked on the
// first use only (so a rejected translation is still reported when the text
// is first shown), and the answer is kept: the catalogue does not change
// during a listing.
struct kept_translation {
    const char* text = nullptr;  // once looked up: the English text itself, or `copy`
    std::size_t length = 0;
    char copy[TRANSLATION_CAPACITY] = {};
};

// The translation of `english`, looked up on the first call for `kept` and
// kept there; every call for one record passes the same English text.
// Returns `kept`, whose `text` and `length` are then set.
const kept_translation& kept_text(kept_translation& kept, const char* english);

}  // namespace vek
