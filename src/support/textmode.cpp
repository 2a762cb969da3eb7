#include "support/textmode.h"

namespace vek {

text_reader text_reader_on(std::FILE* stream) { return text_reader{stream, false}; }

std::size_t text_read(text_reader& reader, unsigned char* out, std::size_t length) {
    std::size_t n = 0;
    while (n < length) {
        int c = std::getc(reader.stream);
        if (reader.held_cr) {
            reader.held_cr = false;
            if (c != '\n') {  // a lone CR stays
                out[n++] = '\r';
                if (c == EOF) break;
                if (n == length) {
                    std::ungetc(c, reader.stream);
                    break;
                }
            }
        }
        if (c == EOF) break;
        if (c == '\r') {
            reader.held_cr = true;
            continue;
        }
        out[n++] = static_cast<unsigned char>(c);
    }
    return n;
}

}  // namespace vek
