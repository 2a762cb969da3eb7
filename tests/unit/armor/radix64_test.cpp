/*
 * Checks both directions of the radix-64 coder. encode and decode wrap its pointer interfaces in
 * strings, so a test can compare the output with OpenSSL's base64 and feed it straight back. A
 * table of single lines then pins which paddings are taken, and the last test watches the byte
 * just past the output room.
 */
#include "armor/radix64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "armor_env.h"

namespace {

std::string encode(const std::string& s) {
    // Four characters for each group of three bytes begun: 4 bytes need 4 * ((4 + 2) / 3) = 8.
    std::string out(4 * ((s.size() + 2) / 3), '\0');
    out.resize(vek::radix64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), out.data()));
    return out;
}

// The decoded bytes, or "<bad>".
std::string decode(const std::string& line) {
    // The longest line decoded here comes from 100 bytes, so 128 leaves room to spare.
    std::uint8_t out[128];
    const int n = vek::decode_radix64_line(line.c_str(), out, sizeof out);
    if (n < 0) return "<bad>";
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

TEST(Radix64, EncodingIsPlainBase64AtEveryLength) {
    for (std::size_t n = 0; n <= 100; ++n) {
        const std::string data = vektest::noise_bytes(n, static_cast<std::uint32_t>(n));
        const std::string text = encode(data);
        EXPECT_EQ(text, vektest::base64(data)) << n;
        EXPECT_EQ(decode(text), data) << n;
    }
}

TEST(Radix64, LinesHoldFortyEightBytesAndOnlyTheLastIsPadded) {
    // 97 is 48 + 48 + 1: two full lines and a single byte, which becomes two letters and "==".
    const std::string data = vektest::noise_bytes(97, 5);
    std::string text(vek::radix64_lines_size(data.size()), '\0');
    text.resize(
        vek::radix64_encode_lines(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), text.data()));
    const std::vector<std::string> lines = vektest::split_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], vektest::base64(data.substr(0, 48)));
    EXPECT_EQ(lines[0].size(), 64u);
    EXPECT_EQ(lines[1].find('='), std::string::npos);
    EXPECT_EQ(lines[2], vektest::base64(data.substr(96)));
    EXPECT_EQ(lines[2].substr(2), "==");
    EXPECT_EQ(text.back(), '\n');
}

TEST(Radix64, DecodingTakesGatewayPaddingAndRefusesEverythingElse) {
    // Unused bits must be zero: in "QR==" the R is 17, binary 010001, and its last four bits
    // belong to no byte, so the line is refused, while "QQ==" (16, 010000) is taken.
    struct {
        const char* line;
        std::string want;
        const char* what;
    } cases[] = {
        {"", "", "empty line"},
        {"QUJD", "ABC", "one group"},
        {"QUI=", "AB", "one pad"},
        {"QUI=3D", "AB", "one pad sent as =3D"},
        {"QQ==", "A", "two pads"},
        {"QQ=3D=3D", "A", "two pads sent as =3D"},
        {"QUJDQQ==", "ABCA", "padding after a full group"},
        {"QUJ", "<bad>", "length not a multiple of 4"},
        {"Q", "<bad>", "one character"},
        {"QUJD!A==", "<bad>", "character outside the alphabet"},
        {"QUJD\xc3\x81Q=", "<bad>", "byte above 127"},
        {"QR==", "<bad>", "one byte with unused bits set"},
        {"QUJ=", "<bad>", "two bytes with unused bits set"},
        {"QQ==QUJD", "<bad>", "data after padding"},
        {"QQ=3D", "<bad>", "one pad where two are due"},
        {"QUI==", "<bad>", "two pads where one is due"},
        {"QQ=3D==", "<bad>", "mixed padding"},
        {"=QUJ", "<bad>", "padding first"},
        {"QU=D", "<bad>", "padding inside a group"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.line), c.want) << c.what;
}

TEST(Radix64, DecodingNeverWritesPastItsRoom) {
    // The fourth byte is a guard. Eight characters would decode to six bytes, so with room for
    // three the call must refuse the line and leave the guard as it was.
    std::uint8_t out[4] = {0, 0, 0, 0x5A};
    EXPECT_EQ(vek::decode_radix64_line("QUJDQUJD", out, 3), vek::RADIX64_BAD);
    EXPECT_EQ(out[3], 0x5A);
    EXPECT_EQ(vek::decode_radix64_line("QUJD", out, 3), 3);
}

}  // namespace
