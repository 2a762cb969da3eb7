#include "support/listline.h"

#include "support/printable.h"

namespace vek {

void line_flush(line_buffer& line) {
    if (line.used != 0) (void)std::fwrite(line.text, 1, line.used, line.out);
    line.used = 0;
}

void line_spaces(line_buffer& line, std::size_t count) {
    static constexpr char blanks[] = "                                                                ";
    while (count > 0) {
        const std::size_t n = count < sizeof blanks - 1 ? count : sizeof blanks - 1;
        line_put(line, blanks, n);
        count -= n;
    }
}

void line_put_printable(line_buffer& line, const char* text, std::size_t limit) {
    if (sizeof line.text - line.used < limit + 1) line_flush(line);
    line.used += printable_copy_length(line.text + line.used, limit + 1, text);
}

void line_put_format(line_buffer& line, const char* format, const char* first, const char* second) {
    // The format is the program's own message, through translate, which
    // keeps only translations with the conversions of the English text.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::size_t room = sizeof line.text - line.used;
        const int n = std::snprintf(line.text + line.used, room, format, first, second);
        if (n < 0) return;
        if (static_cast<std::size_t>(n) < room) {
            line.used += static_cast<std::size_t>(n);
            return;
        }
        line_flush(line);
    }
    // Longer than the whole buffer: straight to the stream.
    (void)std::fprintf(line.out, format, first, second);
#pragma GCC diagnostic pop
}

const kept_translation& kept_text(kept_translation& kept, const char* english) {
    if (kept.text != nullptr) return kept;
    const char* translated = translate(english);
    if (translated == english) {
        kept.text = english;
        kept.length = std::strlen(english);
        return kept;
    }
    // The translation lives in translate's buffer only until its next call.
    kept.length = strnlen(translated, sizeof kept.copy - 1);
    std::memcpy(kept.copy, translated, kept.length);
    kept.copy[kept.length] = '\0';
    kept.text = kept.copy;
    return kept;
}

}  // namespace vek
