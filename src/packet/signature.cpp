/*
 * Reads signature packets into signature_fields, builds new ones from a running MD5 context, and
 * checks key certifications against the signer's public key. Both readers copy the raw packet into
 * `packet` and hand it to one decoder, which records where the integer starts; the integer itself
 * is converted later, once the working precision fits the signer's modulus. verify_certification
 * goes from packet to signer lookup to check_certification, which does the RSA step and leaves the
 * verdict to judge_certification. Offsets in the decoder and the builder describe the same layout
 * and have to change together.
 */
#include "packet/signature.h"

#include "packet/ringreader.h"

#include <cstring>

#include "crypto/rsa.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/usage.h"
#include "support/globals.h"
#include "support/timefmt.h"
#include "support/translate.h"
#include "platform/wipe.h"

namespace vek {

namespace {

constexpr char UNSUPPORTED_TEXT[] = "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n";
constexpr char KEY_TOO_SHORT_TEXT[] = "\n\aError: RSA key length must be at least 256 bits.\n";

// The last second a signature may not be made in: 1991-01-01 07:59:59 UTC.
constexpr std::uint32_t CLOCK_SANITY_LIMIT = 662716799;
// Fixed fields of a body: version, hashed length, class, time, signer, two
// algorithm bytes, digest check, and the integer's bit count.
constexpr std::size_t FIXED_BODY = 1 + 1 + 1 + 4 + KEYFRAGSIZE + 1 + 1 + 2 + 2;
constexpr int ALGORITHM_RSA = 1;
constexpr int ALGORITHM_MD5 = 1;

// Prints that the format is not supported and returns `code`.
int report(int code) {
    std::fputs(translate(UNSUPPORTED_TEXT), message_stream);
    return code;
}

// Set while read_signature_packet_quietly reads.
bool quiet_reading = false;

// Offset of the body in a packet whose type byte is `ctb`.
std::size_t body_offset(int ctb) { return 1 + (static_cast<std::size_t>(1) << ctb_length_code(ctb)); }

}  // namespace

namespace {

// Stores the type byte and the length field of a signature packet in
// `out.packet`; returns the body length, or -1 when the packet cannot be a
// signature this reader takes.
long signature_header(int ctb, long length, signature_fields& out) {
    out.packet_length = 0;
    // The mask drops the two low bits, which hold the length code, so 0x88, 0x89 and 0x8A pass
    // here and 0x8B, which carries no length, is refused.
    if (ctb == EOF || (ctb & 0xFC) != 0x88 || ctb_length_code(ctb) == CTB_NO_LENGTH) return -1;
    // This bound keeps the caller's copy inside `packet`: the widest header is 5 bytes, and 5 +
    // 1055 is exactly SIGNATURE_PACKET_MAX.
    if (length < 0 || length > static_cast<long>(SIGNATURE_BODY_MAX)) return -1;
    const std::size_t at = body_offset(ctb);
    out.packet[0] = static_cast<std::uint8_t>(ctb);
    // Writes the length big-endian in the width the type byte announces. With 0x89 the body starts
    // at 3, so a length of 149 is stored as 00 (shift 8) and 95 hex (shift 0).
    for (std::size_t i = 1; i < at; ++i)
        out.packet[i] = static_cast<std::uint8_t>(static_cast<unsigned long>(length) >> (8 * (at - 1 - i)));
    return length;
}

// Declared ahead because the readers call it before its definition. The FILE reader leaves `quiet`
// at false, so its refusals print.
int decode_signature(signature_fields& out, bool message_signature, bool quiet = false);

}  // namespace

int read_signature_packet(std::FILE* file, signature_fields& out, bool message_signature) {
    // Stays 0 until the whole body is in, so that callers can tell a packet that was read and then
    // refused from one that was never complete.
    out.packet_length = 0;
    const int ctb = std::fgetc(file);
    // Tested before the length is read, since neither the end of the file nor a type byte without
    // a length has a length field to read.
    if (ctb == EOF || (ctb & 0xFC) != 0x88 || ctb_length_code(ctb) == CTB_NO_LENGTH) return SIG_MALFORMED;
    const long length = signature_header(ctb, read_packet_length(ctb, file), out);
    if (length < 0) return SIG_MALFORMED;
    const std::size_t at = body_offset(ctb);
    const std::size_t body = static_cast<std::size_t>(length);
    if (std::fread(out.packet + at, 1, body, file) != body) return SIG_MALFORMED;
    out.packet_length = at + body;
    return decode_signature(out, message_signature);
}

int read_signature_packet(keyring_reader& file, signature_fields& out, bool message_signature) {
    out.packet_length = 0;
    const int ctb = file.get();
    if (ctb == EOF || (ctb & 0xFC) != 0x88 || ctb_length_code(ctb) == CTB_NO_LENGTH) return SIG_MALFORMED;
    const std::size_t width = length_field_size(ctb);
    const std::uint8_t* field = file.take(width);
    if (field == nullptr) return SIG_MALFORMED;
    const long length = length_from_field(field, width);
    if (signature_header(ctb, length, out) < 0) return SIG_MALFORMED;
    const std::size_t at = body_offset(ctb);
    const std::size_t body = static_cast<std::size_t>(length);
    const std::uint8_t* bytes = file.take(body);
    if (bytes == nullptr) return SIG_MALFORMED;
    // The copy lets `out` outlive the reader: verify_certification goes on using the fields after
    // its reader has gone out of scope.
    std::memcpy(out.packet + at, bytes, body);
    out.packet_length = at + body;
    return decode_signature(out, message_signature, quiet_reading);
}

int read_signature_packet_quietly(keyring_reader& file, signature_fields& out) {
    quiet_reading = true;
    const int result = read_signature_packet(file, out, false);
    quiet_reading = false;
    return result;
}

namespace {

// The fields of the signature whose whole packet is in `out.packet`; with
// `quiet` no message is printed.
int decode_signature(signature_fields& out, bool message_signature, bool quiet) {
    const auto unsupported = [quiet](int code) { return quiet ? code : report(code); };
    const std::size_t at = body_offset(out.packet[0]);
    const std::size_t body = out.packet_length - at;
    // Version and hashed length must be present before the full minimum can be worked out from
    // them.
    if (body < 2) return SIG_MALFORMED;

    const std::uint8_t* b = out.packet + at;
    out.version = b[0];
    // The quiet path compares the version itself instead of calling check_version, so a change to
    // the accepted versions has to be made here too.
    if (quiet ? out.version != 2 && out.version != 3 : check_version(out.version) != 0) return SIG_UNSUPPORTED;
    out.hashed_length = b[1];
    if (out.hashed_length != 5 && !(message_signature && out.hashed_length == 7)) return unsupported(SIG_UNSUPPORTED);
    // The minimum is 21 bytes with hashed length 5 and 23 with 7. Every fixed offset read below
    // lies within it, including the integer's bit count.
    if (body < FIXED_BODY + static_cast<std::size_t>(out.hashed_length) - 5) return SIG_MALFORMED;
    // Kept byte for byte because the digest runs over these bytes; class and timestamp are also
    // taken apart below for the callers.
    std::memcpy(out.hashed, b + 2, static_cast<std::size_t>(out.hashed_length));
    out.sig_class = b[2];
    if (message_signature ? !is_message_class(out.sig_class) : !is_key_class(out.sig_class))
        return unsupported(SIG_UNSUPPORTED);
    out.timestamp = get_be32(b + 3);
    // With hashed length 5 the signer starts at body offset 7, the algorithms at 15 and 16, the
    // check bytes at 17 and 18, and the integer at 19, which is packet offset 22 after a 3-byte
    // header.
    std::size_t i = 2 + static_cast<std::size_t>(out.hashed_length);
    std::memcpy(out.signer, b + i, KEYFRAGSIZE);
    i += KEYFRAGSIZE;
    if (b[i] != ALGORITHM_RSA) return unsupported(SIG_BAD_PK_ALGORITHM);
    if (b[i + 1] != ALGORITHM_MD5) return unsupported(SIG_BAD_DIGEST_ALGORITHM);
    out.digest_check[0] = b[i + 2];
    out.digest_check[1] = b[i + 3];
    out.integer_offset = at + i + 4;
    return 0;
}

}  // namespace

int read_signature_integer(const signature_fields& sig, mp_unit* value) {
    // The zero test has to come first, because packet[0] holds nothing meaningful until a packet
    // has been read.
    if (sig.packet_length == 0 || ctb_length_code(sig.packet[0]) != CTB_LEN_2) return SIG_MALFORMED;
    if (sig.integer_offset + 2 > sig.packet_length) return SIG_MALFORMED;
    const std::uint8_t* wire = sig.packet + sig.integer_offset;
    const std::size_t available = sig.packet_length - sig.integer_offset;
    if (mpi_from_wire(value, wire, available) < 0) return SIG_MALFORMED;
    // Rounds the bit count up to bytes and demands an exact fit: 1021 bits give (1021 + 7) / 8 =
    // 128, so 130 bytes must remain. Trailing bytes make the packet malformed.
    const std::size_t magnitude = (static_cast<std::size_t>(get_be16(wire)) + 7) / 8;
    return 2 + magnitude == available ? 0 : SIG_MALFORMED;
}

int recover_signed_block(const mp_unit* value, const mp_unit* e, const mp_unit* n, std::uint8_t* block) {
    return rsa_check_block(block, RSA_MAX_BLOCK_BYTES, value, e, n);
}

int build_signature_packet(std::uint8_t* buffer, std::size_t capacity, md5_context& digest_so_far,
                           std::uint8_t sig_class, const signing_key& key, std::uint8_t* digest_out) {
    // Bits are rounded up to whole bytes, so a 249-bit modulus counts as 32 bytes and passes,
    // while 248 bits give 31 and are refused.
    if ((mpi_bits(key.n) + 7) / 8 < 32) {
        std::fputs(translate(KEY_TOO_SHORT_TEXT), message_stream);
        // The early returns come before md5_finish, so the context has to be wiped here by hand.
        wipe(&digest_so_far, sizeof digest_so_far);
        return -1;
    }
    const std::uint32_t now = current_timestamp();
    if (now <= CLOCK_SANITY_LIMIT) {
        std::fputs(translate("\n\aError: System clock/calendar is set wrong.\n"), message_stream);
        wipe(&digest_so_far, sizeof digest_so_far);
        return -1;
    }
    // The same five bytes go into the digest and later into the packet. Reading the clock a second
    // time for the packet could give another timestamp, and the signature would not verify.
    std::uint8_t hashed[5] = {sig_class};
    put_be32(hashed + 1, now);
    // Fed last, after the signed data already in the context; judge_certification digests in that
    // order too.
    md5_feed(digest_so_far, hashed, sizeof hashed);
    std::uint8_t digest[MD5_DIGEST_SIZE];
    md5_finish(digest, digest_so_far);

    if (!settings.quiet) {
        std::fputs(translate("Just a moment..."), message_stream);
        std::fflush(message_stream);
    }
    mpi signature;
    int rc =
        rsa_sign_block(signature, digest, static_cast<int>(MD5_DIGEST_SIZE), key.e, key.d, key.p, key.q, key.u, key.n);
    if (rc == 0 && !settings.quiet) {
        std::fputc('.', message_stream);
        std::fflush(message_stream);
    }
    if (rc == RSA_DATA_TOO_LONG) {
        std::fputs(translate(KEY_TOO_SHORT_TEXT), message_stream);
    } else if (rc != 0) {
        std::fprintf(message_stream, translate("\a\nUnexpected error %d signing\n"), rc);
    }
    std::uint8_t wire[MPI_WIRE_MAX];
    std::size_t magnitude = 0;
    if (rc == 0) {
        magnitude = mpi_to_wire(wire, signature);
        // Checked before anything is laid out. The integer's 2-byte bit count is already part of
        // FIXED_BODY, so a 128-byte magnitude needs 3 + 21 + 128 = 152 bytes.
        if (3 + FIXED_BODY + magnitude > capacity) rc = -1;
    }
    if (rc == 0) {
        std::uint8_t* b = buffer;
        // The length field counts the body without the 3 header bytes: for a 128-byte magnitude it
        // says 149 and the function returns 152.
        const std::size_t body = FIXED_BODY + magnitude;
        b[0] = make_ctb(CTB_SIGNATURE, CTB_LEN_2);
        put_be16(b + 1, static_cast<std::uint16_t>(body));
        b[3] = settings.packet_version;
        b[4] = 5;
        std::memcpy(b + 5, hashed, sizeof hashed);
        std::uint8_t id[KEYFRAGSIZE];
        key_id_of_modulus(key.n, id);
        std::memcpy(b + 10, id, KEYFRAGSIZE);
        b[18] = ALGORITHM_RSA;
        b[19] = ALGORITHM_MD5;
        // The first two digest bytes go out in the clear; judge_certification compares them with
        // the recovered block before it digests anything.
        b[20] = digest[0];
        b[21] = digest[1];
        std::memcpy(b + 22, wire, 2 + magnitude);
        rc = static_cast<int>(3 + body);
        if (digest_out != nullptr) std::memcpy(digest_out, digest, sizeof digest);
    } else {
        // Reached when signing failed or the packet did not fit, so the caller finds no partial
        // packet.
        wipe(buffer, capacity);
    }
    wipe(digest, sizeof digest);
    wipe(signature, sizeof signature);
    wipe(wire, sizeof wire);
    return rc;
}

int check_certification(keyring_reader* key_file, long key_position, long key_length, const char* user_id,
                        const signature_fields& sig, const certification_signer& signer) {
    mpi value;
    // The integer is converted at the working precision, so the caller must have set that from the
    // signer's modulus beforehand.
    if (read_signature_integer(sig, value) != 0) return SIG_MALFORMED;
    std::uint8_t block[RSA_MAX_BLOCK_BYTES];
    // A negative result is passed on as it is; judge_certification turns it into a result code
    // before it looks at `block`.
    const int length = recover_signed_block(value, signer.e, signer.n, block);
    return judge_certification(key_file, key_position, key_length, user_id, sig, signer, length, block);
}

int judge_certification(keyring_reader* key_file, long key_position, long key_length, const char* user_id,
                        const signature_fields& sig, const certification_signer& signer, int length,
                        const std::uint8_t* block) {
    // The signature, the block it holds and the digest are of public data:
    // nothing here is wiped.
    if (length < 0) {
        // Only two RSA codes are translated; other negative ones, such as -1, reach the caller
        // unchanged.
        return length == RSA_NOT_MD5 ? SIG_BAD_DIGEST_ALGORITHM : length == RSA_BAD_LAYOUT ? SIG_BAD_BLOCK : length;
    }
    if (length != static_cast<int>(MD5_DIGEST_SIZE) || std::memcmp(block, sig.digest_check, 2) != 0)
        return SIG_BAD_BLOCK;

    // Digest the key certificate, the user ID and the hashed fields.
    md5_context ctx;
    md5_start(ctx);
    int rc = 0;
    // The order matters: the null test guards the seek, and the length is bounded before it is
    // cast to an unsigned size. verify_certification passes null when the key file did not open,
    // which ends as SIG_MALFORMED.
    if (key_file == nullptr || key_length <= 0 || key_length > static_cast<long>(keyring_reader::MAX_TAKE) ||
        key_file->seek(key_position) != 0) {
        rc = SIG_MALFORMED;
    } else {
        // Takes the certificate as stored, type byte and length field included, so the same key
        // with its length written in another width would give another digest.
        const std::uint8_t* certificate = key_file->take(static_cast<std::size_t>(key_length));
        if (certificate == nullptr)
            rc = SIG_MALFORMED;
        else
            md5_feed(ctx, certificate, static_cast<std::size_t>(key_length));
    }
    std::uint8_t digest[MD5_DIGEST_SIZE];
    // A key compromise speaks for the key alone, so its digest leaves out the user ID even when
    // one is given. Otherwise the text goes in without its terminating zero.
    if (sig.sig_class != SIG_KEY_COMPROMISE && user_id != nullptr) md5_feed(ctx, user_id, std::strlen(user_id));
    md5_feed(ctx, sig.hashed, static_cast<std::size_t>(sig.hashed_length));
    md5_finish(digest, ctx);
    // The guard keeps SIG_MALFORMED from an unreadable certificate from being replaced by SIG_BAD,
    // as the digest is then incomplete and would not match.
    if (rc == 0 && std::memcmp(digest, block, MD5_DIGEST_SIZE) != 0) rc = SIG_BAD;
    if (rc != 0) return rc;

    std::uint32_t created = signer.created;
    std::uint16_t validity = signer.validity;
    // Asked only after the digest matched, because the timestamp is one of the hashed fields and
    // means nothing until the signature over it holds.
    const int usage = check_key_usage(signer.user_id, &sig.timestamp, &created, &validity);
    if (usage == USAGE_NOT_YET_VALID || usage == USAGE_EXPIRED) return SIG_OUTSIDE_VALIDITY;
    if (usage == USAGE_ENCRYPT_ONLY) return SIG_ENCRYPT_ONLY_KEY;
    return 0;
}

int verify_certification(const char* key_file, long key_position, long key_length, const char* user_id,
                         const char* sig_file, long sig_position, const char* signer_keyring, char* signer_user_id,
                         std::uint32_t* timestamp, std::uint8_t* sig_class) {
    signature_fields sig;
    int rc;
    {
        keyring_reader f;
        if (!f.open(sig_file)) return SIG_MALFORMED;
        rc = f.seek(sig_position) == 0 ? read_signature_packet(f, sig, false) : SIG_MALFORMED;
    }
    // A nonzero packet_length shows that the whole packet was read; SIG_MALFORMED is left out
    // because the body may have been too short to hold these fields.
    if (sig.packet_length > 0 && rc != SIG_MALFORMED) {
        // The class and time are known even when the packet is refused later.
        if (timestamp != nullptr) *timestamp = sig.timestamp;
        if (sig_class != nullptr) *sig_class = sig.sig_class;
    }
    if (rc != 0) return rc;

    char ring[SETTING_PATH_CAPACITY];
    // The lookup is given a buffer with its size, so it gets a local copy of the name, cut to fit
    // if longer.
    std::snprintf(ring, sizeof ring, "%s", signer_keyring);
    char signer[USER_ID_BUFFER] = "";
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    mpi n, e;
    // The size of the signer's modulus is unknown until the key is found, so the lookup starts at
    // the widest precision.
    select_precision(MPI_MAX_UNITS);
    rc = keyring_find_key(FIND_QUIET | FIND_MARK_REVOKED | FIND_INCLUDE_DISABLED, ring, sizeof ring, nullptr,
                          sig.signer, &created, &validity, signer, n, e);
    // Only a missing key gets a signature code of its own; the lookup's other codes go back as
    // they are.
    if (rc == KEY_NOT_FOUND) return SIG_SIGNER_UNKNOWN;
    if (rc != 0) return rc;
    // Handed out before the check, so a caller can name the signer even when the signature turns
    // out bad.
    if (signer_user_id != nullptr) std::snprintf(signer_user_id, USER_ID_BUFFER, "%s", signer);

    keyring_reader f;
    // A key file that does not open is noticed only after the RSA step, so a bad block is reported
    // ahead of it.
    rc = check_certification(f.open(key_file) ? &f : nullptr, key_position, key_length, user_id, sig,
                             {n, e, created, validity, signer});
    return rc;
}

}  // namespace vek
