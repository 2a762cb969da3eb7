// What every message test needs: a scratch directory that also serves as
// the TMP directory, fresh settings, the message stream captured, empty
// pass-phrase lists and a random module that repeats itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/passphrase.h"
#include "crypto/random.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/passphrases.h"
#include "support/tempfiles.h"
#include "unit/support/scratch.h"

namespace vektest {

struct message_env : ::testing::Test {
    scratch_dir dir;
    char* log_text = nullptr;
    std::size_t log_size = 0;
    std::FILE* log = nullptr;

    void SetUp() override {
        vek::reset_settings();
        log = open_memstream(&log_text, &log_size);
        ASSERT_NE(log, nullptr);
        vek::message_stream = log;
        ASSERT_EQ(vek::set_tmp_directory(dir.path.c_str()), 0);
        vek::set_temp_home(nullptr);
        const std::uint8_t seed[] = "message room tests";
        vek::random_set_deterministic_for_tests(seed, sizeof seed);
        vek::passphrase_free_all(&vek::given_pass_phrases);
        vek::passphrase_free_all(&vek::env_pass_phrases);
        vek::to_local_table = nullptr;
        vek::to_external_table = nullptr;
    }

    void TearDown() override {
        vek::remove_all_temps();
        vek::passphrase_free_all(&vek::given_pass_phrases);
        vek::random_reset_for_tests();
        vek::to_local_table = nullptr;
        vek::to_external_table = nullptr;
        vek::message_stream = stderr;
        std::fclose(log);
        std::free(log_text);
        vek::reset_settings();
    }

    // Everything printed to the message stream so far.
    std::string messages() {
        std::fflush(log);
        return std::string(log_text, log_size);
    }

    std::string path(const std::string& name) const { return dir / name; }
};

// The key a pass phrase gives.
struct phrase_key {
    unsigned char key[vek::PASSPHRASE_KEY_SIZE];
    explicit phrase_key(const std::string& phrase) {
        vek::passphrase_to_key(reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size(), key);
    }
};

inline void give_phrase(const std::string& phrase) {
    phrase_key k(phrase);
    ASSERT_EQ(vek::passphrase_append(&vek::given_pass_phrases, k.key), 0);
}

inline int listed_keys() {
    int n = 0;
    for (auto* p = vek::given_pass_phrases; p != nullptr; p = p->next) ++n;
    return n;
}

// Bytes from a string of hexadecimal digit pairs (spaces ignored).
inline std::string hex(const std::string& digits) {
    std::string out;
    int high = -1;
    for (char c : digits) {
        if (c == ' ') continue;
        int v = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// Deterministic pseudo-random bytes.
inline std::string noise_bytes(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 24);
    }
    return s;
}

}  // namespace vektest
