/*
 * Reads keyring packets through a buffered reader, changes trust bytes in place and writes files
 * holding one key. A walk calls parse_keyring_packet once per packet: it uses the body where it
 * lies in the reader's window if the packet is whole there, otherwise reads the header step by
 * step, then gives a bounded view of the body to the signature or certificate code, which fills
 * the outputs that are not null. The pass-over functions step across runs of packets without
 * parsing them and stop where the parser must decide. Loading a modulus sets the global precision
 * that later arithmetic relies on. Trust patches gather in memory and reach the file on a flush,
 * so the result of close() tells whether they were written.
 */
#include "packet/keys.h"

#include <cstring>
#include <new>
#include <fcntl.h>
#include <cerrno>
#include <unistd.h>
#include <initializer_list>

#include "crypto/random.h"
#include "packet/framing.h"
#include "packet/ringreader.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

// Rounds up to whole bytes: 1017 to 1024 bits take 128 bytes, and zero takes none.
std::size_t magnitude_bytes(const mp_unit* x) { return (static_cast<std::size_t>(mpi_bits(x)) + 7) / 8; }

// Fixed part of a certificate body: version, time, validity, algorithm and
// the two bit counts of n and e.
constexpr long CERT_FIXED_BYTES = 12;

constexpr bool keyring_ctb_rule(int c) {
    // The range test comes before ctb_type, so only bytes with the high bit set are examined for a
    // remark type.
    return c == CTB_PUBLIC_KEY_BYTE || c == CTB_SECRET_KEY_BYTE || c == CTB_USER_ID_BYTE || c == CTB_TRUST_BYTE ||
           is_signature_ctb(c) || (c >= 0x80 && c <= 0xff && ctb_type(c) == CTB_REMARK);
}

// keyring_ctb_rule for every byte value, looked up once per packet.
struct keyring_ctb_table {
    bool of[256] = {};
    constexpr keyring_ctb_table() {
        for (int c = 0; c < 256; ++c) of[c] = keyring_ctb_rule(c);
    }
};
constexpr keyring_ctb_table KEYRING_CTBS;

// The range test lets callers pass EOF or any other int without indexing outside the table.
bool is_keyring_ctb(int c) { return c >= 0 && c <= 0xff && KEYRING_CTBS.of[c]; }

// Reads the type byte and the length field of a keyring packet. Returns 0
// with both set, or -1, -2, -3 as parse_keyring_packet does. A missing
// length field (code 3) or one cut short counts as a bad length.
int read_keyring_header(keyring_reader& file, int* ctb, long* length) {
    const int c = file.get();
    // At the end of the file *ctb keeps the caller's value, which is how parse_keyring_packet
    // comes to report EOF as the type.
    if (c == EOF) return KEYRING_EOF;
    *ctb = c;
    // A Ctrl-Z where a packet should begin ends the keyring just as the real end of the file does.
    if (c == CTRL_Z) return KEYRING_EOF;
    if (!is_keyring_ctb(c)) return KEYRING_NOT_PACKET;
    const std::size_t width = length_field_size(c);
    if (width == 0) return KEYRING_BAD_LENGTH;
    const std::uint8_t* field = file.take(width);
    if (field == nullptr) {
        // The field is consumed as far as it goes.
        (void)file.skip(static_cast<long>(width));
        return KEYRING_BAD_LENGTH;
    }
    const long len = length_from_field(field, width);
    // Refusing the length here bounds every later skip and take by MAX_KEYRING_PACKET.
    if (len > MAX_KEYRING_PACKET) return KEYRING_BAD_LENGTH;
    *length = len;
    return 0;
}

// The bytes of a packet body that lie in the reader's window: all of it, or
// fewer when the end of the file cuts the body short.
struct body_bytes {
    const std::uint8_t* at;
    std::size_t left;
    // The next `n` bytes, taken; nullptr when fewer are left.
    const std::uint8_t* take(std::size_t n) {
        // All or nothing: a short body leaves the view unchanged, so no field is read past the
        // bytes held.
        if (left < n) return nullptr;
        const std::uint8_t* p = at;
        at += n;
        left -= n;
        return p;
    }
};

// Scratch integers for outputs the caller did not supply.
struct scratch_integers {
    mpi n, e, d, p, q, u;
    // Must be set before the first private integer is loaded, so that every way out of
    // read_certificate wipes the scratch copies.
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

// `length` is what the packet claims, while `body` holds what the file really has; both are
// tested, because a body cut short can pass the first test and fail the second.
int read_signature_fields(body_bytes& body, long length, const keyring_fields& out) {
    const std::uint8_t* head = length < 3 ? nullptr : body.take(2);
    if (head == nullptr) return KEYRING_MALFORMED;
    if (check_version(head[0]) != 0) return KEYRING_UNSUPPORTED;
    const long hashed = head[1];
    // The class is the first hashed byte; the signer's key ID follows the
    // hashed material.
    if (hashed < 1 || 2 + hashed + static_cast<long>(KEYFRAGSIZE) > length) return KEYRING_MALFORMED;
    const std::uint8_t* material = body.take(static_cast<std::size_t>(hashed));
    const std::uint8_t* id = material == nullptr ? nullptr : body.take(KEYFRAGSIZE);
    // The class is handed out before the signer is known to be present, so it may be set even when
    // the result is KEYRING_MALFORMED.
    if (material != nullptr && out.sig_class != nullptr) *out.sig_class = material[0];
    if (id == nullptr) return KEYRING_MALFORMED;
    if (out.signer_key_id != nullptr) std::memcpy(out.signer_key_id, id, KEYFRAGSIZE);
    return 0;
}

// One integer of a key from the body. The bytes it took, or -1.
long take_integer(body_bytes& body, mp_unit* value, bool sets_precision, cfb_context* cipher, std::uint16_t* checksum) {
    // Decryption and checksum continue from the state in `cipher` and `checksum`, so the integers
    // of a key must be read in their stored order.
    const long used = load_integer_bytes(value, body.at, body.left, sets_precision, cipher, checksum);
    if (used > 0) (void)body.take(static_cast<std::size_t>(used));
    return used;
}

// The private part after n and e: cipher byte, prefix, d, p, q, u and the
// checksum. Subtracts what it reads from *remaining.
int read_private_part(body_bytes& body, cfb_context* cipher, const mp_unit* n, mp_unit* d, mp_unit* p, mp_unit* q,
                      mp_unit* u, long* remaining_out) {
    // Reduced in steps, so after a failure it is only partly counted down; the caller looks at it
    // only when the result is 0.
    long& remaining = *remaining_out;
    secret_mpi product;
    const std::uint8_t* cipher_byte = body.take(1);
    if (cipher_byte == nullptr) return KEYRING_MALFORMED;
    if (*cipher_byte != 0 && *cipher_byte != 1) {
        (void)check_equal(*cipher_byte, 1);
        return KEYRING_UNSUPPORTED;
    }
    remaining -= 1;
    cfb_context* through = nullptr;
    if (*cipher_byte == 1) {
        // An encrypted part without a cipher context counts as locked, not damaged: the caller can
        // try again with a key. When the cipher byte is 0, a context that was supplied is simply
        // not used.
        if (cipher == nullptr) return KEYRING_LOCKED;
        const std::uint8_t* stored_prefix = body.take(8);
        if (stored_prefix == nullptr) return KEYRING_MALFORMED;
        std::uint8_t prefix[8];
        // The decrypted prefix is thrown away; the call is needed to bring the cipher feedback to
        // the state in which d was encrypted.
        cfb_decrypt(*cipher, stored_prefix, prefix, sizeof prefix);
        wipe(prefix, sizeof prefix);
        remaining -= 8;
        through = cipher;
    }
    std::uint16_t checksum = 0;
    // None of these loads sets the precision, which stays the one n set; the multiplication and
    // comparison below depend on it.
    const long d_bytes = take_integer(body, d, false, through, &checksum);
    const long p_bytes = d_bytes < 0 ? -1 : take_integer(body, p, false, through, &checksum);
    const long q_bytes = p_bytes < 0 ? -1 : take_integer(body, q, false, through, &checksum);
    if (q_bytes < 0) return KEYRING_MALFORMED;
    mpi_multiply(product, p, q);
    // A wrong pass phrase normally shows here, since garbled p and q do not multiply to n. It
    // gives KEYRING_LOCKED, the same answer as a wrong checksum, so callers treat both as a key
    // that did not open.
    if (mpi_cmp(product, n) != 0) return KEYRING_LOCKED;
    const long u_bytes = take_integer(body, u, false, through, &checksum);
    if (u_bytes < 0) return KEYRING_MALFORMED;
    const std::uint8_t* stored = body.take(2);
    if (stored == nullptr) return KEYRING_MALFORMED;
    // The checksum runs over d, p, q and u together, so it can be compared only after all four are
    // loaded. It also covers d and u, which the product test does not.
    if (get_be16(stored) != checksum) return KEYRING_LOCKED;
    remaining -= d_bytes + p_bytes + q_bytes + u_bytes + 2;
    return 0;
}

// The wire form of a modulus at the start of `body` (not taken): its key ID
// and bit length from the magnitude bytes as they stand, and the bytes it
// takes. -1 when it runs past the body or exceeds MPI_MAX_BITS.
long modulus_wire(const body_bytes& body, std::uint8_t id[KEYFRAGSIZE], int* bits) {
    // The count and the magnitude are examined in place because read_certificate may still need to
    // load the same integer from this spot.
    if (body.left < 2) return -1;
    const unsigned counted = get_be16(body.at);
    const std::size_t n = (counted + 7) / 8;
    if (counted > static_cast<unsigned>(MPI_MAX_BITS) || body.left - 2 < n) return -1;
    const std::uint8_t* magnitude = body.at + 2;
    // The key ID is the low 64 bits, most significant byte first.
    const std::size_t low = n < KEYFRAGSIZE ? n : KEYFRAGSIZE;
    // A modulus shorter than eight bytes is padded on the left: three magnitude bytes give five
    // zero bytes and then those three.
    std::memset(id, 0, KEYFRAGSIZE - low);
    std::memcpy(id + KEYFRAGSIZE - low, magnitude + n - low, low);
    std::size_t first = 0;
    while (first < n && magnitude[first] == 0) ++first;
    int length = 0;
    // Leading zero bytes do not count, whatever the stored bit count says. For the bytes 00 05 FF,
    // `first` is 1, so the length is 8 * 1 + 32 - 29 = 11 bits. The guard also keeps zero away
    // from __builtin_clz, which is undefined for it.
    if (first < n)
        length = static_cast<int>(8 * (n - first - 1)) + 32 - __builtin_clz(static_cast<unsigned>(magnitude[first]));
    *bits = length;
    return static_cast<long>(2 + n);
}

// Steps over the wire form of e after a modulus of `modulus_bytes`
// magnitude bytes, holding it to the precision the modulus would set.
// The bytes it takes, or -1.
long skip_exponent(body_bytes& body, long modulus_bytes) {
    if (body.left < 2) return -1;
    const unsigned counted = get_be16(body.at);
    const std::size_t n = (counted + 7) / 8;
    // A 128-byte modulus gives 32 units, so an exponent counted at 1024 bits passes and one at
    // 1025 bits, needing 33 units, is refused. A modulus without magnitude bytes sets no limit of
    // its own, and the largest size applies.
    const long modulus_units = (modulus_bytes + 3) / 4;
    const long limit = modulus_units == 0 ? MPI_MAX_UNITS : modulus_units;
    if (static_cast<long>((counted + 31) / 32) > limit || body.left - 2 < n) return -1;
    (void)body.take(2 + n);
    return static_cast<long>(2 + n);
}

// The certificate body from the version byte on; `length` is the body's.
int read_certificate(body_bytes& body, int ctb, long length, cfb_context* cipher, const keyring_fields& out) {
    const bool want_public = out.n != nullptr || out.e != nullptr;
    const bool want_private = out.d != nullptr || out.p != nullptr || out.q != nullptr || out.u != nullptr;
    // Full precision is needed until n is loaded and sets its own. A call that wants only dates,
    // key ID or bit length leaves the global precision untouched, so it can be made in the middle
    // of other arithmetic.
    if (want_public || want_private) select_precision(MPI_MAX_UNITS);

    // Eight bytes are the version, four of time, two of validity and the algorithm; the same 8 is
    // subtracted from `length` further down.
    const std::uint8_t* version = length < 8 ? nullptr : body.take(1);
    if (version == nullptr) return KEYRING_MALFORMED;
    if (check_version(*version) != 0) return KEYRING_UNSUPPORTED;
    const std::uint8_t* head = body.take(7);
    if (head == nullptr) return KEYRING_MALFORMED;
    if (out.created != nullptr) *out.created = get_be32(head);
    if (out.validity != nullptr) *out.validity = get_be16(head + 4);
    if (check_equal(head[6], 1) != 0) return KEYRING_UNSUPPORTED;
    const bool want_id = out.key_id != nullptr || out.modulus_bits != nullptr;
    // With only the dates wanted, the integers are not checked at all, so a result of 0 says
    // nothing about them.
    if (!want_public && !want_private && !want_id) return 0;
    const bool secret = ctb == CTB_SECRET_KEY_BYTE;
    if (want_id) {
        std::uint8_t id[KEYFRAGSIZE];
        int bits = 0;
        // Works on the wire bytes without loading an integer, which keeps a walk that needs only
        // key IDs cheap.
        const long n_wire = modulus_wire(body, id, &bits);
        if (n_wire < 0) return KEYRING_MALFORMED;
        if (out.key_id != nullptr) std::memcpy(out.key_id, id, KEYFRAGSIZE);
        if (out.modulus_bits != nullptr) *out.modulus_bits = bits;
        if (!want_public && !want_private) {
            // The integers are stepped over, checked as reading them would.
            (void)body.take(static_cast<std::size_t>(n_wire));
            const long e_wire = skip_exponent(body, n_wire - 2);
            if (e_wire < 0) return KEYRING_MALFORMED;
            const long remaining = length - 8 - n_wire - e_wire;
            // A public certificate must end exactly after e, while a secret one may go on with its
            // private part. With a 1024-bit n (130 bytes with its count) and a 5-bit e (3 bytes),
            // a public body must be 8 + 130 + 3 = 141 bytes long.
            return remaining == 0 || (secret && remaining > 0) ? 0 : KEYRING_MALFORMED;
        }
    }

    scratch_integers scratch;
    mp_unit* n = out.n != nullptr ? out.n : scratch.n;
    mp_unit* e = out.e != nullptr ? out.e : scratch.e;
    // n is loaded even if the caller wants only private parts, because it sets the precision and p
    // * q is tested against it.
    const long n_bytes = take_integer(body, n, true, nullptr, nullptr);
    if (n_bytes < 0) return KEYRING_MALFORMED;
    const long e_bytes = take_integer(body, e, false, nullptr, nullptr);
    if (e_bytes < 0) return KEYRING_MALFORMED;
    // n_bytes and e_bytes count the bit counts as well.
    long remaining = length - 8 - n_bytes - e_bytes;

    if (!want_private) return remaining == 0 || (secret && remaining > 0) ? 0 : KEYRING_MALFORMED;
    if (secret && remaining < 0) return KEYRING_MALFORMED;

    scratch.private_used = true;
    mp_unit* d = out.d != nullptr ? out.d : scratch.d;
    mp_unit* p = out.p != nullptr ? out.p : scratch.p;
    mp_unit* q = out.q != nullptr ? out.q : scratch.q;
    mp_unit* u = out.u != nullptr ? out.u : scratch.u;
    // A public certificate has no private part, so a caller asking for one gets zeros and must
    // look at the packet type to tell the cases apart.
    if (!secret) {
        mpi_set_small(d, 0);
        mpi_set_small(p, 0);
        mpi_set_small(q, 0);
        mpi_set_small(u, 0);
    } else {
        const int status = read_private_part(body, cipher, n, d, p, q, u, &remaining);
        if (status != 0) {
            // Nothing of a private part that did not open is handed out.
            for (mp_unit* x : {d, p, q, u}) wipe(x, sizeof(mpi));
            return status;
        }
    }
    // Here the whole body must be used up: bytes left over give a positive count, and a public
    // certificate too short for its integers a negative one.
    if (remaining != 0) {
        std::fprintf(message_stream, "\n\aCorrupted key.  Bad length, off by %ld bytes.\n", remaining);
        return KEYRING_MALFORMED;
    }
    return 0;
}

// The usual case of a walk: a whole, well-formed keyring packet lies in the
// reader's window. Then its type, length and body are handed out and the
// packet is taken; otherwise nothing is taken and the result is false.
bool packet_in_window(keyring_reader& file, int* ctb, long* length, const std::uint8_t** body) {
    const std::uint8_t* h = file.in_window(2);
    if (h == nullptr || !is_keyring_ctb(h[0])) return false;
    const std::size_t width = length_field_size(h[0]);
    if (width == 0 || file.in_window(1 + width) == nullptr) return false;
    const long len = length_from_field(h + 1, width);
    // A trust packet of another length is left to the slow path, so that one place decides on
    // KEYRING_BAD_LENGTH.
    if (len > MAX_KEYRING_PACKET || (h[0] == CTB_TRUST_BYTE && len != 1)) return false;
    const std::size_t whole = 1 + width + static_cast<std::size_t>(len);
    if (file.in_window(whole) == nullptr) return false;
    *ctb = h[0];
    *length = len;
    *body = h + 1 + width;
    file.advance(whole);
    return true;
}

}  // namespace

// The body is taken from the reader before any field is examined. A certificate or signature that
// is unsupported, locked or malformed therefore leaves the reader at the next packet, and a walk
// can continue.
int parse_keyring_packet(keyring_reader& file, cfb_context* cipher, const keyring_fields& out) {
    int ctb = EOF;
    long length = 0;
    const std::uint8_t* in_place = nullptr;
    std::size_t there;
    if (packet_in_window(file, &ctb, &length, &in_place)) {
        if (out.ctb != nullptr) *out.ctb = ctb;
        there = static_cast<std::size_t>(length);
    } else {
        const int header = read_keyring_header(file, &ctb, &length);
        // Set before the header result is tested, so a caller can see which type byte caused a
        // failure.
        if (out.ctb != nullptr) *out.ctb = ctb;
        if (header != 0) return header;
        if (ctb == CTB_TRUST_BYTE && length != 1) return KEYRING_BAD_LENGTH;
        // A body the end of the file cuts short is taken as far as it goes:
        // the fields are read from what there is, and the result is then a
        // bad length unless a field could not be read.
        there = file.available(static_cast<std::size_t>(length));
        in_place = file.take(there);
    }
    body_bytes body{in_place, there};
    const bool whole = static_cast<long>(there) == length;

    int result = 0;
    if (ctb == CTB_USER_ID_BYTE) {
        if (out.user_id != nullptr) {
            // The one-byte length field keeps the text within USER_ID_MAX.
            if (whole) {
                std::memcpy(out.user_id, body.at, there);
                // The buffer must have room for the text and this terminator; an empty user ID
                // becomes an empty string.
                out.user_id[length] = '\0';
            } else {
                result = KEYRING_MALFORMED;
            }
        }
    } else if (ctb == CTB_TRUST_BYTE) {
        if (out.trust != nullptr) {
            if (whole)
                *out.trust = body.at[0];
            else
                result = KEYRING_MALFORMED;
        }
    } else if (is_signature_ctb(ctb)) {
        if (out.signer_key_id != nullptr || out.sig_class != nullptr) result = read_signature_fields(body, length, out);
    } else if (is_key_certificate(ctb)) {
        result = read_certificate(body, ctb, length, cipher, out);
    }
    // An error from a field takes precedence over the cut-short body. Packets with no output asked
    // for, and remarks, which have no branch above, get their result here as well.
    if (result == 0 && !whole) result = KEYRING_BAD_LENGTH;
    return result;
}

// Gives the whole size of a trust or signature packet that can be passed over without a word, or 0
// when the parser has to see it. A trust packet is 3 bytes: type, length 1 and the trust byte.
std::size_t quiet_packet_length(const std::uint8_t* at, std::size_t held) {
    if (held < 2) return 0;
    const int type = at[0];
    if (type == CTB_TRUST_BYTE) return held >= 3 && at[1] == 1 ? 3 : 0;
    if (!is_signature_ctb(type) || !is_keyring_ctb(type)) return 0;
    const std::size_t width = length_field_size(type);
    if (width == 0 || held < 1 + width) return 0;
    const long length = length_from_field(at + 1, width);
    if (length > MAX_KEYRING_PACKET) return 0;
    const std::size_t whole = 1 + width + static_cast<std::size_t>(length);
    if (held < whole) return 0;
    // A signature of another version is read for its message.
    const std::uint8_t version = at[1 + width];
    if (length >= 3 && version != 2 && version != 3) return 0;
    return whole;
}

// Finds the signer's key ID by the same layout as read_signature_fields, but only if the whole
// packet is held. With a two-byte length field and 5 hashed bytes the ID begins at offset 1 + 2 +
// 2 + 5 = 10. The pointer lies within the caller's bytes and lives no longer than they do.
const std::uint8_t* signer_in_place(const std::uint8_t* at, std::size_t held) {
    if (held < 2 || !is_signature_ctb(at[0])) return nullptr;
    const std::size_t width = length_field_size(at[0]);
    if (width == 0 || held < 1 + width) return nullptr;
    const long length = length_from_field(at + 1, width);
    const std::size_t body = 1 + width;
    if (length < 3 || length > MAX_KEYRING_PACKET || held < body + static_cast<std::size_t>(length)) return nullptr;
    if (at[body] != 2 && at[body] != 3) return nullptr;
    const std::size_t hashed = at[body + 1];
    if (hashed < 1 || 2 + hashed + KEYFRAGSIZE > static_cast<std::size_t>(length)) return nullptr;
    return at + body + 2 + hashed;
}

// Returns how many packets were passed; 0 means the next one must go through the parser.
// *trust_seen is only ever set, so the caller clears it before each run.
std::size_t keyring_pass_over(keyring_reader& file, bool* trust_seen) {
    const std::uint8_t* const at = file.in_window(0);
    const std::size_t held = file.held();
    std::size_t taken = 0;
    std::size_t count = 0;
    // Each packet is looked at where it lies, within the bytes held.
    for (;;) {
        const std::size_t whole = quiet_packet_length(at + taken, held - taken);
        if (whole == 0) break;
        if (at[taken] == CTB_TRUST_BYTE) *trust_seen = true;
        taken += whole;
        ++count;
    }
    // The reader moves once, after the loop, so `at` and `held` describe the same bytes throughout
    // the walk.
    file.advance(taken);
    return count;
}

// Unlike keyring_pass_over this also crosses user IDs, remarks and signatures of any version. It
// stops in front of a certificate, a malformed header or a packet not wholly held, without telling
// which; the caller's next read does that.
std::size_t keyring_pass_to_certificate(keyring_reader& file) {
    const std::uint8_t* const at = file.in_window(0);
    const std::size_t held = file.held();
    std::size_t taken = 0;
    std::size_t count = 0;
    while (held - taken >= 2) {
        const std::uint8_t* const p = at + taken;
        const int type = p[0];
        if (!is_keyring_ctb(type) || is_key_certificate(type)) break;
        const std::size_t width = length_field_size(type);
        if (width == 0 || held - taken < 1 + width) break;
        const long length = length_from_field(p + 1, width);
        if (length > MAX_KEYRING_PACKET || (type == CTB_TRUST_BYTE && length != 1)) break;
        const std::size_t whole = 1 + width + static_cast<std::size_t>(length);
        if (held - taken < whole) break;
        taken += whole;
        ++count;
    }
    file.advance(taken);
    return count;
}

// Only the header is checked, so a packet with damaged contents is skipped with 0 as long as its
// length fits the file.
int keyring_skip_packet(keyring_reader& file) {
    int ctb = 0;
    long length = 0;
    const int header = read_keyring_header(file, &ctb, &length);
    if (header != 0) return header;
    return file.skip(length) ? 0 : KEYRING_BAD_LENGTH;
}

int trust_after_packet(keyring_reader& file, std::uint8_t* byte) {
    const std::uint8_t* b = file.take(3);
    // Three bytes are needed even to recognise another packet; with fewer left, the answer is the
    // end of the file.
    if (b == nullptr) return KEYRING_EOF;
    int result;
    // The high bit separates another packet (KEYRING_NOT_TRUST, which may be quite normal) from a
    // byte that starts no packet. A trust type with a length of 2, say, is KEYRING_BAD_LENGTH. In
    // both cases the reader goes back to where it was.
    if (b[0] == CTB_TRUST_BYTE && b[1] == 1)
        result = 0;
    else if (b[0] != CTB_TRUST_BYTE && (b[0] & 0x80) != 0)
        result = KEYRING_NOT_TRUST;
    else
        result = KEYRING_BAD_LENGTH;
    if (result == 0) {
        if (byte != nullptr) *byte = b[2];
    } else {
        (void)file.seek(file.tell() - 3);
    }
    return result;
}

int emit_trust_packet(std::FILE* file, std::uint8_t byte) {
    const std::uint8_t b[3] = {CTB_TRUST_BYTE, 1, byte};
    return std::fwrite(b, 1, 3, file) == 3 ? 0 : KEY_WRITE_FAILED;
}

// Pending patches are still written, but a failure is lost here; call close() first to learn of
// it.
trust_patcher::~trust_patcher() {
    (void)close();
    delete[] stretch_;
}

bool trust_patcher::open(const char* path) {
    (void)close();
    // The buffer is kept from one open to the next and freed only by the destructor.
    if (stretch_ == nullptr) stretch_ = new (std::nothrow) std::uint8_t[STRETCH];
    if (stretch_ == nullptr) {
        // Set so that errno explains a false result here just as it does when the open itself
        // fails.
        errno = ENOMEM;
        return false;
    }
    fd_ = ::open(path, O_RDWR | O_CLOEXEC);
    failed_ = false;
    // An empty stretch holds no position, so the first patch has to read from the new file.
    stretch_length_ = 0;
    dirty_from_ = dirty_to_ = 0;
    return fd_ >= 0;
}

int trust_patcher::flush() {
    if (fd_ < 0) return KEY_WRITE_FAILED;
    if (dirty_to_ > dirty_from_) {
        const std::size_t n = dirty_to_ - dirty_from_;
        // Writes one run from the first to the last changed byte, including unchanged bytes
        // between them as they were read. Changes made to that part of the file by other means
        // since the read would be overwritten.
        if (pwrite(fd_, stretch_ + dirty_from_, n, stretch_at_ + static_cast<long>(dirty_from_)) !=
            static_cast<ssize_t>(n))
            failed_ = true;
    }
    // The range is dropped even after a failed write, so it is not tried again; failed_ stays set
    // until the next open, and every later flush reports it.
    dirty_from_ = dirty_to_ = 0;
    return failed_ ? KEY_WRITE_FAILED : 0;
}

int trust_patcher::patch(long position, std::uint8_t byte) {
    if (fd_ < 0 || position < 0) return KEY_WRITE_FAILED;
    // All three bytes of the packet must lie in the stretch. With 100 bytes held from offset 1000,
    // position 1097 is inside and 1098 is not.
    const bool inside = position >= stretch_at_ && position + 3 <= stretch_at_ + static_cast<long>(stretch_length_);
    if (!inside) {
        // Must come before the read, which overwrites the buffer and moves the base that the dirty
        // offsets are counted from.
        if (flush() != 0) return KEY_WRITE_FAILED;
        ssize_t got;
        do {
            got = pread(fd_, stretch_, STRETCH, position);
        } while (got < 0 && errno == EINTR);
        // The stretch begins at the wanted packet, so patches in rising order share one read,
        // while going back before it costs a flush and a new read.
        stretch_at_ = position;
        stretch_length_ = got > 0 ? static_cast<std::size_t>(got) : 0;
        if (stretch_length_ < 3) return KEY_WRITE_FAILED;
    }
    const std::size_t at = static_cast<std::size_t>(position - stretch_at_);
    // The position must really be a trust packet's; a stale or wrong offset is refused before any
    // byte changes.
    if (stretch_[at] != CTB_TRUST_BYTE || stretch_[at + 1] != 1) return KEY_WRITE_FAILED;
    // Changes memory only; the file follows at the next flush, at close or when another stretch is
    // read.
    stretch_[at + 2] = byte;
    if (dirty_to_ == dirty_from_) {
        dirty_from_ = at + 2;
        dirty_to_ = at + 3;
    } else {
        // Widens one range instead of keeping a list: patches at stretch offsets 10 and 50 leave
        // the range from 12 up to, but not including, 53.
        if (at + 2 < dirty_from_) dirty_from_ = at + 2;
        if (at + 3 > dirty_to_) dirty_to_ = at + 3;
    }
    return 0;
}

int trust_patcher::close() {
    // Closing twice, or without an open file, is harmless and returns 0.
    if (fd_ < 0) return 0;
    int result = flush();
    if (::close(fd_) != 0) result = KEY_WRITE_FAILED;
    fd_ = -1;
    stretch_length_ = 0;
    return result;
}

// Gives 1 when the first packet after the key, past an optional trust packet, is a signature of
// the compromise class, 0 when it is something else, and -1 when that cannot be read. The reader
// ends where it started, so this can be asked in the middle of a walk.
int key_has_compromise_cert(keyring_reader& file) {
    const long start = file.tell();
    int result = -1;
    // The type is noted before the skip, which consumes it.
    const int ctb = file.peek();
    if (ctb != EOF && keyring_skip_packet(file) == 0) {
        if (is_key_certificate(ctb) && file.peek() == CTB_TRUST_BYTE) {
            const long after = file.tell();
            if (keyring_skip_packet(file) != 0) (void)file.seek(after);
        }
        const int c = file.get();
        if (c == EOF) {
            result = -1;
        } else if (!is_signature_ctb(c)) {
            result = 0;
        } else {
            const std::size_t width = length_field_size(c);
            const std::uint8_t* field = width == 0 ? nullptr : file.take(width);
            const long length = field == nullptr ? -1 : length_from_field(field, width);
            // The three bytes are the version, the hashed count and the class, so the class is at
            // index 2.
            const std::uint8_t* fields = length < 0 || length > MAX_SIGNATURE_PACKET ? nullptr : file.take(3);
            result = fields == nullptr ? -1 : fields[2] == KEY_COMPROMISE_CLASS ? 1 : 0;
        }
    }
    (void)file.seek(start);
    return result;
}

void key_id_of_modulus(const mp_unit* n, std::uint8_t id[KEYFRAGSIZE]) {
    // Units run from the least significant up. The global precision must be the one this modulus
    // set: with a single unit n[1] is no part of the number and counts as zero.
    const mp_unit high = precision_units > 1 ? n[1] : 0;
    put_be32(id, high);
    put_be32(id + 4, n[0]);
}

// Writes eight characters and no terminator, from the last four bytes of the ID: a byte 0x3F at
// index 4 becomes "3F" at the front.
void put_key_id_digits(char* to, const std::uint8_t id[KEYFRAGSIZE]) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 4; ++i) {
        to[2 * i] = digits[id[4 + i] >> 4];
        to[2 * i + 1] = digits[id[4 + i] & 15];
    }
}

const char* key_id_text(const std::uint8_t id[KEYFRAGSIZE]) {
    // One buffer serves all calls, so a result lasts until the next call; two IDs in one message
    // need put_key_id_digits with separate buffers.
    static char text[KEY_ID_TEXT_SIZE];
    put_key_id_digits(text, id);
    text[8] = '\0';
    return text;
}

int emit_key_file(const char* path, cfb_context* cipher, std::uint32_t created, std::uint16_t validity,
                  const char* user_id, const mp_unit* n, const mp_unit* e, const mp_unit* d, const mp_unit* p,
                  const mp_unit* q, const mp_unit* u) {
    // A non-null d makes this a secret key file; then p, q and u are needed too. A null `cipher`
    // stores the private part unencrypted.
    const bool secret = d != nullptr;
    // A secret key file is created for its owner alone, a public one readable by others.
    std::FILE* f = open_for_writing(path, secret ? 0600 : 0644);
    if (f == nullptr) {
        std::fprintf(message_stream, translate("\n\aUnable to create key file '%s'.\n"), path);
        return KEY_WRITE_FAILED;
    }
    // The length is worked out in advance because it is written before the body, so it must match
    // what follows byte for byte. A 1024-bit n and a 5-bit e give 12 + 128 + 1 = 141.
    std::size_t body = CERT_FIXED_BYTES + magnitude_bytes(n) + magnitude_bytes(e);
    if (secret) {
        // Adds the cipher byte, the prefix if encrypted, the four magnitudes, 8 bytes for their
        // bit counts and 2 for the checksum. With a 1024-bit d, 512-bit p, q and u and a cipher,
        // that is 339 more.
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
            // Comes before d so that the cipher feedback is in the state read_private_part reaches
            // by decrypting its eight bytes.
            cfb_encrypt(*cipher, prefix, prefix, sizeof prefix);
            ok = std::fwrite(prefix, 1, sizeof prefix, f) == sizeof prefix;
            wipe(prefix, sizeof prefix);
        }
        std::uint16_t checksum = 0;
        // The order d, p, q, u must match the reader's, since the cipher stream and the checksum
        // run on from one integer to the next.
        ok = ok && store_integer(d, f, cipher, &checksum) >= 0 && store_integer(p, f, cipher, &checksum) >= 0 &&
             store_integer(q, f, cipher, &checksum) >= 0 && store_integer(u, f, cipher, &checksum) >= 0;
        std::uint8_t sum[2];
        put_be16(sum, checksum);
        ok = ok && std::fwrite(sum, 1, 2, f) == 2;
    }
    // Trust packets go only into public key files, one after the certificate and one after the
    // user ID.
    if (!secret && ok) ok = emit_trust_packet(f, NEW_KEY_TRUST) == 0;
    std::size_t uid_length = std::strlen(user_id);
    // Longer text is cut so that its length fits the single length byte.
    if (uid_length > USER_ID_MAX) uid_length = USER_ID_MAX;
    const std::uint8_t uid_head[2] = {CTB_USER_ID_BYTE, static_cast<std::uint8_t>(uid_length)};
    ok = ok && std::fwrite(uid_head, 1, 2, f) == 2 && std::fwrite(user_id, 1, uid_length, f) == uid_length;
    if (!secret && ok) ok = emit_trust_packet(f, NEW_USER_ID_TRUST) == 0;
    // Asked while the stream is still open; fclose is tested as well, because buffered data may
    // fail only when it is flushed there.
    if (report_write_error(f) != 0) ok = false;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) return KEY_WRITE_FAILED;
    if (settings.diagnostics)
        std::fprintf(message_stream, translate("%d-bit %s key written to file '%s'.\n"), mpi_bits(n),
                     secret ? "secret" : "public", path);
    return 0;
}

}  // namespace vek
