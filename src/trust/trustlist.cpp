#include "trust/trustlist.h"

#include <cstdio>
#include <cstring>
#include <stdio_ext.h>

#include "crypto/mpi.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "support/globals.h"
#include "support/listline.h"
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
void put_left(line_buffer& line, const char* text, int width) {
    const std::size_t length = std::strlen(text);
    line_put(line, text, length);
    if (static_cast<int>(length) < width) line_spaces(line, static_cast<std::size_t>(width) - length);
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
    line_buffer line;
    line.out = out;
    kept_translation unknown_signer;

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
            line_char(line, (trust & SIG_ON_CHAIN) != 0 ? 'c' : ' ');
            line_spaces(line, 10);
            put_left(line, owner_trust_name(trust & SIG_TRUST_MASK), w1);
            line_spaces(line, static_cast<std::size_t>(1 + w2 + 2));
            if (const char* name = user_lookup(signer)) {
                line_put_printable(line, name, USER_ID_BUFFER - 1);
                line_char(line, '\n');
            } else {
                line_put_format(line, kept_text(unknown_signer, "(KeyID: %s)\n").text, key_id_text(signer));
            }
            line_flush(line);
        } else {
            if (user_ids++ == 0) {
                line_char(line, marker);
                line_char(line, ' ');
                line_put(line, key_id_text(id), KEY_ID_TEXT_SIZE - 1);
                line_char(line, ' ');
                put_left(line, owner_trust_name(owner), w1);
                line_char(line, ' ');
            } else {
                line_spaces(line, static_cast<std::size_t>(2 + 8 + 1 + w1 + 1));
            }
            put_left(line, validity_name(trust & KEY_VALIDITY_MASK), w2);
            line_char(line, ' ');
            if (user_ids > 1) line_char(line, ' ');
            const std::size_t length = make_printable(uid);
            line_put(line, uid, length);
            line_char(line, '\n');
            line_flush(line);
        }
    }
    if (locking == FSETLOCKING_INTERNAL) (void)__fsetlocking(out, FSETLOCKING_INTERNAL);
    user_lookup_close();
    ring.close();
    select_precision(saved_precision);
    return result;
}

}  // namespace vek
