#include "trust/trustlist.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/translate.h"
#include "trust/trustbyte.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

int longest(const char* (*name)(int), int count) {
    int width = 0;
    for (int i = 0; i < count; ++i) {
        const int w = static_cast<int>(std::strlen(name(i)));
        if (w > width) width = w;
    }
    return width;
}

// `text` then spaces up to `width` columns, as "%-*s" prints it.
void put_left(std::FILE* out, const char* text, int width) {
    std::fputs(text, out);
    for (int w = static_cast<int>(std::strlen(text)); w < width; ++w) std::fputc(' ', out);
}

void put_spaces(std::FILE* out, int count) {
    for (int i = 0; i < count; ++i) std::fputc(' ', out);
}

}  // namespace

int list_trust(const char* keyring) {
    keyring_reader ring;
    if (!ring.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    const int saved_precision = precision_units;
    const int w1 = longest(owner_trust_name, 8);
    const int w2 = longest(validity_name, 4);
    keyring_list_add(keyring);
    (void)user_lookup_build();
    std::fputs(translate("  KeyID    Trust     Validity  User ID\n"), message_stream);
    std::FILE* out = message_stream;
    // Several calls a line: the stream's lock is taken once, not per call.
    const int locking = __fsetlocking(out, FSETLOCKING_BYCALLER);

    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    std::uint8_t id[KEYFRAGSIZE] = {};
    std::uint8_t key_id[KEYFRAGSIZE] = {};
    char marker = ' ';
    int owner = 0;
    int user_ids = 0;
    bool in_key = false;
    int result = 0;
    for (;;) {
        const int status = parse_keyring_packet(
            ring, nullptr, {.ctb = &ctb, .user_id = uid, .signer_key_id = signer, .key_id = key_id});
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            result = status;
            break;
        }
        if (status < 0) {
            if (is_key_certificate(ctb)) in_key = false;
            continue;
        }
        const bool public_key = ctb == CTB_PUBLIC_KEY_BYTE;
        if (!public_key && ctb != CTB_USER_ID_BYTE && !is_signature_ctb(ctb)) {
            if (ctb == CTB_SECRET_KEY_BYTE) in_key = false;
            continue;
        }
        if (!public_key && !in_key) continue;
        std::uint8_t trust = 0;
        const int t = trust_after_packet(ring, &trust);
        if (t != 0 && !is_signature_ctb(ctb)) {
            result = KEYRING_NOT_TRUST;
            break;
        }
        if (public_key) {
            std::memcpy(id, key_id, KEYFRAGSIZE);
            marker = (trust & TRUST_AXIOMATIC) != 0 ? '*' : ' ';
            owner = trust & OWNER_TRUST_MASK;
            user_ids = 0;
            in_key = true;
        } else if (is_signature_ctb(ctb)) {
            if (user_ids == 0) {
                marker = '#';
                continue;
            }
            if (t != 0) continue;
            std::fputc((trust & SIG_ON_CHAIN) != 0 ? 'c' : ' ', out);
            std::fputs("          ", out);
            put_left(out, owner_trust_name(trust & SIG_TRUST_MASK), w1);
            put_spaces(out, 1 + w2 + 2);
            if (const char* name = user_lookup(signer)) {
                char shown[USER_ID_BUFFER];
                const std::size_t length = strnlen(name, sizeof shown - 1);
                std::memcpy(shown, name, length);
                shown[length] = '\0';
                make_printable(shown);
                std::fputs(shown, out);
                std::fputc('\n', out);
            } else {
                std::fprintf(out, translate("(KeyID: %s)\n"), key_id_text(signer));
            }
        } else {
            if (user_ids++ == 0) {
                std::fputc(marker, out);
                std::fputc(' ', out);
                std::fputs(key_id_text(id), out);
                std::fputc(' ', out);
                put_left(out, owner_trust_name(owner), w1);
                std::fputc(' ', out);
            } else {
                std::fputs("  ", out);
                std::fputs("        ", out);
                put_spaces(out, 1 + w1 + 1);
            }
            put_left(out, validity_name(trust & KEY_VALIDITY_MASK), w2);
            std::fputc(' ', out);
            if (user_ids > 1) std::fputc(' ', out);
            make_printable(uid);
            std::fputs(uid, out);
            std::fputc('\n', out);
        }
    }
    if (locking == FSETLOCKING_INTERNAL) (void)__fsetlocking(out, FSETLOCKING_INTERNAL);
    user_lookup_close();
    ring.close();
    select_precision(saved_precision);
    return result;
}

}  // namespace vek
