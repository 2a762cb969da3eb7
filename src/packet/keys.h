// Key certificates, user IDs and trust packets in keyrings; key IDs; the
// protected private part of a secret key; the key files of a new key.
//
// A keyring is a plain concatenation of packets. Each key is a run that
// starts at its certificate (0x99 public, 0x95 secret) and ends where the
// next certificate or the end of the file begins:
//   certificate, [trust]          the key's owner-trust byte (public rings)
//   [signature of class 0x20]     the owner's compromise certificate
//   user ID, [trust], signatures each followed by [trust], ...
// Trust packets appear only in public keyrings; comment packets may stand
// anywhere. A byte 0x1A where a packet should begin is the end of the file.
//
// Certificate body (offsets from the first body byte):
//   0 version (2 or 3), 1 created (4), 5 validity days (2), 7 algorithm (1
//   = RSA), 8 n, then e (wire-form integers).
// A secret certificate goes on: cipher byte (0 clear, 1 IDEA-CFB), 8 prefix
// bytes (cipher 1 only), d, p, q, u, and the 2-byte sum of the plain wire
// bytes of d, p, q, u. Under a cipher the context is started once per key
// with a zero IV, encrypts the prefix, and is resynchronised before each
// magnitude; bit counts stay in the clear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "packet/ringreader.h"

namespace vek {

inline constexpr long MAX_KEYRING_PACKET = 6223;    // longest body accepted
inline constexpr std::size_t KEYFRAGSIZE = 8;       // bytes of a key ID
inline constexpr std::size_t KEY_ID_TEXT_SIZE = 9;  // 8 hex digits and a terminator
inline constexpr std::size_t USER_ID_MAX = 255;     // bytes of user ID text
inline constexpr std::size_t USER_ID_BUFFER = USER_ID_MAX + 1;
inline constexpr long MAX_SIGNATURE_PACKET = 1058;  // longest signature the compromise test reads

// Whole type bytes of the keyring packets with fixed length fields.
inline constexpr int CTB_PUBLIC_KEY_BYTE = 0x99;
inline constexpr int CTB_SECRET_KEY_BYTE = 0x95;
inline constexpr int CTB_USER_ID_BYTE = 0xB4;
inline constexpr int CTB_TRUST_BYTE = 0xB0;
inline constexpr int CTRL_Z = 0x1A;

inline constexpr std::uint8_t NEW_KEY_TRUST = 0x87;      // ultimate, axiomatic
inline constexpr std::uint8_t NEW_USER_ID_TRUST = 0x03;  // complete validity
inline constexpr std::uint8_t KEY_COMPROMISE_CLASS = 0x20;
inline constexpr std::uint8_t TRUST_DISABLED_BIT = 0x20;  // in a key's trust byte: disabled

// Results of parse_keyring_packet (and, where they say so, of the others).
inline constexpr int KEYRING_EOF = -1;          // no byte, or 0x1A
inline constexpr int KEYRING_NOT_PACKET = -2;   // not a keyring packet
inline constexpr int KEYRING_BAD_LENGTH = -3;   // above MAX_KEYRING_PACKET, trust not 1 byte, cut short
                                                // (the length field, or the body by the end of the file)
inline constexpr int KEYRING_MALFORMED = -4;    // integer unreadable, field missing, length disagrees
inline constexpr int KEYRING_LOCKED = -5;       // private part cannot be opened
inline constexpr int KEYRING_UNSUPPORTED = -6;  // version, algorithm or cipher byte
inline constexpr int KEYRING_NOT_TRUST = -7;    // trust_after_packet: another packet follows
inline constexpr int KEY_WRITE_FAILED = -1;     // a trust packet or key file not written

// True for the type byte of a key certificate (public or secret).
constexpr bool is_key_certificate(int ctb) { return ctb == CTB_PUBLIC_KEY_BYTE || ctb == CTB_SECRET_KEY_BYTE; }
// True for any signature type byte (bit 7 set, type 2, any length code).
constexpr bool is_signature_ctb(int ctb) { return ctb >= 0x80 && ctb <= 0xff && ((ctb & 0x7C) >> 2) == 2; }

// What parse_keyring_packet may hand out. Every pointer may be null: the
// reader fills what is given and steps over the rest. `user_id` needs
// USER_ID_BUFFER bytes and receives terminated text; the integers are full
// mpi arrays (valid over the working precision); `signer_key_id` needs
// KEYFRAGSIZE bytes. d, p, q and u are read only together: asking for any
// of them asks for all (a null one is read into scratch memory and wiped).
struct keyring_fields {
    int* ctb = nullptr;
    std::uint32_t* created = nullptr;
    std::uint16_t* validity = nullptr;
    char* user_id = nullptr;
    mp_unit* n = nullptr;
    mp_unit* e = nullptr;
    mp_unit* d = nullptr;
    mp_unit* p = nullptr;
    mp_unit* q = nullptr;
    mp_unit* u = nullptr;
    std::uint8_t* signer_key_id = nullptr;
    std::uint8_t* trust = nullptr;
    std::uint8_t* sig_class = nullptr;
    // A certificate's key ID (KEYFRAGSIZE bytes) and its modulus' length in
    // bits, taken from the wire form: asking for these alone reads no
    // integer and leaves the working precision alone.
    std::uint8_t* key_id = nullptr;
    int* modulus_bits = nullptr;
};

// Reads one keyring packet at the current offset of `file`. Returns 0 or a
// KEYRING_* code (-1 .. -6). The type byte is stored (when asked) as soon as
// it is read. Asking for n (or e, or the private part) sets the working
// precision to 258 units, then to n's size. A signature's class and signer
// are read when either is asked for. A body that the end of the file cuts
// short gives -3 (or -4 when a field was being read), whether or not its
// fields were asked for. Afterwards the file stands at the next packet,
// except after -2 (the type byte consumed) and -3 (the length field
// consumed too; or the file at its end for a body cut short). -6 prints the
// unsupported-format message; a length that disagrees with a private part
// that was read prints "Corrupted key" (untranslated). With `cipher`
// (started from the pass-phrase key) an encrypted private part is
// decrypted; without it the result is -5. A wrong key gives -5 (p * q != n,
// or the checksum differs).
[[nodiscard]] int parse_keyring_packet(keyring_reader& file, cfb_context* cipher, const keyring_fields& out);

// Steps over one keyring packet. 0, or -1 at the end (or 0x1A), -2 for a
// byte that is not a keyring packet, -3 for a length above 6223, a length
// field cut short or a body that the end of the file cuts short.
[[nodiscard]] int keyring_skip_packet(keyring_reader& file);

// For a walk that wants nothing of the trust packets and signatures that
// come next: takes those of them that lie whole in the reader's window and
// whose reading would show no message, in a row, up to the first packet of
// another kind (or one the window does not hold whole, or a signature of
// another version). Returns how many were taken; *trust_seen is set when a
// trust packet was among them (and left alone otherwise). Read the packet
// it stops at with parse_keyring_packet, which then shows what it shows.
[[nodiscard]] std::size_t keyring_pass_over(keyring_reader& file, bool* trust_seen);

// For a walk that wants the key certificates alone: takes the packets of
// other kinds that come next, in a row, as far as they lie whole in the
// reader's window and have a length parse_keyring_packet accepts (it would
// step over them without a word when none of their fields is asked for).
// Returns how many were taken; read the packet it stops at with
// parse_keyring_packet.
[[nodiscard]] std::size_t keyring_pass_to_certificate(keyring_reader& file);

// The signer's key ID (KEYFRAGSIZE bytes) in the signature packet at `at`,
// when the packet lies whole in the `held` bytes there and its signer reads
// as parse_keyring_packet reads it (version 2 or 3, at least one hashed
// byte, the key ID within the body). nullptr otherwise.
[[nodiscard]] const std::uint8_t* signer_in_place(const std::uint8_t* at, std::size_t held);

// The length of the packet at `at` (`held` bytes lie there) when it is one
// keyring_pass_over takes: a trust packet or a signature, whole within the
// bytes held, whose reading would show no message. 0 otherwise.
[[nodiscard]] std::size_t quiet_packet_length(const std::uint8_t* at, std::size_t held);

// Reads the trust packet at the current offset: 0 and its byte when the next
// three bytes are 0xB0 0x01 value. Otherwise the file is put back where it
// was and the result is -7 (the next byte starts another packet), -3 (it
// does not, or the trust length is not 1) or -1 (fewer than 3 bytes left).
[[nodiscard]] int trust_after_packet(keyring_reader& file, std::uint8_t* byte);

// Writes a trust packet 0xB0 0x01 `byte` at the current offset. 0 or
// KEY_WRITE_FAILED.
[[nodiscard]] int emit_trust_packet(std::FILE* file, std::uint8_t byte);

// Trust bytes rewritten in place in a keyring. Each patch overwrites the
// trust packet at an offset with one holding a new byte, and refuses where
// the bytes there are not a trust packet 0xB0 0x01 any more (the file may
// have changed since the offset was taken). Patches are gathered a stretch
// of the file at a time, read once and written back once (only the bytes
// from the first change to the last), so a walk that changes trust bytes
// by the thousand makes few system calls; a stretch is written when a patch
// falls outside it, and by flush() and close(). Patches in increasing
// offsets cost least. Destroying an open patcher closes it.
class trust_patcher {
  public:
    static constexpr std::size_t STRETCH = 64 * 1024;

    trust_patcher() = default;
    ~trust_patcher();
    trust_patcher(const trust_patcher&) = delete;
    trust_patcher& operator=(const trust_patcher&) = delete;

    // Opens the keyring `path` for reading and writing. false when it
    // cannot be (errno set).
    [[nodiscard]] bool open(const char* path);

    // Sets the trust packet at `position` to hold `byte`. 0, or
    // KEY_WRITE_FAILED when the bytes there are not a trust packet or a
    // stretch could not be read or written.
    [[nodiscard]] int patch(long position, std::uint8_t byte);

    // Writes what is gathered. 0 or KEY_WRITE_FAILED.
    [[nodiscard]] int flush();

    // Writes what is gathered and closes the file. 0 or KEY_WRITE_FAILED
    // (also for a write that failed earlier).
    [[nodiscard]] int close();

    [[nodiscard]] bool is_open() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    bool failed_ = false;
    std::uint8_t* stretch_ = nullptr;
    long stretch_at_ = 0;  // file offset of stretch_[0]
    std::size_t stretch_length_ = 0;
    std::size_t dirty_from_ = 0;  // changed bytes: [dirty_from_, dirty_to_)
    std::size_t dirty_to_ = 0;
};

// With `file` at a key certificate: 1 when the first packet after it (after
// one trust packet, if there is one) is a signature of class 0x20; 0 when
// that packet is not a signature; -1 when nothing can be read there or the
// signature is longer than 1058 bytes. The offset is restored.
[[nodiscard]] int key_has_compromise_cert(keyring_reader& file);

// The key ID of modulus `n`: its least significant 64 bits, most
// significant byte first.
void key_id_of_modulus(const mp_unit* n, std::uint8_t id[KEYFRAGSIZE]);

// The last four bytes of `id` as 8 upper-case hex digits, in a static
// buffer that the next call overwrites.
[[nodiscard]] const char* key_id_text(const std::uint8_t id[KEYFRAGSIZE]);

// The same 8 digits written at `to`, without a terminator.
void put_key_id_digits(char* to, const std::uint8_t id[KEYFRAGSIZE]);

// Writes a key file at `path` (truncated when it exists, else created; a
// secret file is created with mode 0600): with `d` a secret certificate
// (private part under `cipher` when given, its prefix from the random
// pool), the user ID; without `d` a public certificate, trust 0x87, the
// user ID, trust 0x03. `user_id` is terminated text, cut to 255 bytes. The
// version byte is settings.packet_version. Returns 0, or KEY_WRITE_FAILED
// after "Unable to create key file" or a write-error message.
[[nodiscard]] int emit_key_file(const char* path, cfb_context* cipher, std::uint32_t created, std::uint16_t validity,
                                const char* user_id, const mp_unit* n, const mp_unit* e, const mp_unit* d,
                                const mp_unit* p, const mp_unit* q, const mp_unit* u);

}  // namespace vek
