// What the armor tests share: the message-room environment, and a reader of
// armor text written here from the format alone (OpenSSL's base64 decoder,
// a bit-at-a-time CRC-24), so that the writer is checked by code that does
// not share its tables.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "unit/message/message_env.h"

namespace vektest {

// CRC-24 one bit at a time: polynomial 0x1864CFB, most significant bit first.
inline std::uint32_t crc24_bitwise(std::uint32_t crc, const std::string& data) {
    for (unsigned char b : data) {
        crc ^= static_cast<std::uint32_t>(b) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if ((crc & 0x1000000u) != 0) crc ^= 0x1864CFBu;
        }
    }
    return crc & 0xFFFFFFu;
}

// Plain base64 of `data`, by OpenSSL.
inline std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Plain base64 decoding by OpenSSL; `ok` false when it refuses the text.
inline std::string unbase64(const std::string& text, bool* ok) {
    *ok = text.size() % 4 == 0;
    if (!*ok) return {};
    std::string out(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    *ok = n >= 0;
    if (n < 0) return {};
    std::size_t len = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    if (text.size() >= 1 && text[text.size() - 1] == '=') --len;
    if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One armored block as this test reads it.
struct parsed_armor {
    bool ok = false;
    std::string begin, end;            // the BEGIN and END lines
    std::vector<std::string> headers;  // lines between BEGIN and the empty line
    std::vector<std::string> data;     // radix-64 lines
    std::string body;                  // the decoded bytes
    std::uint32_t checksum = 0;        // from the "=" line
    std::size_t lines_after_end = 0;   // lines after the END line
};

// Reads the first block of `text` (everything before the BEGIN line is
// skipped) and checks its checksum against the bytes.
inline parsed_armor parse_armor(const std::string& text) {
    parsed_armor a;
    const std::vector<std::string> lines = split_lines(text);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].rfind("-----BEGIN VEK ", 0) != 0) ++i;
    if (i == lines.size()) return a;
    a.begin = lines[i++];
    while (i < lines.size() && !lines[i].empty()) a.headers.push_back(lines[i++]);
    if (i++ == lines.size()) return a;
    std::string joined;
    while (i < lines.size() && lines[i].rfind("=", 0) != 0) {
        a.data.push_back(lines[i]);
        joined += lines[i++];
    }
    if (i == lines.size()) return a;
    bool ok = false;
    const std::string sum = unbase64(lines[i++].substr(1), &ok);
    if (!ok || sum.size() != 3 || i == lines.size()) return a;
    a.checksum = (static_cast<std::uint32_t>(static_cast<unsigned char>(sum[0])) << 16) |
                 (static_cast<std::uint32_t>(static_cast<unsigned char>(sum[1])) << 8) |
                 static_cast<unsigned char>(sum[2]);
    a.end = lines[i++];
    a.lines_after_end = lines.size() - i;
    a.body = unbase64(joined, &ok);
    a.ok = ok && crc24_bitwise(0xB704CE, a.body) == a.checksum;
    return a;
}

}  // namespace vektest
