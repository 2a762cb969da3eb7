// Builds small keyrings byte by byte for the keyring sorter's tests and
// benchmark: packets with the framing of the keyring format, and whole keys
// (key packet, user ID, signature, trust packets) from a short description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ringbuild {

inline void put_be(std::string& out, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One packet: `tag` as given (its low two bits choose a 1-, 2- or 4-byte
// length field, or none for 3), then the length and the body.
inline std::string packet(unsigned char tag, std::string_view body) {
    static constexpr int length_bytes[] = {1, 2, 4, 0};
    std::string out(1, static_cast<char>(tag));
    put_be(out, static_cast<uint32_t>(body.size()), length_bytes[tag & 3]);
    out.append(body);
    return out;
}

struct ring_key {
    uint32_t id32 = 0;                  // the last four modulus bytes
    uint16_t bits = 1024;               // modulus size
    uint32_t created = 0;               // creation time
    std::vector<std::string> user_ids;  // none: a key without user ID
    bool secret = false;
};

// A key certificate (0x99 public, 0x95 secret) whose modulus has `bits`
// bits and ends in the bytes of id32.
inline std::string key_packet(const ring_key& k) {
    std::string body;
    body.push_back(3);  // version
    put_be(body, k.created, 4);
    put_be(body, 0, 2);  // validity
    body.push_back(1);   // RSA
    put_be(body, k.bits, 2);
    const size_t n = (k.bits + 7u) / 8u;
    std::string modulus(n, '\x5A');
    if (n > 0) modulus[0] = static_cast<char>(0x80 >> ((8 - k.bits % 8) % 8));
    for (size_t i = 0; i < 4 && i < n; ++i) {
        modulus[n - 1 - i] = static_cast<char>((k.id32 >> (8 * i)) & 0xFF);
    }
    body += modulus;
    body += std::string("\x00\x05\x11", 3);  // e = 17
    if (k.secret) {
        body.push_back(0);  // private part in the clear; the sorter never reads it
        body += std::string("\x00\x08\xAB\x00\x08\xCD\x00\x08\xEF\x00\x08\x12\x02\x29", 14);
    }
    return packet(k.secret ? 0x95 : 0x99, body);
}

inline std::string user_id(std::string_view text) { return packet(text.size() < 256 ? 0xB4 : 0xB5, text); }

inline std::string trust(unsigned char value) { return packet(0xB0, std::string(1, static_cast<char>(value))); }

// A certification signature packet (class 0x10) by the key with `id32`.
inline std::string signature(uint32_t id32) {
    std::string body;
    body += std::string("\x03\x05\x10", 3);
    put_be(body, 0x6B2B4D80, 4);
    put_be(body, 0x01020304, 4);
    put_be(body, id32, 4);
    body += std::string("\x01\x01\xBE\xEF\x00\x10\x9A\xBC", 8);
    return packet(0x89, body);
}

inline std::string comment(std::string_view text) { return packet(0xB8, text); }

// A whole key as a public keyring (trust packets behind every packet and a
// self-signature on each user ID) or a secret keyring (no trust packets) has it.
inline std::string key_block(const ring_key& k) {
    std::string out = key_packet(k);
    if (!k.secret) out += trust(0x87);
    for (const std::string& uid : k.user_ids) {
        out += user_id(uid);
        if (!k.secret) {
            out += trust(0x03);
            out += signature(k.id32);
            out += trust(0xC7);
        }
    }
    return out;
}

}  // namespace ringbuild
