/*
 * Moves packet headers and multi-precision integers between files and memory, and checks version
 * and algorithm bytes. An integer read from a file passes from load_integer through
 * load_integer_bytes, which decrypts, sums and sizes it, to set_from_magnitude; store_integer goes
 * the opposite way through mpi_to_wire. These share the global precision_units, which
 * load_integer_bytes changes when it reads a modulus, so integers read afterwards are held to that
 * size. The two byte checks share report_unsupported, whose per-thread flag and counter serve
 * withheld_format_reports.
 */
#include "packet/framing.h"

#include <cstring>

#include "platform/wipe.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

const char UNSUPPORTED_FORMAT[] = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";

thread_local bool reports_withheld = false;
// Grows with each withheld report and is not set back; a withheld_format_reports object compares
// it with the value at its own construction, so nested objects each see the failures since they
// began.
thread_local unsigned long reports_withheld_count = 0;

void report_unsupported() {
    if (reports_withheld)
        ++reports_withheld_count;
    else
        std::fputs(translate(UNSUPPORTED_FORMAT), message_stream);
}

// Both helpers round up: 33 bits need (33 + 7) / 8 = 5 bytes and (33 + 31) / 32 = 2 units.
std::size_t magnitude_bytes(unsigned bits) { return (bits + 7) / 8; }
int units_for(unsigned bits) { return static_cast<int>((bits + 31) / 32); }

// value = the `n` magnitude bytes at `p` (most significant first), over
// precision_units units. The caller has checked that they fit.
void set_from_magnitude(mp_unit* value, const std::uint8_t* p, std::size_t n) {
    // Whole units from the least significant end, then the partial top one.
    const std::uint8_t* from = p + n;
    // With n = 6, the first loop takes bytes 2 to 5 as value[0] and leaves `from` at p + 2, so
    // bytes 0 and 1 become value[1]. The units above are cleared, or an older number's high units
    // would remain part of the value.
    std::size_t i = 0;
    for (; i < n / 4; ++i) {
        from -= 4;
        value[i] = get_be32(from);
    }
    if (n % 4 != 0) {
        mp_unit top = 0;
        for (const std::uint8_t* b = p; b < from; ++b) top = top << 8 | *b;
        value[i++] = top;
    }
    for (; i < static_cast<std::size_t>(precision_units); ++i) value[i] = 0;
}

}  // namespace

long read_packet_length(int ctb, std::FILE* file) {
    const std::size_t width = length_field_size(ctb);
    if (width == 0) return PACKET_NO_LENGTH;
    std::uint8_t field[4];
    if (std::fread(field, 1, width, file) != width) return PACKET_SHORT_LENGTH;
    return length_from_field(field, width);
}

int write_packet_header(std::FILE* file, int type, std::uint32_t length, bool force_long) {
    std::uint8_t header[5];
    std::size_t n;
    if (force_long || length >= 65536) {
        header[0] = make_ctb(type, CTB_LEN_4);
        put_be32(header + 1, length);
        n = 5;
    } else if (length >= 256) {
        header[0] = make_ctb(type, CTB_LEN_2);
        put_be16(header + 1, static_cast<std::uint16_t>(length));
        n = 3;
    } else {
        header[0] = make_ctb(type, CTB_LEN_1);
        header[1] = static_cast<std::uint8_t>(length);
        n = 2;
    }
    return std::fwrite(header, 1, n, file) == n ? 0 : PACKET_WRITE_ERROR;
}

bool is_known_packet(int byte) {
    if (!is_ctb(byte)) return false;
    switch (ctb_type(byte)) {
        case CTB_RSA_SESSKEY:
        case CTB_SIGNATURE:
        case CTB_SECRET_KEY:
        case CTB_PUBLIC_KEY:
        case CTB_COMPRESSED:
        case CTB_CKE:
        case CTB_PLAINTEXT_DATALEN:
        case CTB_PLAINTEXT:
            return true;
        default:
            return false;
    }
}

long read_file_head(const char* name, std::uint8_t* buffer, std::size_t n) {
    std::memset(buffer, 0, n);
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return PACKET_READ_ERROR;
    std::size_t got = std::fread(buffer, 1, n, f);
    std::fclose(f);
    return static_cast<long>(got);
}

int check_version(int byte) {
    if (byte == 2 || byte == 3) return 0;
    report_unsupported();
    return PACKET_UNSUPPORTED;
}

int check_equal(int byte, int wanted) {
    if (byte == wanted) return 0;
    report_unsupported();
    return PACKET_UNSUPPORTED;
}

// Saves the flag instead of assuming it was false, so an inner object's destructor leaves an outer
// one in force. Objects must therefore end in the reverse order of their making, as locals do.
withheld_format_reports::withheld_format_reports()
    : withheld_before_(reports_withheld), failed_before_(reports_withheld_count) {
    reports_withheld = true;
}

withheld_format_reports::~withheld_format_reports() { reports_withheld = withheld_before_; }

bool withheld_format_reports::any() const { return reports_withheld_count != failed_before_; }

std::uint16_t checksum16(const std::uint8_t* bytes, std::size_t n) {
    // Wrapping of the unsigned sum does not matter: its range is a multiple of 65536 and only the
    // low 16 bits are kept.
    unsigned sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<std::uint16_t>(sum);
}

void to_counted(char* text) {
    std::size_t n = std::strlen(text);
    if (n > COUNTED_MAX) n = COUNTED_MAX;
    // The ranges overlap, hence memmove. The length byte is stored last because it overwrites the
    // first character: "abc" becomes 3, a, b, c in the same four bytes.
    std::memmove(text + 1, text, n);
    text[0] = static_cast<char>(static_cast<unsigned char>(n));
}

void from_counted(char* text) {
    std::size_t n = static_cast<unsigned char>(text[0]);
    std::memmove(text, text + 1, n);
    text[n] = '\0';
}

std::size_t mpi_to_wire(std::uint8_t* buffer, const mp_unit* value) {
    const unsigned bits = static_cast<unsigned>(mpi_bits(value));
    const std::size_t n = magnitude_bytes(bits);
    put_be16(buffer, static_cast<std::uint16_t>(bits));
    for (std::size_t j = 0; j < n; ++j) {
        // The wanted byte's index counted from the least significant end. For a 17-bit value n is
        // 3, so j = 0 gives from_low = 2 and the byte value[0] >> 16.
        const std::size_t from_low = n - 1 - j;
        buffer[2 + j] = static_cast<std::uint8_t>(value[from_low / 4] >> (8 * (from_low % 4)));
    }
    return n;
}

int mpi_from_wire(mp_unit* value, const std::uint8_t* buffer, std::size_t available) {
    if (available < 2) return MPI_WIRE_TRUNCATED;
    const unsigned bits = get_be16(buffer);
    const int units = units_for(bits);
    if (units > precision_units) return MPI_WIRE_TOO_LARGE;
    const std::size_t n = magnitude_bytes(bits);
    if (available - 2 < n) return MPI_WIRE_TRUNCATED;
    set_from_magnitude(value, buffer + 2, n);
    return units;
}

long load_integer_bytes(mp_unit* value, const std::uint8_t* wire, std::size_t available, bool sets_precision,
                        cfb_context* cipher, std::uint16_t* checksum) {
    if (available < 2) return -1;
    const unsigned bits = get_be16(wire);
    const int units = units_for(bits);
    const bool new_precision = sets_precision && bits != 0;
    // A modulus is also held to the precision in force: key readers widen
    // it to the maximum before they read one.
    const bool fits = units <= precision_units && (!new_precision || bits <= static_cast<unsigned>(MPI_MAX_BITS));
    const std::size_t n = magnitude_bytes(bits);
    // Whatever can fail is tested here, before the cipher, checksum, precision or value is
    // touched, so a return of -1 leaves them as they were.
    if (!fits || available - 2 < n) return -1;
    const std::uint8_t* magnitude = wire + 2;
    std::uint8_t plain[MPI_WIRE_MAX];
    if (cipher != nullptr) {
        cfb_resync(*cipher);
        cfb_decrypt(*cipher, magnitude, plain, n);
        magnitude = plain;
    }
    // Runs after decryption because the sum covers plain bytes; the bit count can come from
    // `wire`, where it stands in the clear.
    if (checksum != nullptr)
        *checksum = static_cast<std::uint16_t>(*checksum + checksum16(wire, 2) + checksum16(magnitude, n));
    // Must come before set_from_magnitude, which clears units only up to precision_units.
    if (new_precision) select_precision(units);
    set_from_magnitude(value, magnitude, n);
    if (cipher != nullptr) wipe(plain, n);
    return static_cast<long>(2 + n);
}

long load_integer(mp_unit* value, std::FILE* file, bool sets_precision, cfb_context* cipher, std::uint16_t* checksum) {
    std::uint8_t wire[MPI_WIRE_MAX];
    long result = -1;
    if (std::fread(wire, 1, 2, file) == 2) {
        const unsigned bits = get_be16(wire);
        const std::size_t n = magnitude_bytes(bits);
        // The magnitude is read only when it can fit.
        const bool fits =
            units_for(bits) <= precision_units && (!sets_precision || bits <= static_cast<unsigned>(MPI_MAX_BITS));
        if (fits && std::fread(wire + 2, 1, n, file) == n)
            result = load_integer_bytes(value, wire, 2 + n, sets_precision, cipher, checksum);
    }
    wipe(wire, sizeof wire);
    return result;
}

long store_integer(const mp_unit* value, std::FILE* file, cfb_context* cipher, std::uint16_t* checksum) {
    std::uint8_t wire[MPI_WIRE_MAX];
    const std::size_t n = mpi_to_wire(wire, value);
    // Summed before the encryption below, which overwrites the plain magnitude in place.
    if (checksum != nullptr) *checksum = static_cast<std::uint16_t>(*checksum + checksum16(wire, 2 + n));
    if (cipher != nullptr) {
        cfb_resync(*cipher);
        cfb_encrypt(*cipher, wire + 2, wire + 2, n);
    }
    const bool written = std::fwrite(wire, 1, 2 + n, file) == 2 + n;
    wipe(wire, sizeof wire);
    return written ? static_cast<long>(2 + n) : PACKET_WRITE_ERROR;
}

}  // namespace vek
