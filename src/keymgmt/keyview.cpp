#include "keymgmt/keyview.h"

#include <cstring>

#include "packet/framing.h"
#include "packet/usage.h"
#include "platform/wipe.h"
#include "support/globals.h"
#include "support/listline.h"
#include "support/printable.h"
#include "support/timefmt.h"
#include "support/translate.h"
#include "trust/trustbyte.h"

namespace vek {

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// Restores the file offset and the working precision on every way out.
struct position_guard {
    keyring_reader& f;
    long offset;
    int precision;
    explicit position_guard(keyring_reader& file) : f(file), offset(file.tell()), precision(precision_units) {}
    ~position_guard() {
        select_precision(precision);
        (void)f.seek(offset);
    }
    position_guard(const position_guard&) = delete;
    position_guard& operator=(const position_guard&) = delete;
};

void feed_magnitude(md5_context& ctx, const mp_unit* x) {
    std::uint8_t wire[MPI_WIRE_MAX];
    const std::size_t n = mpi_to_wire(wire, x);
    md5_feed(ctx, wire + 2, n);
    wipe(wire, sizeof wire);
}

const char* usage_words(int usage) {
    if (usage == USAGE_ENCRYPT_ONLY) return translate("ENCRyption only\n");
    if (usage == USAGE_SIGN_ONLY) return translate("SIGNature only\n");
    return "\n";
}

const char* certification_label(int sig_class) {
    switch (sig_class) {
        case 0x10:
            return translate("  Certified by: ");
        case 0x11:
            return translate("   Low Cert by: ");
        case 0x12:
            return translate("Medium Cert by: ");
        case 0x13:
            return translate("  High Cert by: ");
        case 0x30:
            return translate("    Revoked by: ");
        default:
            return translate("  Unknown type: ");
    }
}

}  // namespace

void key_fingerprint(const mp_unit* n, const mp_unit* e, std::uint8_t fingerprint[MD5_DIGEST_SIZE]) {
    md5_context ctx;
    md5_start(ctx);
    feed_magnitude(ctx, n);
    feed_magnitude(ctx, e);
    md5_finish(fingerprint, ctx);
}

void put_fingerprint_line(line_buffer& line, const char* label, std::size_t label_length,
                          const std::uint8_t fingerprint[MD5_DIGEST_SIZE], bool padded) {
    // "%*s" then " %02X" per byte, laid out by hand.
    const std::size_t width = padded ? 29 : 1;
    if (label_length < width) line_spaces(line, width - label_length);
    line_put(line, label, label_length);
    static constexpr char digits[] = "0123456789ABCDEF";
    char hex[3 * MD5_DIGEST_SIZE + 2];
    std::size_t n = 0;
    for (std::size_t i = 0; i < MD5_DIGEST_SIZE; ++i) {
        if (i == 8) hex[n++] = ' ';
        hex[n++] = ' ';
        hex[n++] = digits[fingerprint[i] >> 4];
        hex[n++] = digits[fingerprint[i] & 15];
    }
    hex[n++] = '\n';
    line_put(line, hex, n);
}

void print_fingerprint(const std::uint8_t fingerprint[MD5_DIGEST_SIZE], bool padded) {
    line_buffer line;
    line.out = message_stream;
    const char* label = translate("Key fingerprint =");
    put_fingerprint_line(line, label, std::strlen(label), fingerprint, padded);
    line_flush(line);
}

void print_signer_name(keyring_reader& f, const std::uint8_t signer[KEYFRAGSIZE]) {
    position_guard guard(f);
    (void)f.seek(0);
    int ctb = EOF;
    mpi n;
    char uid[USER_ID_BUFFER];
    const keyring_fields fields{.ctb = &ctb, .user_id = uid, .n = n};
    bool found = false;
    for (;;) {
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) break;
        if (is_key_certificate(ctb)) {
            if (found) break;  // the signer's key has no user ID
            std::uint8_t id[KEYFRAGSIZE];
            key_id_of_modulus(n, id);
            found = status == 0 && std::memcmp(id, signer, KEYFRAGSIZE) == 0;
        } else if (found && ctb == CTB_USER_ID_BYTE && status == 0) {
            make_printable(uid);
            std::fprintf(message_stream, "%s\n", uid);
            return;
        } else if (found && status < 0) {
            break;
        }
    }
    std::fprintf(message_stream, translate("(KeyID: %s)\n"), key_id_text(signer));
}

int describe_key(keyring_reader& f, long key_position, int flags) {
    position_guard guard(f);
    if (f.seek(key_position) != 0) return KEYRING_EOF;

    int ctb = EOF;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char uid[USER_ID_BUFFER];
    mpi n, e;
    std::uint8_t signer[KEYFRAGSIZE] = {};
    std::uint8_t trust = 0;
    std::uint8_t sig_class = 0;
    const keyring_fields fields{.ctb = &ctb,
                                .created = &created,
                                .validity = &validity,
                                .user_id = uid,
                                .n = n,
                                .e = e,
                                .signer_key_id = signer,
                                .trust = &trust,
                                .sig_class = &sig_class};

    bool have_key = false, secret = false, revoked = false, disabled = false;
    // Trust details need the trust packets of a public keyring.
    const bool want_trust = (flags & DESCRIBE_TRUST) != 0;
    bool trust_known = false;
    std::uint8_t key_trust = 0;
    int key_status = 0;
    int user_ids = 0;
    int bits = 0;
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint8_t fingerprint[MD5_DIGEST_SIZE] = {};
    std::uint32_t key_created = 0;
    std::uint16_t key_validity = 0;
    char date[DATE_TEXT_SIZE];
    int result = 0;

    for (;;) {
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            result = status;
            break;
        }
        if (is_key_certificate(ctb)) {
            if (have_key) break;
            have_key = true;
            secret = ctb == CTB_SECRET_KEY_BYTE;
            key_status = status;
            key_created = created;
            key_validity = validity;
            if (status == 0) {
                bits = mpi_bits(n);
                key_id_of_modulus(n, id);
                if ((flags & DESCRIBE_FINGERPRINT) != 0) key_fingerprint(n, e, fingerprint);
            }
            continue;
        }
        if (!have_key) break;
        if (ctb == CTB_TRUST_BYTE) {
            if (status == 0 && key_status == 0 && user_ids == 0 && (trust & TRUST_DISABLED_BIT) != 0) disabled = true;
            if (status == 0 && user_ids == 0 && !revoked && !trust_known) {
                trust_known = true;
                key_trust = trust;
            }
            continue;
        }
        if (is_signature_ctb(ctb) && user_ids == 0) {
            revoked = true;
            continue;
        }
        if (ctb == CTB_USER_ID_BYTE && status == 0) {
            std::uint16_t days = key_validity;
            const int usage = check_key_usage(uid, nullptr, &key_created, &days);
            make_printable(uid);  // a user ID from a file reaches the terminal
            if (++user_ids == 1) {
                if ((flags & DESCRIBE_UPDATED) != 0) {
                    std::fprintf(message_stream, translate("Updated keyID: 0x%s\n"), key_id_text(id));
                    break;
                }
                if ((flags & DESCRIBE_ONE_LINE) != 0) {
                    const char* marker = key_status != 0                ? "? "
                                         : revoked                      ? "# "
                                         : disabled                     ? "- "
                                         : usage == USAGE_NOT_YET_VALID ? "< "
                                         : usage == USAGE_EXPIRED       ? "> "
                                                                        : "  ";
                    std::fprintf(message_stream, "%s%s%4d/%s %s  %s\n", secret ? translate("sec") : translate("pub"),
                                 marker, bits, key_id_text(id), date_string(key_created, date), uid);
                    std::fprintf(message_stream, translate("           Expire: %s%s"),
                                 date_string(days != 0 ? key_created + days * SECONDS_PER_DAY : 0, date), "  ");
                    std::fputs(usage_words(usage), message_stream);
                    break;
                }
                std::fprintf(message_stream, translate("\nKey for user ID: %s\n"), uid);
                std::fprintf(message_stream, translate("%d-bit key, key ID %s, created %s\n"), bits, key_id_text(id),
                             date_string(key_created, date));
                if (key_status == KEYRING_MALFORMED)
                    std::fputs(translate("Bad key format.\n"), message_stream);
                else if (key_status == KEYRING_UNSUPPORTED)
                    std::fputs(translate("Unrecognized version.\n"), message_stream);
                else if ((flags & DESCRIBE_FINGERPRINT) != 0)
                    print_fingerprint(fingerprint, false);
                if (revoked) std::fputs(translate("Key has been revoked.\n"), message_stream);
                if (disabled) std::fputs(translate("Key is disabled.\n"), message_stream);
                if (usage == USAGE_NOT_YET_VALID || usage == USAGE_EXPIRED)
                    std::fputs(translate("Key is out of use.\n"), message_stream);
                if (usage == USAGE_ENCRYPT_ONLY)
                    std::fputs(translate("Key is an ENCRyption only key.\n"), message_stream);
                if (usage == USAGE_SIGN_ONLY) std::fputs(translate("Key is a SIGNature only key.\n"), message_stream);
                if (want_trust && trust_known)
                    if (const char* sentence = owner_trust_sentence(key_trust & OWNER_TRUST_MASK))
                        std::fputs(sentence, message_stream);
            } else {
                if (flags != 0) std::fputc('\n', message_stream);
                std::fprintf(message_stream, translate("Also known as: %s\n"), uid);
            }
            std::uint8_t uid_trust = 0;
            if (want_trust && trust_known && trust_after_packet(f, &uid_trust) == 0)
                std::fputs(validity_sentence(uid_trust & KEY_VALIDITY_MASK), message_stream);
            continue;
        }
        if (is_signature_ctb(ctb)) {
            if ((flags & DESCRIBE_UPDATED) != 0) {
                std::fprintf(message_stream, translate("Updated keyID: 0x%s\n"), key_id_text(id));
                break;
            }
            std::uint8_t sig_trust = 0;
            if ((flags & DESCRIBE_SIGNATURES) != 0 && want_trust && trust_known &&
                trust_after_packet(f, &sig_trust) == 0) {
                if (const char* sentence = signature_trust_sentence(sig_trust & SIG_TRUST_MASK)) {
                    std::fputs(sentence, message_stream);
                    if (status == 0)
                        print_signer_name(f, signer);
                    else
                        std::fputs("\n", message_stream);
                }
            } else if ((flags & DESCRIBE_SIGNATURES) != 0) {
                std::fputs(certification_label(status == 0 ? sig_class : -1), message_stream);
                if (status == 0)
                    print_signer_name(f, signer);
                else
                    std::fputs("\n", message_stream);
            }
        }
    }
    if (have_key && user_ids == 0 && !revoked && flags != DESCRIBE_UPDATED) {
        std::fprintf(message_stream, translate("\nWarning: keyid %4d/%s %s  has no user id!\n"), bits, key_id_text(id),
                     date_string(key_created, date));
        if (result == 0) result = -1;
    }
    wipe(fingerprint, sizeof fingerprint);
    return result;
}

}  // namespace vek
