// Shared by the key packet, keyring and key generation tests: scratch
// directories, captured messages, typed answers, the foreign keys, and
// packets built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "crypto/passphrase.h"
#include "harness/capture.h"
#include "packet/keys.h"
#include "platform/terminal.h"
#include "support/globals.h"
#include "support/passphrases.h"

namespace keytest {

using vektest::message_capture;

using bytes = std::vector<std::uint8_t>;

inline bytes from_hex(const std::string& hex) {
    bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string to_hex(const bytes& v) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

inline bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes read_file(const std::string& path) {
    bytes out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
    }
    return out;
}

inline void write_file(const std::string& path, const bytes& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!content.empty()) {
        EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    }
    std::fclose(f);
}

inline std::string foreign(const std::string& name) { return std::string(VEK_TEST_FIXTURES) + "/foreign/" + name; }

// A throw-away directory, removed with its files.
struct scratch_dir {
    std::string dir;
    scratch_dir() {
        char name[] = "/tmp/vekkeys.XXXXXX";
        const char* made = mkdtemp(name);
        EXPECT_NE(made, nullptr);
        dir = made != nullptr ? made : "/tmp";
    }
    ~scratch_dir() {
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") unlink((dir + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::vector<std::string> list() const {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Answers typed at the keyboard: with no terminal the keyboard is standard
// input, which reads `answers` while this lives. Standard error (echo) is
// sent to /dev/null meanwhile.
struct typed_answers {
    int saved_in = dup(0);
    int saved_err = dup(2);
    explicit typed_answers(const std::string& answers) {
        std::FILE* f = std::tmpfile();
        std::fwrite(answers.data(), 1, answers.size(), f);
        std::fflush(f);
        std::rewind(f);
        dup2(fileno(f), 0);
        std::fclose(f);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
        vek::set_terminal_fd_for_tests(-1);
    }
    // Bytes of the answers not read yet.
    long unread() const {
        const off_t here = lseek(0, 0, SEEK_CUR);
        const off_t end = lseek(0, 0, SEEK_END);
        lseek(0, here, SEEK_SET);
        return static_cast<long>(end - here);
    }
    ~typed_answers() {
        dup2(saved_in, 0);
        dup2(saved_err, 2);
        close(saved_in);
        close(saved_err);
    }
};

inline void passphrase_key(const char* phrase, std::uint8_t key[16]) {
    vek::passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase), std::strlen(phrase), key);
}

// Empties both pass-phrase lists.
inline void clear_passphrase_lists() {
    vek::passphrase_free_all(&vek::env_pass_phrases);
    vek::passphrase_free_all(&vek::given_pass_phrases);
}

// The numbers of one key.
struct key_numbers {
    vek::mpi n, e, d, p, q, u;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
};

// Reads the secret key at the start of `path` under `phrase` (nullptr: no
// cipher context). Returns the reader's result.
inline int read_secret(const std::string& path, const char* phrase, key_numbers& k, std::string* user_id = nullptr) {
    vek::keyring_reader f;
    EXPECT_TRUE(f.open(path.c_str())) << path;
    if (!f.is_open()) return -100;
    vek::cfb_context ctx;
    if (phrase != nullptr) {
        std::uint8_t key[16];
        passphrase_key(phrase, key);
        vek::cfb_start(ctx, key);
    }
    const vek::keyring_fields fields{
        .created = &k.created, .validity = &k.validity, .n = k.n, .e = k.e, .d = k.d, .p = k.p, .q = k.q, .u = k.u};
    int r = vek::parse_keyring_packet(f, phrase != nullptr ? &ctx : nullptr, fields);
    if (r == 0 && user_id != nullptr) {
        char uid[vek::USER_ID_BUFFER] = "";
        int ctb = 0;
        if (vek::parse_keyring_packet(f, nullptr, {.ctb = &ctb, .user_id = uid}) == 0) *user_id = uid;
    }
    return r;
}

// Packets built by hand.
inline bytes user_id_packet(const std::string& text) {
    bytes b{0xB4, static_cast<std::uint8_t>(text.size())};
    for (char c : text) b.push_back(static_cast<std::uint8_t>(c));
    return b;
}
inline bytes trust_packet(std::uint8_t value) { return {0xB0, 0x01, value}; }
inline bytes comment_packet(const std::string& text) {
    bytes b{0xB8, static_cast<std::uint8_t>(text.size())};
    for (char c : text) b.push_back(static_cast<std::uint8_t>(c));
    return b;
}
// A signature packet with header 0x89: version 3, class, time, signer, a
// short signature integer. Its contents are not checked by the readers here.
inline bytes signature_packet(std::uint8_t sig_class, const bytes& signer, std::uint32_t time = 1798000000) {
    bytes body{0x03,
               0x05,
               sig_class,
               static_cast<std::uint8_t>(time >> 24),
               static_cast<std::uint8_t>(time >> 16),
               static_cast<std::uint8_t>(time >> 8),
               static_cast<std::uint8_t>(time)};
    body.insert(body.end(), signer.begin(), signer.end());
    body.insert(body.end(), {0x01, 0x01, 0xAB, 0xCD, 0x00, 0x08, 0x5A});
    bytes b{0x89, static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
    return b + body;
}

// The parts of a keyring file, split at packet boundaries (header checked
// only as far as the lengths go).
inline std::vector<bytes> split_packets(const bytes& ring) {
    std::vector<bytes> out;
    std::size_t i = 0;
    while (i < ring.size()) {
        const int code = ring[i] & 3;
        const std::size_t width = code == 0 ? 1 : code == 1 ? 2 : 4;
        std::size_t length = 0;
        for (std::size_t k = 0; k < width && i + 1 + k < ring.size(); ++k) length = length << 8 | ring[i + 1 + k];
        const std::size_t end = std::min(ring.size(), i + 1 + width + length);
        out.emplace_back(ring.begin() + static_cast<long>(i), ring.begin() + static_cast<long>(end));
        i = end;
    }
    return out;
}

}  // namespace keytest
