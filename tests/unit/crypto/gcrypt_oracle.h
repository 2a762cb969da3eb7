// libgcrypt's IDEA as an oracle: single blocks (ECB) and 64-bit cipher
// feedback with a chosen initial vector.
#pragma once

#include <gcrypt.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vektest {

inline void gcrypt_ready() {
    static const bool ready = [] {
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    ASSERT_TRUE(ready) << "libgcrypt version check failed";
}

// Runs `data` through gcrypt IDEA in `mode` (ECB or CFB) under `key` and `iv`.
inline std::vector<std::uint8_t> gcrypt_idea(int mode, bool decrypt, const std::uint8_t* key, const std::uint8_t* iv,
                                             std::vector<std::uint8_t> data) {
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_IDEA, mode, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key, 16), 0u);
    if (iv != nullptr) {
        EXPECT_EQ(gcry_cipher_setiv(h, iv, 8), 0u);
    }
    if (!data.empty()) {
        gcry_error_t e = decrypt ? gcry_cipher_decrypt(h, data.data(), data.size(), nullptr, 0)
                                 : gcry_cipher_encrypt(h, data.data(), data.size(), nullptr, 0);
        EXPECT_EQ(e, 0u);
    }
    gcry_cipher_close(h);
    return data;
}

inline std::vector<std::uint8_t> gcrypt_cfb(bool decrypt, const std::uint8_t* key, const std::uint8_t* iv,
                                            std::vector<std::uint8_t> data) {
    static const std::uint8_t zero_iv[8] = {};
    return gcrypt_idea(GCRY_CIPHER_MODE_CFB, decrypt, key, iv ? iv : zero_iv, std::move(data));
}

}  // namespace vektest
