#include "keymgmt/keyremove.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "keymgmt/keylist.h"
#include "keymgmt/ringcopy.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "support/ask.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/keymaint.h"

namespace vek {

namespace {

// Writes `ring` without the bytes from `cut_start` to `cut_end` into a new
// temporary file beside it and installs that as the keyring, after the
// maintenance pass over the copy when `maintain`. The caller holds the
// lock. Returns 0 or -1.
int rewrite_without(const char* ring, long cut_start, long cut_end, bool secret, bool maintain) {
    set_temp_home(ring);
    const char* made = tempfile(secret ? TEMP_WIPE : 0);
    if (made == nullptr) return -1;
    char temp[PATH_MAX];
    std::snprintf(temp, sizeof temp, "%s", made);
    keyring_reader in;
    const bool opened = in.open(ring);
    std::FILE* out = std::fopen(temp, "wb");
    bool ok = opened && out != nullptr && copy_packet_bytes(in, 0, cut_start, out) == 0 && in.seek(cut_end) == 0 &&
              copy_rest(in, out) == 0;
    in.close();
    if (out != nullptr && !close_written(out)) ok = false;
    if (ok && maintain) (void)maint_update(temp, nullptr);
    if (ok && replace_with_backup(temp, ring) == 0) return 0;
    rmtemp(temp);
    return -1;
}

// The end of the packets of the key whose certificate ends at `after`: the
// next certificate, the end of the file, or an unreadable packet.
long key_end(keyring_reader& f, long after, int* user_ids) {
    int ctb = EOF;
    *user_ids = 0;
    (void)f.seek(after);
    for (;;) {
        const long at = f.tell();
        const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb});
        if (status != 0 && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) return at;
        if (is_key_certificate(ctb)) return at;
        if (ctb == CTB_USER_ID_BYTE) ++*user_ids;
    }
}

// Removes from one keyring; steps 2 to 7 of a removal. `found` tells
// whether the key was there at all.
int remove_from(const char* search, char* ring, std::size_t capacity, bool secret, bool public_ring) {
    char shown[USER_ID_BUFFER];
    printable_copy(shown, sizeof shown, search);
    std::fprintf(message_stream, translate("\nRemoving from key ring: '%s'"), ring);
    std::fprintf(message_stream, translate(", userid \"%s\".\n"), shown);

    rewrite_lock lock;
    if (lock_for_rewrite(lock, ring) != 0) return -1;
    char uid[USER_ID_BUFFER];
    std::snprintf(uid, sizeof uid, "%s", search);
    key_location where;
    const int flags = FIND_QUIET | FIND_SHOW | (secret ? FIND_SECRET_RING : 0);
    const int found = keyring_find_key(flags, ring, capacity, &where, nullptr, nullptr, nullptr, uid, nullptr, nullptr);
    if (found != 0 && found != KEYRING_MALFORMED && found != KEYRING_UNSUPPORTED) {
        std::fprintf(message_stream, translate("\n\aKey not found in key ring '%s'.\n"), ring);
        return 0;
    }
    keyring_reader f;
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    int user_ids = 0;
    const long end = key_end(f, where.position + where.length, &user_ids);
    long cut_start = where.position, cut_end = end;
    bool whole_key = true;
    bool confirmed = false;
    if (user_ids > 1) {
        std::fputs(translate("\nKey has more than one user ID.\nDo you want to remove the whole key (y/N)? "),
                   message_stream);
        std::fflush(message_stream);
        confirmed = ask_yes_no('n');
        if (!confirmed) {
            whole_key = false;
            bool chosen = false;
            int ctb = EOF;
            char text[USER_ID_BUFFER];
            (void)f.seek(where.position + where.length);
            while (!chosen) {
                const long at = f.tell();
                const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .user_id = text});
                if ((status != 0 && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) ||
                    is_key_certificate(ctb) || at >= end)
                    break;
                if (ctb != CTB_USER_ID_BYTE || status != 0) continue;
                make_printable(text);
                std::fprintf(message_stream, translate("Remove \"%s\" (y/N)? "), text);
                std::fflush(message_stream);
                if (!ask_yes_no('n')) continue;
                chosen = true;
                cut_start = at;
                cut_end = end;
                // The user ID's trust packet and signatures go with it.
                for (;;) {
                    const long next = f.tell();
                    const int s = parse_keyring_packet(f, nullptr, {.ctb = &ctb});
                    if (next >= end || s == KEYRING_EOF || ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb) ||
                        (s != 0 && s != KEYRING_MALFORMED && s != KEYRING_UNSUPPORTED)) {
                        cut_end = next < end ? next : end;
                        break;
                    }
                }
            }
            if (!chosen) {
                f.close();
                std::fputs(translate("\nNo more user ID's\n"), message_stream);
                return -1;
            }
            confirmed = true;
        }
    }
    f.close();
    if (!confirmed && !settings.FORCE) {
        std::fputs(translate("\nAre you sure you want this key removed (y/N)? "), message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) return -1;
    }
    if (rewrite_without(ring, cut_start, cut_end, secret, public_ring) != 0) return -1;
    std::fputs(
        whole_key ? translate("\nKey removed from key ring.\n") : translate("\nUser ID removed from key ring.\n"),
        message_stream);
    return 0;
}

}  // namespace

int remove_key_or_user_id(const char* search, char* ring, std::size_t capacity, bool also_secret) {
    if (search == nullptr || search[0] == '\0') return -1;
    (void)add_extension_if_none(ring, capacity, ".vek");
    const bool secret = std::strcmp(ring, settings.SECRING) == 0;
    if (remove_from(search, ring, capacity, secret, also_secret) != 0) return -1;
    if (!also_secret) return 0;

    char secring[SETTING_PATH_CAPACITY];
    std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
    char uid[USER_ID_BUFFER];
    std::snprintf(uid, sizeof uid, "%s", search);
    if (keyring_find_key(FIND_QUIET | FIND_SECRET_RING, secring, sizeof secring, nullptr, nullptr, nullptr, nullptr,
                         uid, nullptr, nullptr) != 0)
        return 0;
    std::fputs(translate("\nKey or user ID is also present in secret keyring.\nDo you also want to remove it from "
                         "the secret keyring (y/N)? "),
               message_stream);
    std::fflush(message_stream);
    if (!ask_yes_no('n')) return 0;
    (void)remove_from(search, secring, sizeof secring, true, false);
    return 0;
}

int prune_signatures(const char* search, char* ring, std::size_t capacity) {
    if (search == nullptr || search[0] == '\0') return -1;
    (void)add_extension_if_none(ring, capacity, ".vek");
    char shown[USER_ID_BUFFER];
    printable_copy(shown, sizeof shown, search);
    std::fprintf(message_stream, translate("\nRemoving signatures from userid '%s' in key ring '%s'\n"), shown, ring);

    rewrite_lock lock;
    if (lock_for_rewrite(lock, ring) != 0) return -1;
    char uid[USER_ID_BUFFER];
    std::snprintf(uid, sizeof uid, "%s", search);
    key_location where;
    long uid_at = 0, uid_length = 0;
    if (keyring_find_key(FIND_QUIET | FIND_SHOW, ring, capacity, &where, nullptr, nullptr, nullptr, uid, nullptr,
                         nullptr) != 0 ||
        find_user_id_in_key(ring, where.position, search, false, &uid_at, &uid_length) != 0) {
        std::fprintf(message_stream, translate("\n\aKey not found in key ring '%s'.\n"), ring);
        return 0;
    }
    keyring_reader f;
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    int ctb = EOF;
    std::uint8_t signer[KEYFRAGSIZE] = {};
    std::uint8_t sig_class = 0;
    const keyring_fields fields{.ctb = &ctb, .signer_key_id = signer, .sig_class = &sig_class};
    const long sigs_from = uid_at + uid_length;
    auto end_of_user_id = [&](int status) {
        return status == KEYRING_EOF || ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb) ||
               (status != 0 && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED);
    };
    int count = 0;
    (void)f.seek(sigs_from);
    for (;;) {
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (end_of_user_id(status)) break;
        if (is_signature_ctb(ctb)) ++count;
    }
    if (count == 0) {
        f.close();
        std::fputs(translate("\nKey has no signatures to remove.\n"), message_stream);
        return 0;
    }
    std::fprintf(message_stream, translate("\nKey has %d signature(s):\n"), count);

    set_temp_home(ring);
    const char* made = tempfile(0);
    if (made == nullptr) {
        f.close();
        return -1;
    }
    char temp[PATH_MAX];
    std::snprintf(temp, sizeof temp, "%s", made);
    std::FILE* out = std::fopen(temp, "wb");
    bool ok = out != nullptr && copy_packet_bytes(f, 0, sigs_from, out) == 0;
    int removed = 0;
    bool dropping = false;
    while (ok) {
        const long at = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (end_of_user_id(status)) {
            ok = f.seek(at) == 0;
            break;
        }
        const long next = f.tell();
        if (is_signature_ctb(ctb)) {
            if (status != 0) std::memset(signer, 0, sizeof signer);
            std::fputs(status == 0 && sig_class == 0x30 ? translate("rev") : translate("sig"), message_stream);
            std::fprintf(message_stream, "%c     %s               ", status == 0 ? ' ' : '?', key_id_text(signer));
            char name[USER_ID_BUFFER];
            if (status == 0 && listed_signer_name(ring, signer, name))
                std::fprintf(message_stream, "%s\n", name);
            else
                std::fputs(translate("(Unknown signator, can't be checked)\n"), message_stream);
            std::fputs(translate("Remove this signature (y/N)? "), message_stream);
            std::fflush(message_stream);
            dropping = ask_yes_no('n');
            if (dropping) ++removed;
        }
        if (!dropping) ok = copy_packet_bytes(f, at, next, out) == 0;
        (void)f.seek(next);
    }
    ok = ok && copy_rest(f, out) == 0;
    f.close();
    if (out != nullptr && !close_written(out)) ok = false;
    if (!ok) {
        rmtemp(temp);
        return -1;
    }
    if (removed == 0) {
        // Nothing changed: the keyring is left as it is.
        rmtemp(temp);
        std::fputs(translate("\nNo key signatures removed.\n"), message_stream);
        return 0;
    }
    if (replace_with_backup(temp, ring) != 0) {
        rmtemp(temp);
        return -1;
    }
    std::fprintf(message_stream, translate("\n%d key signature(s) removed.\n"), removed);
    return 0;
}

}  // namespace vek
