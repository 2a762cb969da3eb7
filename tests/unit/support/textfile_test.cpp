/*
 * Checks how compressed files are recognised from their first bytes and how text is told from
 * binary. The signature tests go through format_of, which hands a sample to the lookup as pointer
 * and length and returns an index into vek::compressed_formats, or -1. The text test writes each
 * sample to a scratch file instead, because looks_like_text takes a path.
 */
#include "support/textfile.h"

#include <gtest/gtest.h>

#include <string>

#include "scratch.h"

using vektest::scratch_dir;
using vektest::write_file;

namespace {

int format_of(const std::string& bytes) {
    // The length comes from the string and not from a terminator, so a sample may hold NUL bytes.
    return vek::compressed_format_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(CompressedFormats, EachSignatureIsRecognisedInTableOrder) {
    struct {
        std::string first_bytes;
        const char* name;
        const char* extension;
    } cases[] = {
        {std::string("PK\x03\x04rest", 8), "PKZIP", ".zip"},
        {"ZOO 2.10", "Zoo", ".zoo"},
        {"GIF89a..", "GIF", ".gif"},
        {"\x60\xEA......", "Arj", ".arj"},
        {"Rar!\x1A\x07..", "RAR", ".rar"},
        {"HPAK....", "Hpack", ".hpk"},
        {"\x1F\x8B\x08.....", "gzip", ".gz"},
        {"\x1F\x9D\x90.....", "compressed", ".Z"},
        {"\x1A\x0B......", "PAK", ".pak"},
        {"\x1AHP%....", "Hyper", ".hyp"},
        {"..-lh5-.", "Lha", ".lha"},
        {"..-lh1-.", "Lharc", ".lzh"},
        {"..-lzs-.", "Lharc", ".lzh"},
    };
    for (const auto& c : cases) {
        int i = format_of(c.first_bytes);
        // An unrecognised sample gives -1, so the test has to stop here before i is used as an
        // index.
        ASSERT_GE(i, 0) << c.name;
        EXPECT_STREQ(vek::compressed_formats[i].name, c.name);
        EXPECT_STREQ(vek::compressed_formats[i].extension, c.extension);
    }
}

TEST(CompressedFormats, NearMissesAndShortInputAreNotFormats) {
    const char* cases[] = {
        "PK\x03\x05....",  // wrong third signature byte
        "Rar?....",       "\x1F\x8C......",
        "..-lx5-.",  // neither 'z' nor 'h'
        "..-lh5+.",  // '-' missing at offset 6
        "Hello, world",   "",
    };
    for (const char* c : cases) EXPECT_EQ(format_of(c), -1) << c;
    EXPECT_EQ(format_of(std::string("PK\x03", 3)), -1);  // signature longer than the input
    EXPECT_EQ(format_of("..-lh5"), -1);                  // offset-2 forms need seven bytes
    // Two bytes are enough for gzip, and index 6 also fixes its place as the seventh entry of the
    // table.
    EXPECT_EQ(format_of("\x1F\x8B"), 6);
}

// Tab, bell, 0x1A and 0x1B pass, as do high bytes such as 0xE9, while a single NUL, 0x06 or 0x0E
// makes the file binary. An empty file and an absent one are not text either.
TEST(LooksLikeText, ControlBytesDecide) {
    scratch_dir dir;
    struct {
        std::string bytes;
        bool text;
    } cases[] = {
        {"plain line\n", true},
        {"dos lines\r\n\r\n", true},
        {"bell\a tab\t ff\f vt\v bs\b", true},
        {"eof mark \x1A and escape \x1B[0m", true},
        {"latin \xE9\xFC\xFF", true},
        {std::string("nul \0 byte", 10), false},
        {"so \x0E", false},
        {"fs \x1C", false},
        {"us \x1F", false},
        {"ack \x06", false},
        {"\x1F\x8B\x08 gzip", false},
        {"", false},
        {std::string(512, 'a') + '\x01', true},  // beyond the first 512 bytes nothing counts
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.bytes);
        EXPECT_EQ(vek::looks_like_text((dir / "f").c_str()), c.text) << c.bytes.substr(0, 16);
    }
    EXPECT_FALSE(vek::looks_like_text((dir / "absent").c_str()));
}

}  // namespace
