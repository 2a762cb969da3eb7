// Recognising already compressed files and plain text files.
#pragma once

#include <cstddef>

namespace vek {

struct compressed_format {
    const char* name;       // "PKZIP", "gzip", ...
    const char* extension;  // ".zip", ".gz", ...
};

inline constexpr int COMPRESSED_FORMAT_COUNT = 12;

// The known compressed and archive formats, in the order they are tested:
// ten leading-byte signatures, then two archive forms at offset 2.
extern const compressed_format compressed_formats[COMPRESSED_FORMAT_COUNT];

// Index into compressed_formats of the format whose signature begins
// `first_bytes` (`length` bytes available; 8 are enough), or -1. The first
// match in table order wins; the offset-2 forms are tried last.
[[nodiscard]] int compressed_format_of(const unsigned char* first_bytes, std::size_t length);

// True when the first 512 bytes of the file `name` (read in text mode) are
// not empty, do not begin with a compressed format, and hold no control byte
// other than 7..13, 26 and 27. False when the file cannot be opened.
[[nodiscard]] bool looks_like_text(const char* name);

}  // namespace vek
