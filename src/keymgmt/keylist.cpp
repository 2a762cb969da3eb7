#include "keymgmt/keylist.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdio_ext.h>

#include "keymgmt/keyview.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/usage.h"
#include "support/globals.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/timefmt.h"
#include "support/translate.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

constexpr std::uint32_t SECONDS_PER_DAY = 86400;

// Where the user ID column starts on the lines after a key's first.
constexpr char USER_ID_INDENT[] = "                              ";

const char* usage_text(int usage) {
    if (usage == USAGE_ENCRYPT_ONLY) return translate("ENCRyption only\n");
    if (usage == USAGE_SIGN_ONLY) return translate("SIGNature only\n");
    return "\n";
}

char identification_mark(int status, std::uint8_t sig_class) {
    if (status != 0) return '?';
    switch (sig_class) {
        case 0x11:
            return '-';
        case 0x12:
            return '+';
        case 0x13:
            return '*';
        default:
            return ' ';
    }
}

// What the walk knows of the key it is in.
struct listed_key {
    bool present = false;
    bool secret = false;
    int ctb = 0;
    int status = 0;  // the certificate's read result
    bool revoked = false;
    bool disabled = false;
    bool trust_read = false;        // the packet after the certificate was looked at
    bool past_certificate = false;  // a packet other than the key's trust came after it
    bool shown = false;             // a matching user ID was listed
    int bits = 0;
    long position = 0;  // of the certificate
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
};

void print_key_line(std::FILE* out, const listed_key& key, const char* uid) {
    std::uint16_t days = key.validity;
    std::uint32_t created = key.created;
    const int usage = check_key_usage(uid, nullptr, &created, &days);
    const char* type = key.ctb == CTB_PUBLIC_KEY_BYTE   ? translate("pub")
                       : key.ctb == CTB_SECRET_KEY_BYTE ? translate("sec")
                                                        : "???";
    std::fputs(type, out);
    const char* marker = key.status != 0                ? "? "
                         : key.disabled                 ? "- "
                         : usage == USAGE_NOT_YET_VALID ? "< "
                         : usage == USAGE_EXPIRED       ? "> "
                                                        : "  ";
    char date[DATE_TEXT_SIZE];
    // "%s%4d/%s %s " laid out by hand: this is the line of every key.
    char bits[5] = "    ";
    for (int v = key.bits % 10000, i = 3; i >= 0; --i, v /= 10) {
        bits[i] = static_cast<char>('0' + v % 10);
        if (v < 10) break;
    }
    std::fputs(marker, out);
    std::fputs(bits, out);
    std::fputc('/', out);
    std::fputs(key_id_text(key.id), out);
    std::fputc(' ', out);
    std::fputs(date_string(key.created, date), out);
    std::fputc(' ', out);
    if (key.revoked) {
        std::fputs(translate("*** KEY REVOKED ***\n"), out);
        std::fputs(USER_ID_INDENT, out);
    }
    std::fputs(uid, out);
    std::fputc('\n', out);
    if (days != 0) {
        date_string(key.created + static_cast<std::uint32_t>(days) * SECONDS_PER_DAY, date);
        std::fprintf(out, translate("           Expire: %s%s"), date, " ");
        std::fputs(usage_text(usage), out);
    } else if (usage == USAGE_ENCRYPT_ONLY || usage == USAGE_SIGN_ONLY) {
        std::fputs(translate("                    no expire "), out);
        std::fputs(usage_text(usage), out);
    }
}

void print_signature_line(std::FILE* out, int status, std::uint8_t sig_class, const std::uint8_t* signer) {
    char name[USER_ID_BUFFER] = "";
    const char* found = status == 0 ? user_lookup(signer) : nullptr;
    const bool known = found != nullptr;
    if (known) printable_copy(name, sizeof name, found);
    if (!known && !settings.UNKNOWN_CERTS) return;
    std::fputs(status == 0 && sig_class == 0x30 ? translate("rev") : translate("sig"), out);
    std::fprintf(out, "%c      %s             ", identification_mark(status, sig_class), key_id_text(signer));
    if (known)
        std::fprintf(out, "%s\n", name);
    else
        std::fputs(translate("(Unknown signator, can't be checked)\n"), out);
}

// The fingerprint line of the key whose certificate is at `position`: its
// integers are read only for a key that is listed. The walk's offset and
// the working precision are kept.
void print_key_fingerprint(keyring_reader& f, long position, std::FILE* out) {
    const long here = f.tell();
    const int saved_precision = precision_units;
    mpi n, e;
    if (f.seek(position) == 0 && parse_keyring_packet(f, nullptr, {.n = n, .e = e}) == 0) {
        std::uint8_t fingerprint[16];
        key_fingerprint(n, e, fingerprint);
        FILE* saved = message_stream;
        message_stream = out;
        print_fingerprint(fingerprint, true);
        message_stream = saved;
    }
    select_precision(saved_precision);
    (void)f.seek(here);
}

}  // namespace

bool listed_signer_name(const char* ring, const unsigned char* signer, char* name) {
    const int saved = precision_units;
    char path[SETTING_PATH_CAPACITY];
    bool found = false;
    for (const char* candidate : {ring, static_cast<const char*>(settings.PUBRING)}) {
        if (candidate == nullptr || candidate[0] == '\0') continue;
        std::snprintf(path, sizeof path, "%s", candidate);
        name[0] = '\0';
        if (keyring_find_key(FIND_QUIET, path, sizeof path, nullptr, signer, nullptr, nullptr, name, nullptr,
                             nullptr) == 0 &&
            name[0] != '\0') {
            found = true;
            break;
        }
    }
    select_precision(saved);
    if (found) make_printable(name);
    return found;
}

int list_matching_keys(keyring_reader& f, std::FILE* out, const char* search, const char* ring, bool signatures,
                       bool fingerprints, int* count) {
    int ctb = EOF;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE] = {};
    std::uint8_t trust = 0;
    std::uint8_t sig_class = 0;
    std::uint8_t key_id[KEYFRAGSIZE] = {};
    int bits = 0;
    const keyring_fields fields{.ctb = &ctb,
                                .created = &created,
                                .validity = &validity,
                                .user_id = uid,
                                .signer_key_id = signer,
                                .trust = &trust,
                                .sig_class = &sig_class,
                                .key_id = key_id,
                                .modulus_bits = &bits};
    user_id_search ready;
    prepare_user_id_search(ready, search);
    listed_key key;
    bool matching = false;  // the last user ID matched
    for (;;) {
        const long position = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) return 0;
        if (status < KEYRING_EOF && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), ring);
            return status;
        }
        if (status != 0) {
            std::memset(signer, 0, sizeof signer);
            created = 0;
        }
        if (is_key_certificate(ctb)) {
            key = listed_key{};
            key.present = true;
            key.ctb = ctb;
            key.secret = ctb == CTB_SECRET_KEY_BYTE;
            key.status = status;
            key.created = created;
            key.validity = validity;
            key.position = position;
            // An unreadable key counts as key ID 0 for searches too.
            if (status == 0) {
                key.bits = bits;
                std::memcpy(key.id, key_id, KEYFRAGSIZE);
            }
            matching = false;
            continue;
        }
        if (!key.present) continue;
        if (ctb == CTB_TRUST_BYTE) {
            if (!key.trust_read && !key.past_certificate && status == 0 && (trust & TRUST_DISABLED_BIT) != 0)
                key.disabled = true;
            key.trust_read = true;
            continue;
        }
        if (ctb == CTB_USER_ID_BYTE) {
            key.past_certificate = true;
            matching = status == 0 && user_id_search_matches(ready, uid, key.id);
            if (!matching) continue;
            make_printable(uid);
            if (!key.shown) {
                key.shown = true;
                ++*count;
                print_key_line(out, key, uid);
                if (fingerprints && key.status == 0) print_key_fingerprint(f, key.position, out);
            } else {
                std::fputs(USER_ID_INDENT, out);
                std::fputs(uid, out);
                std::fputc('\n', out);
            }
            continue;
        }
        if (is_signature_ctb(ctb)) {
            if (!key.past_certificate) {
                // Only the owner's compromise certificate stands before the
                // first user ID.
                if (status == 0 && sig_class == KEY_COMPROMISE_CLASS) key.revoked = true;
                key.past_certificate = true;
                continue;
            }
            if (signatures && matching) print_signature_line(out, status, sig_class, signer);
            continue;
        }
        // Comments print nothing.
    }
}

int list_keyring(const char* search, const char* ring, bool signatures, bool fingerprints) {
    keyring_reader f;
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    if (signatures) {
        keyring_list_add(ring);
        keyring_list_add(nullptr);
        (void)user_lookup_build();
    }
    std::FILE* saved = message_stream;
    message_stream = stdout;
    // With -m the listing is caught and shown through the pager.
    const bool paged = settings.display_only && begin_paged_output() == 0;
    std::FILE* out = message_stream;
    // One line per key: the stream's lock is taken once, not per call.
    const int locking = __fsetlocking(out, FSETLOCKING_BYCALLER);
    const bool searching = search != nullptr && search[0] != '\0';
    if (!settings.quiet) {
        std::fprintf(out, translate("\nKey ring: '%s'"), ring);
        if (searching) {
            char shown[USER_ID_BUFFER];
            std::fprintf(out, translate(", looking for user ID \"%s\"."), printable_copy(shown, sizeof shown, search));
        }
    }
    std::fputc('\n', out);
    std::fputs(translate("Type Bits/KeyID    Date       User ID\n"), out);
    int count = 0;
    const int result = list_matching_keys(f, out, search, ring, signatures, fingerprints, &count);
    f.close();
    if (signatures) user_lookup_close();
    if (count == 1)
        std::fputs(translate("1 matching key found.\n"), out);
    else
        std::fprintf(out, translate("%d matching keys found.\n"), count);
    std::fflush(out);
    if (locking == FSETLOCKING_INTERNAL) (void)__fsetlocking(out, FSETLOCKING_INTERNAL);
    if (paged) (void)end_paged_output();
    message_stream = saved;
    if (result < 0) return result;
    if (!searching) return 0;
    return count == 0 ? LIST_NO_MATCH : count == 1 ? LIST_ONE_MATCH : LIST_SEVERAL_MATCHES;
}

}  // namespace vek
