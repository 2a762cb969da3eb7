// Keyrings of a web of trust built byte by byte: keys with made-up moduli
// (the maintenance pass reads key IDs and trust bytes, never checks a
// signature), the user's own keys also in a secret keyring, and
// certifications whose trust bytes say whether they were checked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "../packet/key_fixture.h"
#include "harness/capture.h"
#include "support/globals.h"
#include "trust/keymaint.h"

namespace webtest {

using keytest::bytes;
using keytest::operator+;

// The wire form of an integer given by its magnitude (no leading zero).
inline bytes wire(const bytes& magnitude) {
    int bits = static_cast<int>(magnitude.size()) * 8;
    for (std::uint8_t top = magnitude[0]; (top & 0x80) == 0; top = static_cast<std::uint8_t>(top << 1)) --bits;
    return bytes{static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)} + magnitude;
}

// A 128-bit modulus whose key ID (its low 8 bytes) is made from `index`.
inline bytes modulus(int index) {
    bytes n(16, 0x5A);
    n[0] = 0xC3;
    n[8] = static_cast<std::uint8_t>(index * 37 + 1);
    n[9] = static_cast<std::uint8_t>(index);
    n[10] = static_cast<std::uint8_t>(index >> 8);
    n[15] = static_cast<std::uint8_t>(index * 2 + 1);
    return n;
}
inline bytes key_id(int index) {
    const bytes n = modulus(index);
    return bytes(n.begin() + 8, n.end());
}

inline bytes certificate(int index, bool secret) {
    bytes body{0x03, 0x65, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
    body = body + wire(modulus(index)) + wire({0x11});
    if (secret)
        body = body + bytes{0x00} + wire({0x05}) + wire({0x07}) + wire({0x0B}) + wire({0x0D}) + bytes{0x00, 0x20};
    return bytes{static_cast<std::uint8_t>(secret ? 0x95 : 0x99), static_cast<std::uint8_t>(body.size() >> 8),
                 static_cast<std::uint8_t>(body.size())} +
           body;
}

// One certification of a graph: `signer` signs `target`'s user ID; its
// trust byte says checked (0x40) or not.
struct edge {
    int signer;
    int target;
    bool checked = true;
};

struct web_key {
    std::uint8_t trust = 0;  // the key's trust byte as stored
    bool own = false;        // also in the secret keyring
    bool revoked = false;    // carries a compromise certificate
};

// The user ID of key `index`.
inline std::string name_of(int index) {
    return "key" + std::to_string(index) + " <k" + std::to_string(index) + "@example.org>";
}

// Writes the public keyring (keys in index order, each with one user ID and
// the certifications on it) and the secret keyring of the own keys.
inline void write_web(const std::string& pubring, const std::string& secring, const std::vector<web_key>& keys,
                      const std::vector<edge>& edges, std::uint8_t user_id_trust = 0) {
    bytes pub, sec;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int k = static_cast<int>(i);
        pub = pub + certificate(k, false) + keytest::trust_packet(keys[i].trust);
        if (keys[i].revoked) pub = pub + keytest::signature_packet(0x20, key_id(k));
        pub = pub + keytest::user_id_packet(name_of(k)) + keytest::trust_packet(user_id_trust);
        for (const edge& e : edges)
            if (e.target == k)
                pub = pub + keytest::signature_packet(0x10, key_id(e.signer)) +
                      keytest::trust_packet(e.checked ? 0x40 : 0x00);
        if (keys[i].own) sec = sec + certificate(k, true) + keytest::user_id_packet(name_of(k));
    }
    keytest::write_file(pubring, pub);
    keytest::write_file(secring, sec);
}

// What a keyring holds: each key's trust byte, each user ID's and each
// signature's (by signer index) after the user ID of key `target`.
struct web_state {
    std::map<int, std::uint8_t> key_trust;
    std::map<int, std::uint8_t> user_id_trust;
    std::map<std::pair<int, int>, std::uint8_t> sig_trust;  // (signer, target)
};

inline int index_of_id(const bytes& id, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (key_id(static_cast<int>(i)) == id) return static_cast<int>(i);
    return -1;
}

// The trust bytes of `pubring` by key index, `index_of` giving the index
// of a key ID (8 bytes) or -1.
template <typename IndexOf>
web_state read_web_by(const std::string& pubring, IndexOf index_of) {
    web_state s;
    const std::vector<bytes> packets = keytest::split_packets(keytest::read_file(pubring));
    int key = -1;
    int last = 0;  // 1 key, 2 user ID, 3 signature
    int signer = -1;
    for (const bytes& p : packets) {
        if (p[0] == 0x99) {
            key = index_of(p.data() + p.size() - 3 - 8);  // the low bytes of n, before e's wire form
            last = 1;
        } else if (p[0] == 0xB4) {
            last = 2;
        } else if (p[0] == 0x89) {
            signer = index_of(p.data() + 10);
            last = 3;
        } else if (p[0] == 0xB0) {
            if (last == 1) s.key_trust[key] = p[2];
            if (last == 2) s.user_id_trust[key] = p[2];
            if (last == 3) s.sig_trust[{signer, key}] = p[2];
            last = 0;
        }
    }
    return s;
}

// The same for the keys 0 .. count - 1.
inline web_state read_web(const std::string& pubring, std::size_t count) {
    return read_web_by(pubring, [count](const std::uint8_t* id) { return index_of_id(bytes(id, id + 8), count); });
}

// A fixture for passes over DIR/pubring.vek with DIR/secring.vek as the
// user's secret keyring, in BATCHMODE.
class pass_fixture : public ::testing::Test {
  protected:
    keytest::scratch_dir dir;
    std::string pub, sec;
    void SetUp() override {
        vek::reset_settings();
        vek::settings.BATCHMODE = true;
        pub = dir.path("pubring.vek");
        sec = dir.path("secring.vek");
        std::snprintf(vek::settings.PUBRING, sizeof vek::settings.PUBRING, "%s", pub.c_str());
        std::snprintf(vek::settings.SECRING, sizeof vek::settings.SECRING, "%s", sec.c_str());
    }
    void TearDown() override { vek::reset_settings(); }
    // The maintenance pass, with what it printed in *out when asked.
    int pass(bool update, bool show = false, std::string* out = nullptr) {
        vektest::message_capture capture;
        const int r = vek::maintenance_pass(pub.c_str(), nullptr, update, show);
        if (out != nullptr) *out = capture.take();
        return r;
    }
};

}  // namespace webtest
