// RSA on short byte strings, wrapped in padded blocks one byte shorter than
// the modulus.
//
// Blocks. For a modulus n of k = ceil(bits(n) / 8) bytes every block has
// k - 1 bytes, most significant first, so its value is below n (as a k-byte
// string it is the usual 00-led PKCS #1 v1.5 encoding):
//   signature (type 1):  01, FF x f, 00, DIGEST_INFO_MD5, data
//   encryption (type 2): 02, r non-zero random bytes, 00, data
// The readers also accept the older layouts that stored the block with its
// bytes reversed (see rsa_check_block and rsa_decrypt_block).
//
// Integers are used at the precision the caller has set (the modulus's own
// width or wider). Key parts: modulus n, public exponent e, secret exponent
// d, primes p < q and u = p^-1 mod q. Every buffer that held a block or a
// secret value is wiped before return.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/mpi.h"

namespace vek {

// Result codes of the four block operations.
inline constexpr int RSA_FAILED = -1;         // exponentiation failed, inconsistent key, self-check failed
inline constexpr int RSA_DATA_TOO_LONG = -4;  // data does not fit the block
inline constexpr int RSA_NOT_MD5 = -7;        // well-formed signature block, but not for MD5
inline constexpr int RSA_BAD_LAYOUT = -9;     // leading zeros, type byte or separator wrong

// The DER DigestInfo header that precedes an MD5 digest in a signature block.
inline constexpr std::size_t DIGEST_INFO_MD5_SIZE = 18;
inline constexpr std::uint8_t DIGEST_INFO_MD5[DIGEST_INFO_MD5_SIZE] = {
    0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

// Largest amount of data any block can carry (a buffer of this size always
// suffices for rsa_check_block and rsa_decrypt_block).
inline constexpr std::size_t RSA_MAX_BLOCK_BYTES = MPI_MAX_UNITS * 4;

// Signs `length` bytes of `data` (normally a 16-byte MD5 digest): builds the
// type-1 block and sets out = block^d mod n through the prime factors. The
// key is checked first (p * q == n, both primes of at least 128 bits) and
// the signature is checked with e before it is released. Returns 0;
// RSA_DATA_TOO_LONG; or RSA_FAILED after printing "Mathematically
// inconsistent key" or "Decryption check failed" (translated, to
// message_stream), out then holding no signature.
[[nodiscard]] int rsa_sign_block(mp_unit* out, const std::uint8_t* data, int length, const mp_unit* e, const mp_unit* d,
                                 const mp_unit* p, const mp_unit* q, const mp_unit* u, const mp_unit* n);

// Opens a signature: m = signature^e mod n, then reads the type-1 block and
// copies the data after the MD5 header to `data_out` (room for `capacity`
// bytes). The older layout (01, data, 00, FF..., 01: last byte 01 and FF as
// the 17th and 18th bytes from the end) is accepted too. Returns the data
// length; RSA_FAILED when the exponentiation fails (signature not below n);
// RSA_NOT_MD5; or RSA_BAD_LAYOUT (also for data longer than `capacity`).
[[nodiscard]] int rsa_check_block(std::uint8_t* data_out, std::size_t capacity, const mp_unit* signature,
                                  const mp_unit* e, const mp_unit* n);

// Encrypts `length` bytes of `data` (a session key record) to out =
// block^e mod n, the type-2 padding drawn from generator_byte (zero bytes
// drawn again). Returns 0; RSA_DATA_TOO_LONG when fewer than one padding
// byte would remain; RSA_FAILED when the exponentiation fails.
[[nodiscard]] int rsa_encrypt_block(mp_unit* out, const std::uint8_t* data, int length, const mp_unit* e,
                                    const mp_unit* n);

// Decrypts `ciphertext` through the prime factors and copies the data of the
// type-2 block to `data_out` (room for `capacity` bytes). The older layout
// (data, 00, non-zero bytes, 02: first byte not 02, last byte 02) is
// accepted too. Returns the data length (at least 1); RSA_FAILED when the
// ciphertext is not below n or the exponentiation fails; RSA_BAD_LAYOUT
// (also for empty data or data longer than `capacity`).
[[nodiscard]] int rsa_decrypt_block(std::uint8_t* data_out, std::size_t capacity, const mp_unit* ciphertext,
                                    const mp_unit* d, const mp_unit* p, const mp_unit* q, const mp_unit* u,
                                    const mp_unit* n);

}  // namespace vek
