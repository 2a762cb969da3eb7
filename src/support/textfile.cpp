#include "support/textfile.h"

#include <cstdio>
#include <cstring>

#include "platform/wipe.h"
#include "support/textmode.h"

namespace vek {

const compressed_format compressed_formats[COMPRESSED_FORMAT_COUNT] = {
    {"PKZIP", ".zip"}, {"Zoo", ".zoo"},      {"GIF", ".gif"}, {"Arj", ".arj"},   {"RAR", ".rar"}, {"Hpack", ".hpk"},
    {"gzip", ".gz"},   {"compressed", ".Z"}, {"PAK", ".pak"}, {"Hyper", ".hyp"}, {"Lha", ".lha"}, {"Lharc", ".lzh"},
};

namespace {

struct leading_signature {
    const char* bytes;
    std::size_t length;
};

// Signatures of the first ten formats, compared at offset 0.
constexpr leading_signature signatures[10] = {
    {"PK\x03\x04", 4},
    {"ZOO ", 4},
    {"GIF8", 4},
    {"\x60\xEA", 2},
    {"Rar!", 4},
    {"HPAK", 4},
    {"\x1F\x8B", 2},
    {"\x1F\x9D", 2},
    {"\x1A\x0B", 2},
    {"\x1A"
     "HP%",
     4},
};

constexpr int LHA = 10;
constexpr int LHARC = 11;
constexpr std::size_t TEXT_SAMPLE = 512;

bool is_binary_control(unsigned char c) { return c <= 6 || (c >= 14 && c <= 25) || (c >= 28 && c <= 31); }

}  // namespace

int compressed_format_of(const unsigned char* first_bytes, std::size_t length) {
    for (int i = 0; i < 10; ++i) {
        const leading_signature& s = signatures[i];
        if (length >= s.length && std::memcmp(first_bytes, s.bytes, s.length) == 0) return i;
    }
    if (length >= 7) {
        const unsigned char* p = first_bytes + 2;
        if (std::memcmp(p, "-lh5-", 5) == 0) return LHA;
        if (p[0] == '-' && p[1] == 'l' && (p[2] == 'z' || p[2] == 'h') && p[4] == '-') return LHARC;
    }
    return -1;
}

bool looks_like_text(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    unsigned char sample[TEXT_SAMPLE];
    text_reader reader = text_reader_on(f);
    std::size_t n = text_read(reader, sample, sizeof sample);
    std::fclose(f);
    bool text = n > 0 && compressed_format_of(sample, n) < 0;
    for (std::size_t i = 0; text && i < n; ++i)
        if (is_binary_control(sample[i])) text = false;
    wipe(sample, sizeof sample);
    return text;
}

}  // namespace vek
