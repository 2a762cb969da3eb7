// Packet framing shared by messages and keyrings.
//
// Every binary file is a sequence of packets. A packet starts with one
// cipher type byte (CTB):
//   bit 7     always 1 (a clear bit 7 means the data is not a packet);
//   bits 6-2  the packet type, 0 to 31 (the CTB_* constants below);
//   bits 1-0  the length-of-length code: 0, 1, 2 -> a 1-, 2- or 4-byte body
//             length follows; 3 -> no length, the packet runs to end of file.
// So CTB = 0x80 + 4 * type + code. Every multi-byte integer in a packet is
// unsigned and stored most significant byte first.
//
// Integers go on the wire as a 2-byte bit count b followed by (b + 7) / 8
// magnitude bytes, most significant first, with no leading zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "support/byteorder.h"

namespace vek {

// Packet types (bits 6-2 of the CTB).
inline constexpr int CTB_RSA_SESSKEY = 1;  // public-key-encrypted session key
inline constexpr int CTB_SIGNATURE = 2;
inline constexpr int CTB_SECRET_KEY = 5;  // secret key certificate
inline constexpr int CTB_PUBLIC_KEY = 6;  // public key certificate
inline constexpr int CTB_COMPRESSED = 8;
inline constexpr int CTB_CKE = 9;                 // conventionally encrypted data
inline constexpr int CTB_PLAINTEXT_DATALEN = 10;  // literal data, length counts the data only (read only)
inline constexpr int CTB_PLAINTEXT = 11;          // literal data
inline constexpr int CTB_TRUST = 12;              // keyring trust
inline constexpr int CTB_USER_ID = 13;
inline constexpr int CTB_REMARK = 14;  // comment (read only)

// Length-of-length codes (bits 1-0 of the CTB).
inline constexpr int CTB_LEN_1 = 0;
inline constexpr int CTB_LEN_2 = 1;
inline constexpr int CTB_LEN_4 = 2;
inline constexpr int CTB_NO_LENGTH = 3;

inline constexpr std::uint8_t CTB_DESIGNATOR = 0x80;  // bit 7
inline constexpr std::uint8_t CTB_TYPE_MASK = 0x7C;   // bits 6-2

// The CTB for `type` with length code `code`.
constexpr std::uint8_t make_ctb(int type, int code) {
    return static_cast<std::uint8_t>(CTB_DESIGNATOR | (type << 2) | code);
}
// True for a byte value (0 to 255, so not EOF) with bit 7 set: the byte can
// start a packet.
constexpr bool is_ctb(int byte) { return byte >= 0 && byte <= 0xff && (byte & CTB_DESIGNATOR) != 0; }
// The packet type of a CTB (bits 6-2).
constexpr int ctb_type(int byte) { return (byte & CTB_TYPE_MASK) >> 2; }
// The length-of-length code of a CTB (bits 1-0).
constexpr int ctb_length_code(int byte) { return byte & 3; }

// Bytes of the length field that `ctb` announces: 1, 2 or 4; 0 for code 3
// (no length field).
constexpr std::size_t length_field_size(int ctb) {
    return ctb_length_code(ctb) == CTB_NO_LENGTH ? 0 : static_cast<std::size_t>(1) << ctb_length_code(ctb);
}

// The length held in the `width` bytes of a length field at `field`.
inline long length_from_field(const std::uint8_t* field, std::size_t width) {
    long length = 0;
    for (std::size_t i = 0; i < width; ++i) length = length << 8 | field[i];
    return length;
}

// Codes of read_packet_length.
inline constexpr long PACKET_NO_LENGTH = -1;     // code 3: read to end of file
inline constexpr long PACKET_SHORT_LENGTH = -2;  // length field cut short

// Reads the length field that `ctb` announces from `file`. Returns the
// length (0 to 2^32 - 1); PACKET_NO_LENGTH for code 3 (nothing is read);
// PACKET_SHORT_LENGTH when the file ends inside the field.
[[nodiscard]] long read_packet_length(int ctb, std::FILE* file);

// Failure codes: a short write; a file that cannot be opened; a version,
// algorithm or format byte this program does not read.
inline constexpr int PACKET_WRITE_ERROR = -1;
inline constexpr int PACKET_READ_ERROR = -1;
inline constexpr int PACKET_UNSUPPORTED = -2;

// Writes the CTB for `type` and the body `length` with the smallest field
// that holds it (below 256: 1 byte; below 65536: 2 bytes; else 4), or always
// 4 bytes when `force_long` is set. Returns 0, or PACKET_WRITE_ERROR when a
// byte could not be written.
[[nodiscard]] int write_packet_header(std::FILE* file, int type, std::uint32_t length, bool force_long);

// True for a packet header of a type a message can start with: bit 7 set and
// type 1, 2, 5, 6, 8, 9, 10 or 11 (not trust, user ID or comment).
bool is_known_packet(int byte);

// Clears `n` bytes of `buffer`, then reads up to `n` bytes of the file
// `name` (binary) into it. Returns the count read, or PACKET_READ_ERROR when
// the file cannot be opened (nothing is printed).
[[nodiscard]] long read_file_head(const char* name, std::uint8_t* buffer, std::size_t n);

// Version bytes: 0 for 2 or 3. Otherwise prints "\n\aUnsupported packet
// format - you need a newer version of VEK for this file.\n" to
// message_stream and returns PACKET_UNSUPPORTED.
[[nodiscard]] int check_version(int byte);

// 0 when `byte` equals `wanted`; otherwise prints the same message as
// check_version and returns PACKET_UNSUPPORTED. Used for algorithm and
// format bytes.
[[nodiscard]] int check_equal(int byte, int wanted);

// While one lives, the two checks above print nothing on this thread (they
// return their codes as ever): a thread that reads a stretch of a file
// for a walk that shows the messages, and gives the stretch back to that
// walk when a check fails, keeps quiet. Other threads are not affected.
class withheld_format_reports {
  public:
    withheld_format_reports();
    ~withheld_format_reports();
    withheld_format_reports(const withheld_format_reports&) = delete;
    withheld_format_reports& operator=(const withheld_format_reports&) = delete;

    // True when a check failed on this thread since this one was made.
    [[nodiscard]] bool any() const;

  private:
    bool withheld_before_;
    unsigned long failed_before_;
};

// The sum of `n` bytes modulo 65536.
std::uint16_t checksum16(const std::uint8_t* bytes, std::size_t n);

// The big-endian loads and stores of fields (get_be16, put_be32, ...) are
// those of support/byteorder.h, included here for every packet reader.

// Longest text a counted string holds (its length is one byte).
inline constexpr std::size_t COUNTED_MAX = 255;

// Turns a zero-terminated string into the counted form in place: a length
// byte followed by the characters, no terminator. Text longer than
// COUNTED_MAX bytes is cut to COUNTED_MAX. The buffer needs no more room
// than the string and its terminator took.
void to_counted(char* text);

// Turns a counted string back into a zero-terminated one in place (the
// buffer needs length + 1 bytes, which the counted form occupies).
void from_counted(char* text);

// Most bytes an integer takes on the wire: the bit count and a magnitude of
// MPI_MAX_UNITS units.
inline constexpr std::size_t MPI_WIRE_MAX = 2 + MPI_MAX_UNITS * 4;

// Codes of mpi_from_wire.
inline constexpr int MPI_WIRE_TOO_LARGE = -1;  // needs more units than the precision
inline constexpr int MPI_WIRE_TRUNCATED = -2;  // the form runs past `available`

// Writes the wire form of `value` (its first precision_units units) to
// `buffer`, which must hold 2 + (bits + 7) / 8 bytes (MPI_WIRE_MAX always
// suffices). Returns the magnitude length in bytes (0 for zero).
std::size_t mpi_to_wire(std::uint8_t* buffer, const mp_unit* value);

// Reads a wire-form integer from the `available` bytes at `buffer` into
// `value` (precision_units units). Returns the number of 32-bit units it
// needs, (bits + 31) / 32; MPI_WIRE_TOO_LARGE when that exceeds the working
// precision, MPI_WIRE_TRUNCATED when the bit count or magnitude runs past
// `available`. On failure `value` is left unchanged.
[[nodiscard]] int mpi_from_wire(mp_unit* value, const std::uint8_t* buffer, std::size_t available);

// Reads one wire-form integer from `file` into `value`. With `cipher`, the
// stream is resynchronised and the magnitude decrypted in place first (the
// bit count is never encrypted). With `sets_precision` and a non-zero bit
// count b (a key's modulus), b above MPI_MAX_BITS fails and otherwise the
// working precision becomes (b + 31) / 32 units, so set it to MPI_MAX_UNITS
// before reading a modulus. With `checksum`, adds the plain wire bytes (bit
// count included) to the running additive sum there, which the caller
// starts at 0 before a key's secret components and compares after them.
// Wipes its buffer. Returns the number of bytes read (2 + magnitude); -1
// when the file ends early or the value needs more units than the working
// precision, modulus or not (the precision is then unchanged).
[[nodiscard]] long load_integer(mp_unit* value, std::FILE* file, bool sets_precision, cfb_context* cipher,
                                std::uint16_t* checksum);

// As load_integer, from the `available` bytes at `wire` (a bit count and
// its magnitude): the magnitude is decrypted, when `cipher` is given, into a
// buffer of its own that is wiped, and `wire` is left as it is. Returns the
// bytes the integer takes (2 + magnitude), or -1 when they run past
// `available` or the value does not fit (as load_integer).
[[nodiscard]] long load_integer_bytes(mp_unit* value, const std::uint8_t* wire, std::size_t available,
                                      bool sets_precision, cfb_context* cipher, std::uint16_t* checksum);

// Writes the wire form of `value` to `file`: the bit count in the clear,
// then, with `cipher`, a resynchronisation and the magnitude encrypted. With
// `checksum`, adds the plain wire bytes to the sum there, as load_integer
// does. Wipes its buffer. Returns the number of bytes written, or
// PACKET_WRITE_ERROR on a short write.
[[nodiscard]] long store_integer(const mp_unit* value, std::FILE* file, cfb_context* cipher, std::uint16_t* checksum);

}  // namespace vek
