/*
 * Finds keys, user IDs and signatures in keyring files and opens secret keys with a pass phrase.
 * keyring_find_key picks the file, asking for another name when allowed, and walk_keyring scans
 * it: a certificate leaves a key_state, and the user IDs after it are matched against a prepared
 * search. secret_key_unlock searches that way, then reopens the file and reads the certificate
 * without a cipher, with the listed keys and finally with typed phrases. The last two functions
 * search within one key, from offsets the caller already holds. Positions are byte offsets, so
 * they hold only while the file is unchanged.
 */
#include "packet/keyring.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "crypto/cfb.h"
#include "crypto/passphrase.h"
#include "keymgmt/keyview.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/timefmt.h"
#include "support/translate.h"

namespace vek {

namespace {

// A terminated, ASCII-lower-cased copy of `text` cut to USER_ID_MAX bytes.
void fold_copy(char (&to)[USER_ID_BUFFER], const char* text) {
    std::size_t i = 0;
    for (; i < USER_ID_MAX && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII letters only, whatever the locale says.
        to[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    to[i] = '\0';
}

bool key_ids_equal(const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, KEYFRAGSIZE) == 0; }

// Copies `from` into `to` (USER_ID_BUFFER bytes) when `to` is given.
void copy_user_id(char* to, const char* from) {
    if (to == nullptr) return;
    std::strncpy(to, from, USER_ID_BUFFER - 1);
    to[USER_ID_BUFFER - 1] = '\0';
}

// Everything one key certificate of the walk leaves for its user IDs.
struct key_state {
    bool present = false;
    // Set for a disabled key or a refused revoked one; it holds for the rest of that key's user
    // IDs and is cleared at the next certificate.
    bool ignored = false;
    // The certificate's parse result. A damaged or unsupported certificate is kept, so that a text
    // search can still find the key by its user ID and return this code.
    int status = 0;
    key_location where;
};

// Walks one keyring file for the key. Returns 0, -23, -4 or -6 when found
// (position and outputs set), KEY_NOT_FOUND at the end of the file, or a
// read error below -1 after its message.
int walk_keyring(int flags, const char* path, keyring_reader& f, key_location* where, const std::uint8_t* key_id,
                 const char* search, std::uint32_t* created, std::uint16_t* validity, char* user_id, mp_unit* n,
                 mp_unit* e) {
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t id[KEYFRAGSIZE] = {};
    // The walk looks at key IDs only; the key found is read again whole.
    const keyring_fields fields{.ctb = &ctb, .created = created, .validity = validity, .user_id = uid, .key_id = id};
    user_id_search ready;
    prepare_user_id_search(ready, search);
    key_state key;
    bool trust_seen = false;  // not looked at: the trust that counts is read after the certificate
    for (;;) {
        // The trust packets and signatures between user IDs say nothing here.
        if (keyring_pass_over(f, &trust_seen) > 0) continue;
        const long position = f.tell();
        const int status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) return KEY_NOT_FOUND;
        // A malformed or unsupported packet does not end the walk, so keys after it can still be
        // found; other read errors do.
        if (status < KEYRING_EOF && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), path);
            return status;
        }
        if (is_key_certificate(ctb)) {
            key.present = true;
            key.ignored = false;
            key.status = status;
            key.where = {position, f.tell() - position};
            // The modulus of a damaged certificate is unknown: its key ID
            // counts as zero.
            if (status != 0) std::memset(id, 0, sizeof id);
            // The disabled bit hides a key only from searches by text; a search by key ID finds it
            // with or without FIND_INCLUDE_DISABLED.
            std::uint8_t trust = 0;
            if (key_id == nullptr && (flags & FIND_INCLUDE_DISABLED) == 0 && trust_after_packet(f, &trust) == 0 &&
                (trust & TRUST_DISABLED_BIT) != 0)
                key.ignored = true;
            continue;
        }
        if (ctb != CTB_USER_ID_BYTE || status != 0 || !key.present || key.ignored) continue;

        // A search by key ID needs a certificate that parsed, or the zeroed `id` would be compared
        // as if it were real. A text search has no such condition and may select a damaged key.
        bool match;
        if (key_id != nullptr)
            match = key.status == 0 && key_ids_equal(id, key_id);
        else
            match = user_id_search_matches(ready, uid, id);
        if (!match) continue;

        if ((flags & FIND_SHOW) != 0) (void)describe_key(f, key.where.position, 0);
        (void)f.seek(key.where.position);
        const int revoked = key_has_compromise_cert(f);
        if ((flags & FIND_REFUSE_REVOKED) != 0 && key.status == 0 && revoked != 0) {
            if ((flags & FIND_SHOW) != 0)
                std::fputs(translate("\n\aSorry, this key has been revoked by its owner.\n"), message_stream);
            else
                std::fprintf(message_stream,
                             translate("\nKey for user ID \"%s\"\nhas been revoked.  You cannot use this key.\n"), uid);
            (void)keyring_skip_packet(f);
            // key.ignored lasts until the next certificate is parsed, so the refusal is printed
            // once for the key and not for each matching user ID; the search then goes on to other
            // keys.
            key.ignored = true;
            continue;
        }
        int result = key.status;
        // A damaged certificate is not read again (its message was shown).
        if (result == 0 &&
            (f.seek(key.where.position) != 0 ||
             parse_keyring_packet(f, nullptr, {.created = created, .validity = validity, .n = n, .e = e}) != 0))
            result = KEYRING_MALFORMED;
        // Clears a whole mpi, so `n` has to be a full-sized array and not null; keyring_find_key
        // passes a scratch one when its caller gives none.
        if (result != 0) std::memset(n, 0, sizeof(mpi));
        if ((flags & FIND_MARK_REVOKED) != 0 && revoked != 0) result = KEY_REVOKED;
        if (where != nullptr) *where = key.where;
        copy_user_id(user_id, uid);
        wipe(uid, sizeof uid);
        return result;
    }
}

// ASCII letters lower-cased, every other byte as it is.
struct fold_table {
    unsigned char of[256] = {};
    constexpr fold_table() {
        for (int c = 0; c < 256; ++c) of[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
};
constexpr fold_table FOLD;

// True when the folded `pattern` (`m` bytes) occurs in `text` (`n` bytes)
// folded; the text is folded as it is compared, not copied.
bool folded_find(const char* text, std::size_t n, const char* pattern, std::size_t m) {
    if (m == 0) return true;
    if (m > n) return false;
    const auto* t = reinterpret_cast<const unsigned char*>(text);
    const auto* p = reinterpret_cast<const unsigned char*>(pattern);
    // p[0] exists because m is at least 1 here, and i + m <= n keeps t[i + j] inside the text.
    // Looking for "ob" in "Bob" (n = 3, m = 2), i = 0 fails on the first letter and i = 1 matches
    // both. The pattern must be folded beforehand, since an upper-case letter in it could never
    // match.
    for (std::size_t i = 0; i + m <= n; ++i) {
        if (FOLD.of[t[i]] != p[0]) continue;
        std::size_t j = 1;
        while (j < m && FOLD.of[t[i + j]] == p[j]) ++j;
        if (j == m) return true;
    }
    return false;
}

// True when `search`, folded, occurs in `text` folded (both cut to 255 bytes).
bool folded_contains(const char* text, const char* search) {
    char s[USER_ID_BUFFER];
    fold_copy(s, search);
    return folded_find(text, strnlen(text, USER_ID_MAX), s, std::strlen(s));
}

}  // namespace

// The 0x test looks at the folded text, so 0X counts as well. A null or empty search sets
// `everything` and leaves by_key_id false.
void prepare_user_id_search(user_id_search& ready, const char* search) {
    ready.everything = search == nullptr || search[0] == '\0';
    fold_copy(ready.folded, ready.everything ? "" : search);
    ready.length = std::strlen(ready.folded);
    ready.by_key_id = ready.folded[0] == '0' && ready.folded[1] == 'x';
}

// The order of the tests matters. `everything` wins even over an empty user ID; a null key_id then
// asks for equality of the whole folded text; otherwise a 0x search looks in the key ID's text,
// and other text is sought anywhere in the user ID. For 0x12AB the folded length is 6 and the 4
// characters 12ab are looked for, so part of a key ID is enough.
bool user_id_search_matches(const user_id_search& ready, const char* user_id, const std::uint8_t* key_id) {
    if (ready.everything) return true;
    if (user_id == nullptr || user_id[0] == '\0') return false;
    if (key_id == nullptr) {
        char t[USER_ID_BUFFER];
        fold_copy(t, user_id);
        return std::strcmp(t, ready.folded) == 0;
    }
    if (ready.by_key_id)
        return folded_find(key_id_text(key_id), KEY_ID_TEXT_SIZE - 1, ready.folded + 2, ready.length - 2);
    return folded_find(user_id, strnlen(user_id, USER_ID_MAX), ready.folded, ready.length);
}

bool search_string_matches(const char* user_id, const char* search, const std::uint8_t* key_id) {
    user_id_search ready;
    prepare_user_id_search(ready, search);
    return user_id_search_matches(ready, user_id, key_id);
}

int keyring_find_key(int flags, char* path, std::size_t path_capacity, key_location* where, const std::uint8_t* key_id,
                     std::uint32_t* created, std::uint16_t* validity, char* user_id, mp_unit* n, mp_unit* e) {
    // A private copy of the search text, since user_id is also where the name found is written. A
    // given key_id takes precedence and the text is then not used.
    char search[USER_ID_BUFFER] = "";
    if (key_id == nullptr && user_id != nullptr) copy_user_id(search, user_id);
    std::uint8_t wanted_id[KEYFRAGSIZE] = {};
    if (key_id != nullptr) std::memcpy(wanted_id, key_id, KEYFRAGSIZE);
    mpi scratch_n;
    if (n == nullptr) n = scratch_n;

    for (;;) {
        // `path` is read and written: an added extension or a typed name stays in it, so after a
        // success the caller knows which file holds the key.
        if (path[0] == '\0') return KEY_NOT_FOUND;
        if (!file_exists(path)) (void)add_extension_if_none(path, path_capacity, ".vek");
        bool ask = false;
        if (!file_exists(path)) {
            if ((flags & FIND_QUIET) != 0) return KEY_NOT_FOUND;
            std::fprintf(message_stream, translate("\n\aKeyring file '%s' does not exist. "), path);
            std::fputc('\n', message_stream);
            ask = true;
        } else {
            if (settings.diagnostics) {
                std::fprintf(message_stream, "searching key ring file '%s' ", path);
                if (key_id != nullptr)
                    std::fprintf(message_stream, "for keyID %s\n", key_id_text(wanted_id));
                else
                    std::fprintf(message_stream, "for userid \"%s\"\n", search);
            }
            int result;
            {
                keyring_reader f;
                if (!f.open(path)) return KEY_NOT_FOUND;
                result = walk_keyring(flags, path, f, where, key_id != nullptr ? wanted_id : nullptr, search, created,
                                      validity, user_id, n, e);
            }
            // Damage and read errors also end the search here; only KEY_NOT_FOUND leads on to the
            // prompt for another file.
            if (result != KEY_NOT_FOUND) return result;
            if ((flags & FIND_QUIET) != 0) return KEY_NOT_FOUND;
            if (key_id != nullptr)
                std::fprintf(message_stream, translate("\n\aKey matching expected Key ID %s not found in file '%s'.\n"),
                             key_id_text(wanted_id), path);
            else
                std::fprintf(message_stream, translate("\n\aKey matching userid '%s' not found in file '%s'.\n"),
                             search, path);
            ask = true;
        }
        if (!ask || settings.filter_io || settings.BATCHMODE) return KEY_NOT_FOUND;
        std::fputs((flags & FIND_SECRET_RING) != 0 ? translate("Enter secret key filename: ")
                                                   : translate("Enter public key filename: "),
                   message_stream);
        std::fflush(message_stream);
        if (read_line(path, path_capacity - 1, true) == 0) return KEY_NOT_FOUND;
    }
}

namespace {

// Reads the key at `position` through a cipher started from `key`, wiping
// the context afterwards.
int read_with_key(keyring_reader& f, long position, const std::uint8_t key[PASSPHRASE_KEY_SIZE],
                  const keyring_fields& fields) {
    // A fresh context for each try, so that nothing of a failed key carries over into the next;
    // cfb_end runs whatever the seek or the parse gave.
    cfb_context ctx;
    cfb_start(ctx, key);
    int result = KEYRING_MALFORMED;
    if (f.seek(position) == 0) result = parse_keyring_packet(f, &ctx, fields);
    cfb_end(ctx);
    return result;
}

// Tries the listed keys in the order the pass-phrase module gives them.
// Returns the first result other than -5 with its key copied to `good`, or
// -5 when none opens the key.
int try_listed_keys(keyring_reader& f, long position, const keyring_fields& fields,
                    std::uint8_t good[PASSPHRASE_KEY_SIZE]) {
    // KEYRING_LOCKED means this key does not fit, and the next is tried. Any other result stops
    // the loop, errors included, because another key would not mend a damaged packet; only a
    // success is reported to the pass-phrase module.
    passphrase_candidates walk = passphrase_candidates_for(passphrase_use::secret_key);
    secret_bytes<PASSPHRASE_KEY_SIZE> key;
    while (passphrase_next(walk, key)) {
        const int r = read_with_key(f, position, key, fields);
        if (r == KEYRING_LOCKED) continue;
        std::memcpy(good, key, PASSPHRASE_KEY_SIZE);
        if (r >= 0) passphrase_succeeded(walk);
        return r;
    }
    return KEYRING_LOCKED;
}

}  // namespace

// Works in three stages: keyring_find_key locates the key, the certificate is read until some key
// opens it, and the outcome is checked and reported. The creation time, validity and user ID are
// handed back after the first stage, so they are set even when unlocking fails. After the search,
// KEYRING_LOCKED means that no typed phrase fitted or none was given; other failures, a locked key
// in batch mode included, give KEY_NOT_FOUND.
int secret_key_unlock(int flags, const char* path, const std::uint8_t* key_id, char* user_id, const unlocked_key& out) {
    char ring[SETTING_PATH_CAPACITY];
    std::snprintf(ring, sizeof ring, "%s", path != nullptr ? path : settings.SECRING);
    char uid[USER_ID_BUFFER] = "";
    if (user_id != nullptr) copy_user_id(uid, user_id);

    // Stands in for the outputs the caller did not ask for; wiped on the way out.
    secret_array<mpi, 6> scratch;
    mp_unit* n = out.n != nullptr ? out.n : scratch[0];
    mp_unit* e = out.e != nullptr ? out.e : scratch[1];
    mp_unit* d = out.d != nullptr ? out.d : scratch[2];
    mp_unit* p = out.p != nullptr ? out.p : scratch[3];
    mp_unit* q = out.q != nullptr ? out.q : scratch[4];
    mp_unit* u = out.u != nullptr ? out.u : scratch[5];
    std::uint32_t created = 0;
    std::uint16_t validity = 0;

    key_location where;
    // The revocation flags are not passed on: a revoked key is found and unlocked like any other.
    const int search_flags = (flags & (FIND_QUIET | FIND_SHOW | FIND_INCLUDE_DISABLED)) | FIND_SECRET_RING;
    int result = keyring_find_key(search_flags, ring, sizeof ring, &where, key_id, &created, &validity, uid, n, e);
    if (result < 0) return result;
    copy_user_id(user_id, uid);
    if (out.created != nullptr) *out.created = created;
    if (out.validity != nullptr) *out.validity = validity;

    keyring_reader f;
    // Opens `ring` and not `path`, because the search may have changed the name and where.position
    // is an offset in that file.
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), ring);
        return KEY_NOT_FOUND;
    }
    const keyring_fields fields{.n = n, .e = e, .d = d, .p = p, .q = q, .u = u};
    secret_bytes<PASSPHRASE_KEY_SIZE> good{};
    bool used = false;
    // Read with no cipher first: KEYRING_LOCKED is how a protected certificate shows itself, and
    // after any other result no phrase is asked for.
    result = f.seek(where.position) == 0 ? parse_keyring_packet(f, nullptr, fields) : KEYRING_MALFORMED;
    if (result == KEYRING_LOCKED) {
        used = true;
        // UNLOCK_ALWAYS_ASK skips the listed keys, so a phrase has to be typed even when a known
        // one would open the key; in batch mode the call then fails.
        if ((flags & UNLOCK_ALWAYS_ASK) == 0) result = try_listed_keys(f, where.position, fields, good);
    }
    if (result == KEYRING_LOCKED) {
        if (settings.BATCHMODE) {
            std::fputs(translate("\n\aError:  Bad pass phrase.\n"), message_stream);
            if (env_pass_phrases == nullptr && given_pass_phrases == nullptr)
                std::fputs(translate(NO_PASSPHRASE_SOURCES_LINE), message_stream);
            return KEY_NOT_FOUND;
        }
        std::fputs(translate("\nYou need a pass phrase to unlock your RSA secret key. "), message_stream);
        if ((flags & FIND_SHOW) == 0) {
            std::uint8_t id[KEYFRAGSIZE];
            key_id_of_modulus(n, id);
            char date[DATE_TEXT_SIZE];
            char shown[USER_ID_BUFFER];
            std::fprintf(message_stream, translate("\nKey for user ID: %s\n"),
                         printable_copy(shown, sizeof shown, uid));
            std::fprintf(message_stream, translate("%d-bit key, key ID %s, created %s\n"), mpi_bits(n), key_id_text(id),
                         date_string(created, date));
        }
        // An empty entry leaves the loop with `result` still KEYRING_LOCKED, as a third wrong
        // phrase does. Any other error leaves it at once, since typing again would not help. Only
        // a phrase that opened the key is remembered.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::uint8_t typed[PASSPHRASE_KEY_SIZE];
            if (ask_passphrase(typed, PASSPHRASE_HIDDEN) == 0) break;
            result = read_with_key(f, where.position, typed, fields);
            if (result >= 0) (void)passphrase_remember(typed);
            std::memcpy(good, typed, sizeof good);
            wipe(typed, sizeof typed);
            if (result != KEYRING_LOCKED) break;
            std::fputs(translate("\n\aError:  Bad pass phrase.\n"), message_stream);
        }
        if (result == KEYRING_LOCKED) {
            // Covers three wrong phrases and an empty entry alike.
            std::fputs(translate("No passphrase; secret key unavailable.\n"), message_stream);
        }
    }
    f.close();
    if (out.used_passphrase != nullptr) *out.used_passphrase = used;
    // After a failure the secret parts may be partly filled, in the caller's arrays too, so all
    // four are wiped; n and e are public and stay. Each array has to be a full mpi.
    if (result < 0) {
        for (mp_unit* x : {d, p, q, u}) wipe(x, sizeof(mpi));
    }
    if (result == KEYRING_LOCKED) return KEYRING_LOCKED;
    if (result < 0) {
        std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), ring);
        return KEY_NOT_FOUND;
    }
    if (out.passphrase_key != nullptr) std::memcpy(out.passphrase_key, good, sizeof good);
    // Without out.d the call ends here, with neither the advisory lines nor the test that d is
    // non-zero.
    if (out.d == nullptr) return 0;
    if (!settings.quiet) {
        if (used)
            std::fputs(translate("Pass phrase is good.  "), message_stream);
        else
            std::fputs(translate("\nAdvisory warning: This RSA secret key is not protected by a passphrase.\n"),
                       message_stream);
    }
    if (mpi_bits(out.d) == 0) {
        std::fprintf(message_stream, translate("\n\aKey file '%s' is not a secret key file.\n"), ring);
        return KEY_NOT_FOUND;
    }
    return 0;
}

// Skips the certificate at key_position and walks on until the next one, which ends the key. A
// search starting with 0x names the key and not a user ID, so the first user ID is taken.
// Otherwise `exact` compares the whole text without regard to ASCII case, and a plain search
// accepts any part of it. Unlike walk_keyring, it stops at a packet that fails to parse and
// returns that code.
int find_user_id_in_key(const char* path, long key_position, const char* search, bool exact, long* position,
                        long* length) {
    keyring_reader f;
    if (!f.open(path) || f.seek(key_position) != 0) return KEY_NOT_FOUND;
    int status = keyring_skip_packet(f);
    if (status != 0) return status == KEYRING_EOF ? KEY_NOT_FOUND : status;
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    const keyring_fields fields{.ctb = &ctb, .user_id = uid};
    for (;;) {
        const long at = f.tell();
        status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) return KEY_NOT_FOUND;
        if (status < 0) return status;
        if (is_key_certificate(ctb)) return KEY_NOT_FOUND;
        if (ctb != CTB_USER_ID_BYTE) continue;
        bool selected;
        if (search != nullptr && search[0] == '0' && search[1] == 'x')
            selected = true;
        else if (exact)
            selected = search_string_matches(uid, search, nullptr);
        else
            selected = search == nullptr || search[0] == '\0' || folded_contains(uid, search);
        if (selected) {
            *position = at;
            *length = f.tell() - at;
            return 0;
        }
    }
}

// Looks only between the user ID at user_id_position and the next user ID or certificate, so the
// signature found belongs to that user ID. With several by the same signer the first counts. The
// outputs are set on success only.
int find_signature_by_signer(const char* path, long user_id_position, const std::uint8_t signer[KEYFRAGSIZE],
                             std::uint32_t* created, long* position, long* length) {
    keyring_reader f;
    if (!f.open(path) || f.seek(user_id_position) != 0) return KEY_NOT_FOUND;
    int status = keyring_skip_packet(f);
    if (status != 0) return status == KEYRING_EOF ? KEY_NOT_FOUND : status;
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb, .signer_key_id = id};
    for (;;) {
        const long at = f.tell();
        status = parse_keyring_packet(f, nullptr, fields);
        if (status == KEYRING_EOF) return KEY_NOT_FOUND;
        if (status < 0) return status;
        if (is_key_certificate(ctb) || ctb == CTB_USER_ID_BYTE) return KEY_NOT_FOUND;
        if (!is_signature_ctb(ctb) || !key_ids_equal(id, signer)) continue;
        // Taken before the seek to the time, which moves the reader.
        const long end = f.tell();
        // Type byte, length field, version, hashed length, class: then the time.
        const long time_at = at + 1 + (1L << ctb_length_code(ctb)) + 3;
        // For a signature with a 2-byte length (CTB 0x89) at offset 100, the length is at 101, the
        // version at 103, the hashed length at 104 and the class at 105, so time_at is 100 + 1 + 2
        // + 3 = 106.
        std::uint8_t stamp[4];
        if (f.seek(time_at) != 0 || f.read(stamp, 4) != 4) return KEYRING_MALFORMED;
        if (created != nullptr) *created = get_be32(stamp);
        *position = at;
        *length = end - at;
        return 0;
    }
}

}  // namespace vek
