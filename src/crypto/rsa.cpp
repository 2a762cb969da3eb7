#include "crypto/rsa.h"

#include <cstdio>
#include <cstring>

#include "crypto/random.h"
#include "platform/wipe.h"
#include "support/byteorder.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

// Blocks are laid out most significant byte first in a scratch area of
// precision_units * 4 bytes, right-aligned behind zero bytes.
struct block_area {
    secret_bytes<RSA_MAX_BLOCK_BYTES> bytes;
    std::size_t size;    // precision_units * 4
    std::size_t length;  // k - 1, the block proper
    std::uint8_t* block() { return bytes + (size - length); }
};

// Bytes of the modulus, k = ceil(bits / 8).
std::size_t modulus_bytes(const mp_unit* n) { return (static_cast<std::size_t>(mpi_bits(n)) + 7) / 8; }

// Writes the P units of a into `out` (P * 4 bytes), most significant first.
void units_to_bytes(std::uint8_t* out, const mp_unit* a) {
    const std::size_t size = static_cast<std::size_t>(precision_units) * 4;
    for (int i = 0; i < precision_units; ++i) {
        put_be32(out + size - 4 * static_cast<std::size_t>(i + 1), a[i]);
    }
}

// Reads P units of r from P * 4 bytes, most significant first.
void bytes_to_units(mp_unit* r, const std::uint8_t* in) {
    const std::size_t size = static_cast<std::size_t>(precision_units) * 4;
    for (int i = 0; i < precision_units; ++i) {
        r[i] = get_be32(in + size - 4 * static_cast<std::size_t>(i + 1));
    }
}

// Starts an empty area for a block under modulus n. Returns false when the
// modulus is too short to hold any block.
bool start_area(block_area& area, const mp_unit* n) {
    area.size = static_cast<std::size_t>(precision_units) * 4;
    std::memset(area.bytes, 0, area.size);
    const std::size_t k = modulus_bytes(n);
    if (k < 2) {
        area.length = 0;
        return false;
    }
    area.length = k - 1;
    return true;
}

// Fills the area from m and checks that everything in front of the block is
// zero, so that m really is a (k - 1)-byte block.
bool read_area(block_area& area, const mp_unit* m, const mp_unit* n) {
    area.size = static_cast<std::size_t>(precision_units) * 4;
    units_to_bytes(area.bytes, m);
    const std::size_t k = modulus_bytes(n);
    if (k < 2 || k - 1 > area.size) return false;
    area.length = k - 1;
    for (std::size_t i = 0; i < area.size - area.length; ++i)
        if (area.bytes[i] != 0) return false;
    return true;
}

// d mod (prime - 1) into r. Returns 0, or RSA_FAILED for a prime below 2.
int exponent_mod_prime(mp_unit* r, const mp_unit* d, const mp_unit* prime) {
    mpi less;
    std::memcpy(less, prime, sizeof(mp_unit) * static_cast<std::size_t>(precision_units));
    int rc = mpi_decrement(less) != 0 ? RSA_FAILED : 0;
    if (rc == 0 && mpi_remainder(r, d, less) != 0) rc = RSA_FAILED;
    wipe(less, sizeof less);
    return rc;
}

// Copies the data out, refusing more than the caller has room for.
int copy_data(std::uint8_t* out, std::size_t capacity, const std::uint8_t* from, std::size_t length) {
    if (length > capacity) return RSA_BAD_LAYOUT;
    if (length != 0) std::memcpy(out, from, length);
    return static_cast<int>(length);
}

void say(const char* english) {
    std::fputs(translate(english), message_stream);
    std::fflush(message_stream);
}

}  // namespace

int rsa_sign_block(mp_unit* out, const std::uint8_t* data, int length, const mp_unit* e, const mp_unit* d,
                   const mp_unit* p, const mp_unit* q, const mp_unit* u, const mp_unit* n) {
    const int p_bits = mpi_bits(p), q_bits = mpi_bits(q);
    mpi product, dp, dq, block, check;
    // A product wider than the precision would wrap, and could match n by
    // accident; such primes cannot be n's factors anyway.
    bool consistent = p_bits >= 128 && q_bits >= 128 && p_bits + q_bits <= precision_units * 32;
    if (consistent) {
        mpi_multiply(product, p, q);
        consistent = mpi_cmp(product, n) == 0;
        mpi_set_small(product, 0);
    }
    if (!consistent) {
        say("\n\aMathematically inconsistent key. Private key files modified?\n");
        mpi_set_small(out, 0);
        return RSA_FAILED;
    }
    int rc = exponent_mod_prime(dp, d, p);
    if (rc == 0) rc = exponent_mod_prime(dq, d, q);

    block_area area;
    const bool usable = start_area(area, n);
    if (rc == 0 && (!usable || length < 0 || area.length < static_cast<std::size_t>(length) + DIGEST_INFO_MD5_SIZE + 2))
        rc = RSA_DATA_TOO_LONG;
    if (rc == 0) {
        std::uint8_t* b = area.block();
        const std::size_t fill = area.length - static_cast<std::size_t>(length) - DIGEST_INFO_MD5_SIZE - 2;
        b[0] = 0x01;
        std::memset(b + 1, 0xFF, fill);
        b[1 + fill] = 0x00;
        std::memcpy(b + 2 + fill, DIGEST_INFO_MD5, DIGEST_INFO_MD5_SIZE);
        if (length > 0) std::memcpy(b + 2 + fill + DIGEST_INFO_MD5_SIZE, data, static_cast<std::size_t>(length));
        bytes_to_units(block, area.bytes);
        if (mpi_modpow_crt(out, block, p, q, dp, dq, u) != 0) rc = RSA_FAILED;
    }
    if (rc == 0) {
        // Release nothing that does not open to the block again: a damaged
        // secret part would otherwise give out a wrong signature (and, with
        // the prime factors, a way to factor n).
        if (mpi_modpow(check, out, e, n) != 0 || mpi_cmp(check, block) != 0) {
            say("\n\aDecryption check failed. Private key files modified?\n");
            rc = RSA_FAILED;
        }
    }
    if (rc != 0) mpi_set_small(out, 0);
    wipe(dp, sizeof dp);
    wipe(dq, sizeof dq);
    wipe(block, sizeof block);
    wipe(check, sizeof check);
    wipe(product, sizeof product);
    return rc;
}

int rsa_check_block(std::uint8_t* data_out, std::size_t capacity, const mp_unit* signature, const mp_unit* e,
                    const mp_unit* n) {
    mpi m;
    if (mpi_modpow(m, signature, e, n) != 0) {
        wipe(m, sizeof m);
        return RSA_FAILED;
    }
    block_area area;
    const bool fits = read_area(area, m, n);
    wipe(m, sizeof m);
    if (!fits) return RSA_BAD_LAYOUT;
    const std::uint8_t* b = area.block();
    const std::size_t len = area.length;

    if (len >= 18 && b[len - 1] == 0x01 && b[len - 17] == 0xFF && b[len - 18] == 0xFF) {
        // Older layout: 01, data, 00, FF..., 01.
        if (b[0] != 0x01) return RSA_NOT_MD5;
        std::size_t i = len - 2;
        while (i > 0 && b[i] == 0xFF) --i;
        if (b[i] != 0x00 || i == 0) return RSA_BAD_LAYOUT;
        return copy_data(data_out, capacity, b + 1, i - 1);
    }

    if (b[0] != 0x01) return RSA_BAD_LAYOUT;
    std::size_t i = 1;
    while (i < len && b[i] == 0xFF) ++i;
    if (i >= len || b[i] != 0x00) return RSA_BAD_LAYOUT;
    ++i;
    const std::size_t rest = len - i;
    const std::size_t compared = rest < DIGEST_INFO_MD5_SIZE ? rest : DIGEST_INFO_MD5_SIZE;
    if (std::memcmp(b + i, DIGEST_INFO_MD5, compared) != 0) return RSA_NOT_MD5;
    if (rest < DIGEST_INFO_MD5_SIZE) return RSA_BAD_LAYOUT;
    i += DIGEST_INFO_MD5_SIZE;
    return copy_data(data_out, capacity, b + i, len - i);
}

int rsa_encrypt_block(mp_unit* out, const std::uint8_t* data, int length, const mp_unit* e, const mp_unit* n) {
    block_area area;
    if (!start_area(area, n) || length < 0 || area.length < static_cast<std::size_t>(length) + 3)
        return RSA_DATA_TOO_LONG;
    std::uint8_t* b = area.block();
    const std::size_t random = area.length - static_cast<std::size_t>(length) - 2;
    b[0] = 0x02;
    for (std::size_t i = 1; i <= random; ++i) {
        std::uint8_t r;
        do {
            r = static_cast<std::uint8_t>(generator_byte());
        } while (r == 0);
        b[i] = r;
    }
    b[random + 1] = 0x00;
    if (length > 0) std::memcpy(b + random + 2, data, static_cast<std::size_t>(length));
    mpi block;
    bytes_to_units(block, area.bytes);
    const int rc = mpi_modpow(out, block, e, n) != 0 ? RSA_FAILED : 0;
    wipe(block, sizeof block);
    return rc;
}

int rsa_decrypt_block(std::uint8_t* data_out, std::size_t capacity, const mp_unit* ciphertext, const mp_unit* d,
                      const mp_unit* p, const mp_unit* q, const mp_unit* u, const mp_unit* n) {
    // The prime-factor power reduces the input modulo p and q; an input not
    // below n would silently stand for another ciphertext.
    if (mpi_used_units(n) == 0 || mpi_cmp(ciphertext, n) >= 0) return RSA_FAILED;
    secret_mpi dp, dq, m;
    int rc = exponent_mod_prime(dp, d, p);
    if (rc == 0) rc = exponent_mod_prime(dq, d, q);
    if (rc == 0 && mpi_modpow_crt(m, ciphertext, p, q, dp, dq, u) != 0) rc = RSA_FAILED;
    wipe(dp, sizeof dp);
    wipe(dq, sizeof dq);
    if (rc != 0) return rc;
    block_area area;
    const bool fits = read_area(area, m, n);
    wipe(m, sizeof m);
    if (!fits) return RSA_BAD_LAYOUT;
    const std::uint8_t* b = area.block();
    const std::size_t len = area.length;

    if (b[0] != 0x02 && b[len - 1] == 0x02) {
        // Older layout: data, 00, non-zero bytes, 02.
        std::size_t i = len - 1;
        while (i > 0 && b[i - 1] != 0x00) --i;
        if (i <= 1) return RSA_BAD_LAYOUT;  // no separator, or no data before it
        return copy_data(data_out, capacity, b, i - 1);
    }

    if (b[0] != 0x02) return RSA_BAD_LAYOUT;
    std::size_t i = 1;
    while (i < len && b[i] != 0x00) ++i;
    if (i + 1 >= len) return RSA_BAD_LAYOUT;  // no separator, or nothing after it
    return copy_data(data_out, capacity, b + i + 1, len - i - 1);
}

}  // namespace vek
