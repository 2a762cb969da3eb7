// Signature packets: signatures on messages and files, and certifications
// of keys by other keys.
//
// Packet (type byte 0x89, then a 2-byte length counting the body):
//   version 1 (2 or 3) | hashed length 1 (5; 7 in some message signatures)
//   class 1 | timestamp 4 [| validity 2, with hashed length 7]
//   signer key ID 8 | public-key algorithm 1 (1 = RSA)
//   digest algorithm 1 (1 = MD5) | digest check 2 (digest bytes 0 and 1)
//   signature integer (wire form): the MD5 digest in a type-1 RSA block
// The body is 21 bytes plus the magnitude of the integer.
//
// What the digest covers, in this order:
//   message (classes 0x00, 0x01): the signed data, then class and timestamp
//     (all the hashed bytes);
//   certification (0x10-0x13) and its revocation (0x30): the signed key's
//     public certificate as stored (type byte, length field, body), the
//     user ID text without its packet header, then class and timestamp;
//   key compromise (0x20): the certificate, then class and timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "packet/keys.h"
#include "packet/ringreader.h"

namespace vek {

inline constexpr std::size_t SIGNATURE_BODY_MAX = 1055;  // longest body a reader accepts
// Room for a whole packet as read: type byte, up to 4 length bytes, body.
inline constexpr std::size_t SIGNATURE_PACKET_MAX = 5 + SIGNATURE_BODY_MAX;
inline constexpr std::size_t SIGNATURE_HASHED_MAX = 7;

// Length of a packet that build_signature_packet writes with an integer of
// `magnitude` bytes: type byte, 2-byte length, 21 bytes of fields and count.
constexpr std::size_t built_signature_length(std::size_t magnitude) { return 3 + 21 + magnitude; }

// Signature classes.
inline constexpr std::uint8_t SIG_BINARY = 0x00;
inline constexpr std::uint8_t SIG_TEXT = 0x01;
inline constexpr std::uint8_t SIG_KEY_CERT = 0x10;           // identification not stated
inline constexpr std::uint8_t SIG_KEY_CERT_PERSONA = 0x11;   // no identification attempt
inline constexpr std::uint8_t SIG_KEY_CERT_CASUAL = 0x12;    // casual identification
inline constexpr std::uint8_t SIG_KEY_CERT_POSITIVE = 0x13;  // heavy-duty identification
inline constexpr std::uint8_t SIG_KEY_COMPROMISE = 0x20;     // revocation of the key by its owner
inline constexpr std::uint8_t SIG_CERT_REVOKE = 0x30;        // revocation of a certification

// Result codes of the readers and of verify_certification (besides 0).
inline constexpr int SIG_SIGNER_UNKNOWN = -2;        // signing key not in the keyring
inline constexpr int SIG_BAD_PK_ALGORITHM = -6;      // public-key algorithm byte not 1
inline constexpr int SIG_BAD_DIGEST_ALGORITHM = -7;  // digest algorithm byte not 1
inline constexpr int SIG_UNSUPPORTED = -8;           // version, hashed length or class
inline constexpr int SIG_BAD_BLOCK = -9;             // recovered block not the digest, or check bytes differ
inline constexpr int SIG_MALFORMED = -10;            // type byte, length, integer, fields do not fill the body
inline constexpr int SIG_BAD = -20;                  // digest mismatch
inline constexpr int SIG_OUTSIDE_VALIDITY = -21;     // made before the signing key's creation or after its expiry
inline constexpr int SIG_ENCRYPT_ONLY_KEY = -22;     // the signing key is for encryption only

// True for the classes of message signatures and of key signatures.
constexpr bool is_message_class(int c) { return c == SIG_BINARY || c == SIG_TEXT; }
constexpr bool is_key_class(int c) {
    return (c >= SIG_KEY_CERT && c <= SIG_KEY_CERT_POSITIVE) || c == SIG_KEY_COMPROMISE || c == SIG_CERT_REVOKE;
}

// One signature packet as read, with its fields taken apart.
struct signature_fields {
    std::uint8_t packet[SIGNATURE_PACKET_MAX];  // type byte, length field and body exactly as read
    std::size_t packet_length = 0;              // bytes of `packet` in use
    int version = 0;
    int hashed_length = 0;                      // 5 or 7
    std::uint8_t hashed[SIGNATURE_HASHED_MAX];  // the digested fields: class, timestamp [, validity]
    std::uint8_t sig_class = 0;
    std::uint32_t timestamp = 0;
    std::uint8_t signer[KEYFRAGSIZE];
    std::uint8_t digest_check[2];
    std::size_t integer_offset = 0;  // where the signature integer begins in `packet`
};

// The parts of the key that signs. All point to full mpi arrays at the
// modulus's precision.
struct signing_key {
    const mp_unit* n;
    const mp_unit* e;
    const mp_unit* d;
    const mp_unit* p;
    const mp_unit* q;
    const mp_unit* u;
};

// Reads the signature packet at the current offset of `file` into `out`:
// the type byte (masked with 0xFC it must be 0x88), a length (no length
// code 3) of at most SIGNATURE_BODY_MAX, the whole body, then the version
// (2 or 3), the hashed length (5; 7 too for a message signature), the class
// (a message class with `message_signature`, else a key class), the
// timestamp, the signer, both algorithm bytes and the digest check. Returns
// 0; SIG_MALFORMED (nothing printed); SIG_UNSUPPORTED, SIG_BAD_PK_ALGORITHM
// or SIG_BAD_DIGEST_ALGORITHM after "Unsupported packet format". On success
// the file stands after the packet.
[[nodiscard]] int read_signature_packet(std::FILE* file, signature_fields& out, bool message_signature);
// The same, from a keyring or key file.
[[nodiscard]] int read_signature_packet(keyring_reader& file, signature_fields& out, bool message_signature);
// The same for a key signature, printing nothing (for a walk that looks
// ahead of the one that reports).
[[nodiscard]] int read_signature_packet_quietly(keyring_reader& file, signature_fields& out);

// Reads the signature integer of `sig` into `value` at the working precision
// (set it from the signer's key first). The body must end exactly where the
// integer ends and the packet must have a 2-byte length field. Returns 0 or
// SIG_MALFORMED (nothing printed).
[[nodiscard]] int read_signature_integer(const signature_fields& sig, mp_unit* value);

// Opens `value` with the public key (e, n) into `block` (RSA_MAX_BLOCK_BYTES
// bytes). Returns the rsa_check_block result: the recovered data length, or
// -1, -7, -9. A caller wants 16 bytes whose first two equal the digest check.
[[nodiscard]] int recover_signed_block(const mp_unit* value, const mp_unit* e, const mp_unit* n, std::uint8_t* block);

// Builds a whole signature packet (0x89, 2-byte length, hashed length 5) in
// `buffer` (`capacity` bytes; SIGNATURE_PACKET_MAX is always enough) from
// `digest_so_far`, which already holds the signed data: adds the class and
// the timestamp (now, TZFIX applied), finishes the digest (the context is
// wiped), signs it and lays out the fields. With `digest_out` the 16-byte
// digest is handed back. The version is settings.packet_version. Unless
// quiet, "Just a moment..." comes before the RSA operation and "." after
// it. Returns the packet length, or: -1 with "RSA key length must be at
// least 256 bits" for a modulus under 32 bytes, -1 with "System
// clock/calendar is set wrong" before 1991-01-01 07:59:59, -4 (with the
// key-length message) or another negative code of rsa_sign_block (with
// "Unexpected error %d signing"). Every buffer that held the digest is
// wiped; on failure so is `buffer`.
[[nodiscard]] int build_signature_packet(std::uint8_t* buffer, std::size_t capacity, md5_context& digest_so_far,
                                         std::uint8_t sig_class, const signing_key& key, std::uint8_t* digest_out);

// The signer of a certification as its keyring gives it: n and e (full
// mpi arrays, the precision at n's size), the creation time and validity
// days of its certificate, and its first user ID.
struct certification_signer {
    const mp_unit* n;
    const mp_unit* e;
    std::uint32_t created;
    std::uint16_t validity;
    const char* user_id;
};

// The checks of verify_certification on a signature `sig` already read,
// with the signer already found: the recovered block, the digest over the
// key certificate at `key_position` (`key_length` bytes) of the open
// `key_file` and, unless it is a key compromise, the user ID text, and the
// signer's validity at the signature time. Returns 0 or the codes of
// verify_certification from SIG_BAD_DIGEST_ALGORITHM on. `key_file` is left
// at an arbitrary offset.
[[nodiscard]] int check_certification(keyring_reader* key_file, long key_position, long key_length, const char* user_id,
                                      const signature_fields& sig, const certification_signer& signer);

// check_certification with the signed block already recovered from the
// signature integer: `length` and `block` as recover_signed_block gave them
// (with the integer read as read_signature_integer reads it, and the
// signer's n and e).
[[nodiscard]] int judge_certification(keyring_reader* key_file, long key_position, long key_length, const char* user_id,
                                      const signature_fields& sig, const certification_signer& signer, int length,
                                      const std::uint8_t* block);

// Checks the key signature at `sig_position` of the file `sig_file` over the
// key certificate at `key_position` (`key_length` bytes) of `key_file` and,
// except for a key compromise, the user ID text `user_id`. The signer is
// looked up by key ID in `signer_keyring`. `signer_user_id` (USER_ID_BUFFER
// bytes), `timestamp` and `sig_class` (each may be null) receive the
// signer's user ID and the signature's time and class as soon as they are
// known. Returns 0 when the signature is good and the signer's key was
// valid at the signature time; SIG_SIGNER_UNKNOWN; SIG_BAD_PK_ALGORITHM;
// SIG_BAD_DIGEST_ALGORITHM; SIG_UNSUPPORTED; SIG_BAD_BLOCK; SIG_MALFORMED
// (also when the certificate cannot be read); SIG_BAD; SIG_OUTSIDE_VALIDITY;
// SIG_ENCRYPT_ONLY_KEY; the lookup's own code (KEY_REVOKED for a signer
// with a compromise certificate, -4, -6); or -1 from the RSA operation. The
// precision is left at the signer's modulus.
[[nodiscard]] int verify_certification(const char* key_file, long key_position, long key_length, const char* user_id,
                                       const char* sig_file, long sig_position, const char* signer_keyring,
                                       char* signer_user_id, std::uint32_t* timestamp, std::uint8_t* sig_class);

}  // namespace vek
