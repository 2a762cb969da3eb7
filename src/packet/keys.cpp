#include "packet/keys.h"

#include <cstring>
#include <stdio_ext.h>
#include <initializer_list>

#include "crypto/random.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

std::size_t magnitude_bytes(const mp_unit* x) { return (static_cast<std::size_t>(mpi_bits(x)) + 7) / 8; }

// Fixed part of a certificate body: version, time, validity, algorithm and
// the two bit counts of n and e.
constexpr long CERT_FIXED_BYTES = 12;

bool is_keyring_ctb(int c) {
    return c == CTB_PUBLIC_KEY_BYTE || c == CTB_SECRET_KEY_BYTE || c == CTB_USER_ID_BYTE || c == CTB_TRUST_BYTE ||
           is_signature_ctb(c) || (c >= 0x80 && c <= 0xff && ctb_type(c) == CTB_REMARK);
}

// Reads the type byte and the length field of a keyring packet. Returns 0
// with both set, or -1, -2, -3 as parse_keyring_packet does. A missing
// length field (code 3) or one cut short counts as a bad length.
int read_keyring_header(std::FILE* file, int* ctb, long* length) {
    const int c = std::fgetc(file);
    if (c == EOF) return KEYRING_EOF;
    *ctb = c;
    if (c == CTRL_Z) return KEYRING_EOF;
    if (!is_keyring_ctb(c)) return KEYRING_NOT_PACKET;
    const long len = read_packet_length(c, file);
    if (len < 0 || len > MAX_KEYRING_PACKET) return KEYRING_BAD_LENGTH;
    *length = len;
    return 0;
}

bool read_exact(std::FILE* file, void* buffer, std::size_t n) { return std::fread(buffer, 1, n, file) == n; }

// Short steps forward are read through the stream's buffer: a seek costs a
// system call each time, and a keyring walk takes one step per packet.
constexpr long SHORT_STEP = 512;

// Moves `file` forward by `count` bytes (0 or more), the rest of a packet
// body. 0; KEYRING_BAD_LENGTH when the end of the file comes first (a seek
// past the end succeeds, so a long step reads the body's last byte to show
// that the packet is whole); KEYRING_MALFORMED when the stream cannot be
// positioned.
int step_forward(std::FILE* file, long count) {
    if (count == 0) return 0;
    if (count > 0 && count <= SHORT_STEP) {
        unsigned char scratch[SHORT_STEP];
        const std::size_t got = std::fread(scratch, 1, static_cast<std::size_t>(count), file);
        return got == static_cast<std::size_t>(count) ? 0 : KEYRING_BAD_LENGTH;
    }
    if (std::fseek(file, count - 1, SEEK_CUR) != 0) return KEYRING_MALFORMED;
    return std::fgetc(file) == EOF ? KEYRING_BAD_LENGTH : 0;
}

// Scratch integers for outputs the caller did not supply.
struct scratch_integers {
    mpi n, e, d, p, q, u;
    bool private_used = false;  // only a private part needs wiping; the walks read public ones by the thousand
    ~scratch_integers() {
        if (private_used) {
            wipe(d, sizeof d);
            wipe(p, sizeof p);
            wipe(q, sizeof q);
            wipe(u, sizeof u);
        }
    }
};

int read_signature_fields(std::FILE* file, long length, const keyring_fields& out) {
    std::uint8_t head[3];
    if (length < 3 || !read_exact(file, head, 2)) return KEYRING_MALFORMED;
    if (check_version(head[0]) != 0) return KEYRING_UNSUPPORTED;
    const long hashed = head[1];
    // The class is the first hashed byte; the signer's key ID follows the
    // hashed material.
    if (hashed < 1 || 2 + hashed + static_cast<long>(KEYFRAGSIZE) > length) return KEYRING_MALFORMED;
    if (!read_exact(file, head + 2, 1)) return KEYRING_MALFORMED;
    if (out.sig_class != nullptr) *out.sig_class = head[2];
    if (step_forward(file, hashed - 1) != 0) return KEYRING_MALFORMED;
    std::uint8_t id[KEYFRAGSIZE];
    if (!read_exact(file, id, sizeof id)) return KEYRING_MALFORMED;
    if (out.signer_key_id != nullptr) std::memcpy(out.signer_key_id, id, sizeof id);
    return 0;
}

// The private part after n and e: cipher byte, prefix, d, p, q, u and the
// checksum. Subtracts what it reads from *remaining.
int read_private_part(std::FILE* file, cfb_context* cipher, const mp_unit* n, mp_unit* d, mp_unit* p, mp_unit* q,
                      mp_unit* u, long* remaining_out) {
    long& remaining = *remaining_out;
    secret_mpi product;
    const int cipher_byte = std::fgetc(file);
    if (cipher_byte == EOF) return KEYRING_MALFORMED;
    if (cipher_byte != 0 && cipher_byte != 1) {
        (void)check_equal(cipher_byte, 1);
        return KEYRING_UNSUPPORTED;
    }
    remaining -= 1;
    cfb_context* through = nullptr;
    if (cipher_byte == 1) {
        if (cipher == nullptr) return KEYRING_LOCKED;
        std::uint8_t prefix[8];
        const bool got = read_exact(file, prefix, sizeof prefix);
        if (got) cfb_decrypt(*cipher, prefix, prefix, sizeof prefix);
        wipe(prefix, sizeof prefix);
        if (!got) return KEYRING_MALFORMED;
        remaining -= 8;
        through = cipher;
    }
    std::uint16_t checksum = 0;
    const long d_bytes = load_integer(d, file, false, through, &checksum);
    const long p_bytes = d_bytes < 0 ? -1 : load_integer(p, file, false, through, &checksum);
    const long q_bytes = p_bytes < 0 ? -1 : load_integer(q, file, false, through, &checksum);
    if (q_bytes < 0) return KEYRING_MALFORMED;
    mpi_multiply(product, p, q);
    if (mpi_cmp(product, n) != 0) return KEYRING_LOCKED;
    const long u_bytes = load_integer(u, file, false, through, &checksum);
    if (u_bytes < 0) return KEYRING_MALFORMED;
    std::uint8_t stored[2];
    if (!read_exact(file, stored, 2)) return KEYRING_MALFORMED;
    if (get_be16(stored) != checksum) return KEYRING_LOCKED;
    remaining -= d_bytes + p_bytes + q_bytes + u_bytes + 2;
    return 0;
}

// The certificate body from the version byte on; `length` is the body's.
int read_certificate(std::FILE* file, int ctb, long length, cfb_context* cipher, const keyring_fields& out) {
    const bool want_public = out.n != nullptr || out.e != nullptr;
    const bool want_private = out.d != nullptr || out.p != nullptr || out.q != nullptr || out.u != nullptr;
    if (want_public || want_private) select_precision(MPI_MAX_UNITS);

    std::uint8_t head[8];
    if (length < 8 || !read_exact(file, head, 1)) return KEYRING_MALFORMED;
    if (check_version(head[0]) != 0) return KEYRING_UNSUPPORTED;
    if (!read_exact(file, head + 1, 7)) return KEYRING_MALFORMED;
    if (out.created != nullptr) *out.created = get_be32(head + 1);
    if (out.validity != nullptr) *out.validity = get_be16(head + 5);
    if (check_equal(head[7], 1) != 0) return KEYRING_UNSUPPORTED;
    if (!want_public && !want_private) return 0;

    scratch_integers scratch;
    mp_unit* n = out.n != nullptr ? out.n : scratch.n;
    mp_unit* e = out.e != nullptr ? out.e : scratch.e;
    const long n_bytes = load_integer(n, file, true, nullptr, nullptr);
    if (n_bytes < 0) return KEYRING_MALFORMED;
    const long e_bytes = load_integer(e, file, false, nullptr, nullptr);
    if (e_bytes < 0) return KEYRING_MALFORMED;
    // n_bytes and e_bytes count the bit counts as well.
    long remaining = length - 8 - n_bytes - e_bytes;
    const bool secret = ctb == CTB_SECRET_KEY_BYTE;

    if (!want_private) return remaining == 0 || (secret && remaining > 0) ? 0 : KEYRING_MALFORMED;
    if (secret && remaining < 0) return KEYRING_MALFORMED;

    scratch.private_used = true;
    mp_unit* d = out.d != nullptr ? out.d : scratch.d;
    mp_unit* p = out.p != nullptr ? out.p : scratch.p;
    mp_unit* q = out.q != nullptr ? out.q : scratch.q;
    mp_unit* u = out.u != nullptr ? out.u : scratch.u;
    if (!secret) {
        mpi_set_small(d, 0);
        mpi_set_small(p, 0);
        mpi_set_small(q, 0);
        mpi_set_small(u, 0);
    } else {
        const int status = read_private_part(file, cipher, n, d, p, q, u, &remaining);
        if (status != 0) {
            // Nothing of a private part that did not open is handed out.
            for (mp_unit* x : {d, p, q, u}) wipe(x, sizeof(mpi));
            return status;
        }
    }
    if (remaining != 0) {
        std::fprintf(message_stream, "\n\aCorrupted key.  Bad length, off by %ld bytes.\n", remaining);
        return KEYRING_MALFORMED;
    }
    return 0;
}

}  // namespace

int parse_keyring_packet(std::FILE* file, cfb_context* cipher, const keyring_fields& out) {
    int ctb = EOF;
    long length = 0;
    const int header = read_keyring_header(file, &ctb, &length);
    if (out.ctb != nullptr) *out.ctb = ctb;
    if (header != 0) return header;
    const long next = std::ftell(file) + length;

    int result = 0;
    if (ctb == CTB_USER_ID_BYTE) {
        if (out.user_id != nullptr) {
            // The one-byte length field keeps the text within USER_ID_MAX.
            if (read_exact(file, out.user_id, static_cast<std::size_t>(length)))
                out.user_id[length] = '\0';
            else
                result = KEYRING_MALFORMED;
        }
    } else if (ctb == CTB_TRUST_BYTE) {
        if (length != 1) return KEYRING_BAD_LENGTH;
        if (out.trust != nullptr) {
            const int c = std::fgetc(file);
            if (c == EOF)
                result = KEYRING_MALFORMED;
            else
                *out.trust = static_cast<std::uint8_t>(c);
        }
    } else if (is_signature_ctb(ctb)) {
        if (out.signer_key_id != nullptr || out.sig_class != nullptr) result = read_signature_fields(file, length, out);
    } else if (is_key_certificate(ctb)) {
        result = read_certificate(file, ctb, length, cipher, out);
    }
    // Comments and every stepped-over body end here too.
    const long here = std::ftell(file);
    const int moved = here >= 0 && here <= next               ? step_forward(file, next - here)
                      : std::fseek(file, next, SEEK_SET) == 0 ? 0
                                                              : KEYRING_MALFORMED;
    return result != 0 ? result : moved;
}

namespace {

std::FILE* open_keyring(const char* path, const char* mode) {
    std::FILE* f = std::fopen(path, mode);
    // One thread uses the stream: its calls need not take the stream lock.
    if (f != nullptr) (void)__fsetlocking(f, FSETLOCKING_BYCALLER);
    if (f != nullptr && std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return nullptr;
    }
    return f;
}

}  // namespace

std::FILE* open_keyring_for_reading(const char* path) { return open_keyring(path, "rb"); }

std::FILE* open_trust_patcher(const char* path) {
    std::FILE* f = open_keyring(path, "r+b");
    if (f != nullptr) (void)std::setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

int keyring_skip_packet(std::FILE* file) {
    int ctb = 0;
    long length = 0;
    const int header = read_keyring_header(file, &ctb, &length);
    if (header != 0) return header;
    const int moved = step_forward(file, length);
    return moved == KEYRING_MALFORMED ? KEYRING_EOF : moved;
}

int trust_after_packet(std::FILE* file, std::uint8_t* byte) {
    const long start = std::ftell(file);
    std::uint8_t b[3];
    int result;
    if (!read_exact(file, b, 3))
        result = KEYRING_EOF;
    else if (b[0] == CTB_TRUST_BYTE && b[1] == 1)
        result = 0;
    else if (b[0] != CTB_TRUST_BYTE && (b[0] & 0x80) != 0)
        result = KEYRING_NOT_TRUST;
    else
        result = KEYRING_BAD_LENGTH;
    if (result == 0) {
        if (byte != nullptr) *byte = b[2];
    } else {
        (void)std::fseek(file, start, SEEK_SET);
    }
    return result;
}

int emit_trust_packet(std::FILE* file, std::uint8_t byte) {
    const std::uint8_t b[3] = {CTB_TRUST_BYTE, 1, byte};
    return std::fwrite(b, 1, 3, file) == 3 ? 0 : KEY_WRITE_FAILED;
}

int patch_trust_packet(std::FILE* file, long position, std::uint8_t byte) {
    const long here = std::ftell(file);
    if (here < 0 || std::fseek(file, position, SEEK_SET) != 0) return KEY_WRITE_FAILED;
    // The file may have changed since the offset was taken: a byte is
    // written only over what is still a trust packet.
    std::uint8_t head[2];
    int result = KEY_WRITE_FAILED;
    if (read_exact(file, head, 2) && head[0] == CTB_TRUST_BYTE && head[1] == 1 &&
        std::fseek(file, position, SEEK_SET) == 0)
        result = emit_trust_packet(file, byte);
    if (std::fseek(file, here, SEEK_SET) != 0) result = KEY_WRITE_FAILED;
    return result;
}

int key_has_compromise_cert(std::FILE* file) {
    const long start = std::ftell(file);
    int result = -1;
    int ctb = std::fgetc(file);
    if (ctb != EOF) {
        std::ungetc(ctb, file);
        if (keyring_skip_packet(file) == 0) {
            if (is_key_certificate(ctb)) {
                const long after = std::ftell(file);
                const int next = std::fgetc(file);
                if (next != EOF) std::ungetc(next, file);
                if (!(next == CTB_TRUST_BYTE && keyring_skip_packet(file) == 0))
                    (void)std::fseek(file, after, SEEK_SET);
            }
            const int c = std::fgetc(file);
            if (c == EOF) {
                result = -1;
            } else if (!is_signature_ctb(c)) {
                result = 0;
            } else {
                const long length = read_packet_length(c, file);
                std::uint8_t fields[3];
                if (length < 0 || length > MAX_SIGNATURE_PACKET || !read_exact(file, fields, 3))
                    result = -1;
                else
                    result = fields[2] == KEY_COMPROMISE_CLASS ? 1 : 0;
            }
        }
    }
    (void)std::fseek(file, start, SEEK_SET);
    return result;
}

void key_id_of_modulus(const mp_unit* n, std::uint8_t id[KEYFRAGSIZE]) {
    const mp_unit high = precision_units > 1 ? n[1] : 0;
    put_be32(id, high);
    put_be32(id + 4, n[0]);
}

const char* key_id_text(const std::uint8_t id[KEYFRAGSIZE]) {
    static char text[KEY_ID_TEXT_SIZE];
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 4; ++i) {
        text[2 * i] = digits[id[4 + i] >> 4];
        text[2 * i + 1] = digits[id[4 + i] & 15];
    }
    text[8] = '\0';
    return text;
}

int emit_key_file(const char* path, cfb_context* cipher, std::uint32_t created, std::uint16_t validity,
                  const char* user_id, const mp_unit* n, const mp_unit* e, const mp_unit* d, const mp_unit* p,
                  const mp_unit* q, const mp_unit* u) {
    const bool secret = d != nullptr;
    std::FILE* f = open_for_writing(path, secret ? 0600 : 0644);
    if (f == nullptr) {
        std::fprintf(message_stream, translate("\n\aUnable to create key file '%s'.\n"), path);
        return KEY_WRITE_FAILED;
    }
    std::size_t body = CERT_FIXED_BYTES + magnitude_bytes(n) + magnitude_bytes(e);
    if (secret) {
        body += 1 + (cipher != nullptr ? 8 : 0) + magnitude_bytes(d) + magnitude_bytes(p) + magnitude_bytes(q) +
                magnitude_bytes(u) + 8 + 2;
    }
    std::uint8_t head[11];
    head[0] = static_cast<std::uint8_t>(secret ? CTB_SECRET_KEY_BYTE : CTB_PUBLIC_KEY_BYTE);
    put_be16(head + 1, static_cast<std::uint16_t>(body));
    head[3] = settings.packet_version;
    put_be32(head + 4, created);
    put_be16(head + 8, validity);
    head[10] = 1;  // RSA
    bool ok = std::fwrite(head, 1, sizeof head, f) == sizeof head;
    ok = ok && store_integer(n, f, nullptr, nullptr) >= 0 && store_integer(e, f, nullptr, nullptr) >= 0;
    if (secret && ok) {
        ok = std::fputc(cipher != nullptr ? 1 : 0, f) != EOF;
        if (cipher != nullptr && ok) {
            std::uint8_t prefix[8];
            for (std::uint8_t& b : prefix) b = static_cast<std::uint8_t>(true_random_byte());
            cfb_encrypt(*cipher, prefix, prefix, sizeof prefix);
            ok = std::fwrite(prefix, 1, sizeof prefix, f) == sizeof prefix;
            wipe(prefix, sizeof prefix);
        }
        std::uint16_t checksum = 0;
        ok = ok && store_integer(d, f, cipher, &checksum) >= 0 && store_integer(p, f, cipher, &checksum) >= 0 &&
             store_integer(q, f, cipher, &checksum) >= 0 && store_integer(u, f, cipher, &checksum) >= 0;
        std::uint8_t sum[2];
        put_be16(sum, checksum);
        ok = ok && std::fwrite(sum, 1, 2, f) == 2;
    }
    if (!secret && ok) ok = emit_trust_packet(f, NEW_KEY_TRUST) == 0;
    std::size_t uid_length = std::strlen(user_id);
    if (uid_length > USER_ID_MAX) uid_length = USER_ID_MAX;
    const std::uint8_t uid_head[2] = {CTB_USER_ID_BYTE, static_cast<std::uint8_t>(uid_length)};
    ok = ok && std::fwrite(uid_head, 1, 2, f) == 2 && std::fwrite(user_id, 1, uid_length, f) == uid_length;
    if (!secret && ok) ok = emit_trust_packet(f, NEW_USER_ID_TRUST) == 0;
    if (report_write_error(f) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return KEY_WRITE_FAILED;
    if (settings.diagnostics)
        std::fprintf(message_stream, translate("%d-bit %s key written to file '%s'.\n"), mpi_bits(n),
                     secret ? "secret" : "public", path);
    return 0;
}

}  // namespace vek
