/*
 * Edits one key of a public keyring by asking the user questions. edit_key finds the key, then
 * looks for its secret half by key ID; without a usable secret half it changes the owner trust
 * byte in place through edit_owner_trust. For the user's own key it collects the answers first and
 * then rewrites SECRING through rewrite_secret_key, followed by the public keyring through
 * insert_user_id when a user ID was added. Both rewrites build a temporary copy and swap it in
 * with replace_with_backup, so the reader and patcher on the public keyring must be closed by
 * then. Byte offsets found early are used late, which works because both keyrings stay locked and
 * trust patches don't move bytes.
 */
#include "keymgmt/keyedit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "crypto/cfb.h"
#include "crypto/mpi.h"
#include "crypto/passphrase.h"
#include "keymgmt/certify.h"
#include "keymgmt/keyview.h"
#include "keymgmt/ringcopy.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/trustbyte.h"

namespace vek {

namespace {

// The user's own key taken out for an edit, with the pass-phrase key that
// opened it; all of it wiped when it goes out of scope.
struct own_key : secret_key {
    secret_bytes<PASSPHRASE_KEY_SIZE> passphrase{};
    bool used_passphrase = false;
    // What secret_key_unlock fills: the key's parts and dates, and the
    // pass-phrase key that opened it.
    unlocked_key fields() {
        // Hides the base class's fields() and adds this object's own buffer and flag. The result
        // points into this own_key, so it must not outlive it.
        unlocked_key out = secret_key::fields();
        out.passphrase_key = passphrase;
        out.used_passphrase = &used_passphrase;
        return out;
    }
};

// The end of the packet at `position` and of the trust packet after it.
long past_packet_and_trust(keyring_reader& f, long position) {
    if (f.seek(position) != 0 || keyring_skip_packet(f) != 0) return -1;
    // The trust byte itself is not wanted; the call is made for where it leaves the reader, which
    // is the position returned.
    std::uint8_t trust = 0;
    (void)trust_after_packet(f, &trust);
    return f.tell();
}

// Where a new user ID goes in the key at `key_position`: as `primary` just
// before its first user ID, else after the user ID at `uid_position` and
// everything up to the next user ID or key. -1 when it cannot be read.
long insertion_point(keyring_reader& f, long key_position, long uid_position, bool primary) {
    // The packet at the start offset is stepped over first. Otherwise the loop would stop at once,
    // since that packet is itself a key certificate or a user ID.
    const long start = primary ? key_position : uid_position;
    if (f.seek(start) != 0 || keyring_skip_packet(f) != 0) return -1;
    for (;;) {
        const long here = f.tell();
        const int c = f.peek();
        if (c == EOF) return here;
        if (is_key_certificate(c) || c == CTB_USER_ID_BYTE) return here;
        // A packet that cannot be skipped ends the walk at its start rather than failing; -1 is
        // returned just for the starting packet.
        if (keyring_skip_packet(f) != 0) return here;
    }
}

// Rewrites the secret key at `where` of the SECRING keyring with `user_id`
// and under `cipher` (none: unprotected), the new user ID (when `new_uid`)
// following the new certificate. 0 or -1.
int rewrite_secret_key(const key_location& where, own_key& key, cfb_context* cipher, const char* user_id,
                       bool new_uid) {
    set_temp_home(settings.SECRING);
    const char* made = tempfile(TEMP_WIPE);
    if (made == nullptr) return -1;
    // The name is copied out because tempfile is called again below for the second file.
    char keyfile[SETTING_PATH_CAPACITY];
    std::snprintf(keyfile, sizeof keyfile, "%s", made);
    int rc =
        emit_key_file(keyfile, cipher, key.created, key.validity, user_id, key.n, key.e, key.d, key.p, key.q, key.u);
    const char* made_ring = rc == 0 ? tempfile(TEMP_WIPE) : nullptr;
    // An empty name marks that no second file was made; the cleanup at the end tests for it.
    char ring[SETTING_PATH_CAPACITY] = "";
    if (made_ring != nullptr) std::snprintf(ring, sizeof ring, "%s", made_ring);
    if (made_ring == nullptr) rc = -1;
    if (rc == 0) {
        keyring_reader old, piece;
        const bool opened = old.open(settings.SECRING) && piece.open(keyfile);
        std::FILE* out = opened ? std::fopen(ring, "wb") : nullptr;
        rc = out != nullptr ? 0 : -1;
        long piece_length = 0;
        if (rc == 0) {
            // The new certificate, and its user ID when one was added.
            if (keyring_skip_packet(piece) != 0)
                rc = -1;
            else if (new_uid && keyring_skip_packet(piece) != 0)
                rc = -1;
            // The length of the part of keyfile that goes into the ring. Without a new user ID it
            // ends after the certificate, so the user ID that emit_key_file wrote is left out and
            // the ones already in SECRING serve on. With one, the new ID lands ahead of the
            // existing IDs, whether or not the user asked for it to be primary.
            piece_length = piece.tell();
        }
        // Splices the new certificate in place of the old one. With the key at 500, 300 bytes
        // long, and a piece of 340 bytes, the output is old bytes 0 to 499, the 340 new bytes,
        // then the old ring from 800 on.
        if (rc == 0) rc = copy_packet_bytes(old, 0, where.position, out);
        if (rc == 0) rc = copy_packet_bytes(piece, 0, piece_length, out);
        if (rc == 0 && old.seek(where.position + where.length) != 0) rc = -1;
        if (rc == 0) rc = copy_rest(old, out);
        old.close();
        piece.close();
        if (out != nullptr) {
            // Buffered data may reach the disk no earlier than fclose, so its result counts as a
            // write failure too.
            if (rc == 0) rc = report_write_error(out);
            if (std::fclose(out) != 0) rc = -1;
        }
    }
    // SECRING itself is untouched up to this call, so an earlier failure leaves the old ring as it
    // was.
    if (rc == 0) rc = replace_with_backup(ring, settings.SECRING);
    if (rc != 0 && ring[0] != '\0') rmtemp(ring);
    // Goes on success and failure alike, since the file holds the secret key on its own.
    rmtemp(keyfile);
    return rc;
}

// The owner trust of someone else's key, edited in place.
int edit_owner_trust(keyring_reader& ring, trust_patcher& patcher, const char* path, long key_position, bool have_trust,
                     long trust_at, std::uint8_t trust, const char* user_id) {
    std::fputs(translate("\nNo secret key available.  Editing public key trust parameter.\n"), message_stream);
    if (!have_trust) {
        std::fprintf(message_stream, translate("\n\aFile '%s' is not a public keyring.\n"), path);
        return -1;
    }
    (void)describe_key(ring, key_position, DESCRIBE_TRUST | DESCRIBE_SIGNATURES);
    std::fprintf(message_stream, translate("Current trust for this key's owner is: %s\n"),
                 owner_trust_name(trust & OWNER_TRUST_MASK));
    const int answer = owner_trust_question(user_id, trust, false, nullptr);
    // An unchanged answer returns before anything is written.
    if (answer == (trust & OWNER_TRUST_MASK)) return 0;
    // Only the owner trust bits are replaced; the flags sharing the byte are kept. If the mask
    // were 0x07, trust 0x85 with answer 6 would become 0x86.
    const std::uint8_t updated = static_cast<std::uint8_t>((trust & ~OWNER_TRUST_MASK) | (answer & OWNER_TRUST_MASK));
    // Closing is checked as well as patching, because a buffered write can fail that late.
    if (patcher.patch(trust_at, updated) != 0 || patcher.close() != 0) {
        std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), path);
        return -1;
    }
    std::fputs(translate("Public key ring updated.\n"), message_stream);
    return 0;
}

}  // namespace

// Writes a copy of the keyring with the new user ID and its trust packet inserted at the given
// offset. The offset must be a packet boundary, as the bytes before and after it are copied
// unparsed. The caller holds the keyring's lock and has no reader open on it. Returns 0, or -1
// with the temporary file removed.
int insert_user_id(const char* keyring, const char* user_id, long position) {
    set_temp_home(keyring);
    const char* made = tempfile(0);
    if (made == nullptr) return -1;
    char temp[SETTING_PATH_CAPACITY];
    std::snprintf(temp, sizeof temp, "%s", made);
    keyring_reader in;
    const bool opened = in.open(keyring);
    std::FILE* out = opened ? std::fopen(temp, "wb") : nullptr;
    int rc = out != nullptr ? 0 : -1;
    if (rc == 0) rc = copy_packet_bytes(in, 0, position, out);
    if (rc == 0) {
        // The packet header has a one-byte length, so the ID is cut to USER_ID_MAX, which has to
        // fit in a byte. A 20-character ID is written as the type byte, 20, and the 20 characters.
        const std::size_t length = std::min<std::size_t>(std::strlen(user_id), USER_ID_MAX);
        const std::uint8_t head[2] = {CTB_USER_ID_BYTE, static_cast<std::uint8_t>(length)};
        if (std::fwrite(head, 1, 2, out) != 2 || std::fwrite(user_id, 1, length, out) != length) rc = -1;
    }
    if (rc == 0) rc = emit_trust_packet(out, NEW_USER_ID_TRUST);
    if (rc == 0 && in.seek(position) != 0) rc = -1;
    if (rc == 0) rc = copy_rest(in, out);
    in.close();
    if (out != nullptr) {
        if (rc == 0) rc = report_write_error(out);
        if (std::fclose(out) != 0) rc = -1;
    }
    if (rc == 0) rc = replace_with_backup(temp, keyring);
    if (rc != 0) rmtemp(temp);
    return rc;
}

// Returns 0 when the edit is done or the user wants no change, -1 otherwise. The keyring buffer
// may be changed: it can gain an extension or be replaced by the PUBRING path, so capacity must be
// its full size.
int edit_key(const char* search, char* keyring, std::size_t capacity) {
    if (keyring == nullptr || keyring[0] == '\0' || search == nullptr || search[0] == '\0') return -1;
    if (!file_exists(keyring)) (void)add_extension_if_none(keyring, capacity, ".vek");
    // Just the file names are compared, not the directories, so a file of that name elsewhere is
    // redirected to PUBRING as well.
    if (std::strcmp(name_part(keyring), "secring.vek") == 0 ||
        std::strcmp(name_part(keyring), name_part(settings.SECRING)) == 0) {
        std::fputs(translate("\nThis operation may not be performed on a secret keyring.\nDefaulting to public "
                             "keyring."),
                   message_stream);
        std::snprintf(keyring, capacity, "%s", settings.PUBRING);
    }
    std::fprintf(message_stream, translate("\nEditing userid \"%s\" in key ring: '%s'.\n"), search, keyring);
    if (!file_exists(keyring)) {
        std::fprintf(message_stream, translate("\nCan't open public key ring file '%s'\n"), keyring);
        return -1;
    }
    // Both keyrings may be rewritten: both are locked from the first read.
    rewrite_lock secret_lock, public_lock;
    if (lock_pair_for_rewrite(secret_lock, settings.SECRING, public_lock, keyring) != 0) return -1;

    // The key lookups change the global precision, so it is put back after them, on the failing
    // paths too.
    const int saved_precision = precision_units;
    char ring_path[SETTING_PATH_CAPACITY];
    std::snprintf(ring_path, sizeof ring_path, "%s", keyring);
    key_location where;
    char matched[USER_ID_BUFFER];
    // Goes in as the search text and comes back as the user ID that was found, which is shown and
    // looked up again below.
    std::snprintf(matched, sizeof matched, "%s", search);
    mpi n;
    if (keyring_find_key(FIND_QUIET | FIND_SHOW, ring_path, sizeof ring_path, &where, nullptr, nullptr, nullptr,
                         matched, n, nullptr) != 0) {
        select_precision(saved_precision);
        std::fprintf(message_stream, translate("\n\aKey not found in key ring '%s'.\n"), keyring);
        return -1;
    }
    std::uint8_t id[KEYFRAGSIZE];
    // Computed before the precision is restored, while the one the modulus was read under still
    // applies. The ID, not the name typed, then selects the secret key, so both halves belong
    // together.
    key_id_of_modulus(n, id);
    select_precision(saved_precision);

    keyring_reader ring;
    trust_patcher patcher;
    if (!ring.open(keyring) || !patcher.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    if (ring.get() != CTB_PUBLIC_KEY_BYTE) {
        std::fprintf(message_stream, translate("\n\aFile '%s' is not a public keyring.\n"), keyring);
        return -1;
    }
    // Tested ahead of the first question, so neither trust nor user IDs of a revoked key are
    // edited.
    if (ring.seek(where.position) != 0 || key_has_compromise_cert(ring) != 0) {
        std::fputs(translate("\n\aThis key has been revoked by its owner.\n"), message_stream);
        return -1;
    }
    // The trust packet directly follows the certificate: a key at 500 that is 150 bytes long has
    // it at 650.
    const long trust_at = where.position + where.length;
    std::uint8_t trust = 0;
    const bool have_trust = ring.seek(trust_at) == 0 && trust_after_packet(ring, &trust) == 0;

    if (!file_exists(settings.SECRING)) {
        std::fprintf(message_stream, translate("\nCan't open secret key ring file '%s'\n"), settings.SECRING);
        return -1;
    }
    own_key key;
    char secret_uid[USER_ID_BUFFER] = "";
    char secring[SETTING_PATH_CAPACITY];
    std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
    key_location secret_where;
    bool own = keyring_find_key(FIND_QUIET | FIND_SECRET_RING, secring, sizeof secring, &secret_where, id, nullptr,
                                nullptr, secret_uid, nullptr, nullptr) == 0;
    // A secret key that is found but cannot be unlocked is handled like a missing one, and the
    // edit falls back to owner trust.
    if (own) {
        own = secret_key_unlock(FIND_QUIET, nullptr, id, secret_uid, key.fields()) == 0;
    }
    select_precision(saved_precision);
    if (!own) return edit_owner_trust(ring, patcher, keyring, where.position, have_trust, trust_at, trust, matched);

    // Asked unless all the NEW_KEY_TRUST bits are already set. The flush puts the byte into the
    // file now, so it stays even if a later step gives up.
    if (have_trust && (trust & NEW_KEY_TRUST) != NEW_KEY_TRUST) {
        std::fputs(translate("\nUse this key as an ultimately-trusted introducer (y/N)? "), message_stream);
        std::fflush(message_stream);
        if (ask_yes_no('n') &&
            (patcher.patch(trust_at, static_cast<std::uint8_t>(trust | NEW_KEY_TRUST)) != 0 || patcher.flush() != 0)) {
            std::fprintf(message_stream, translate("\n\aCan't update key ring file '%s'\n"), keyring);
            return -1;
        }
    }
    char shown[USER_ID_BUFFER];
    // make_printable alters its buffer, and the exact bytes of the matched ID are still needed to
    // find it in the key.
    std::snprintf(shown, sizeof shown, "%s", matched);
    make_printable(shown);
    std::fprintf(message_stream, translate("\nCurrent user ID: %s"), shown);
    std::fputs(translate("\nDo you want to add a new user ID (y/N)? "), message_stream);
    std::fflush(message_stream);
    char new_uid[USER_ID_BUFFER] = "";
    long insert_at = -1;
    const bool adding = ask_yes_no('n');
    if (adding) {
        std::fputs(translate("\nEnter the new user ID: "), message_stream);
        std::fflush(message_stream);
        if (read_line(new_uid, USER_ID_MAX, true) == 0) return -1;
        std::fputs(translate("\nMake this user ID the primary user ID for this key (y/N)? "), message_stream);
        std::fflush(message_stream);
        const bool primary = ask_yes_no('n');
        long uid_at = 0, uid_length = 0;
        if (find_user_id_in_key(keyring, where.position, matched, true, &uid_at, &uid_length) != 0 ||
            (insert_at = insertion_point(ring, where.position, uid_at, primary)) < 0) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), keyring);
            return -1;
        }
        if (primary) {
            // After the certificate, its trust packet and a compromise certificate.
            const long after = past_packet_and_trust(ring, where.position);
            if (after < 0) return -1;
            insert_at = after;
            (void)ring.seek(after);
            // Moves the insertion point past whatever else precedes the first user ID. If the
            // certificate and its trust packet end at 153 and a user ID starts there, it stays
            // 153; a 70-byte packet in between makes it 223.
            for (;;) {
                const int c = ring.peek();
                if (c == EOF) break;
                if (c == CTB_USER_ID_BYTE || is_key_certificate(c)) break;
                if (keyring_skip_packet(ring) != 0) break;
                insert_at = ring.tell();
            }
        }
    }
    ring.close();
    (void)patcher.close();

    std::fputs(translate("\nDo you want to change your pass phrase (y/N)? "), message_stream);
    std::fflush(message_stream);
    const bool new_phrase = ask_yes_no('n');
    std::uint8_t phrase[PASSPHRASE_KEY_SIZE] = {};
    // Whether the rewritten key is encrypted. Without a new phrase it stays as it was, under the
    // key that opened it; with a new one it depends on whether a phrase was given, so an empty
    // answer removes the protection.
    bool protect = key.used_passphrase;
    if (new_phrase) {
        bool ended = false;
        protect = ask_passphrase(phrase, PASSPHRASE_TWICE, &ended) == 1;
        // End of input is told apart from a deliberately empty phrase; otherwise a closed input
        // would store the secret key unprotected.
        if (ended) {
            wipe(phrase, sizeof phrase);
            std::fputs(translate("\n\aNo pass phrase could be read (end of input).\n"), message_stream);
            return -1;
        }
        // A certification of the new user ID below finds the phrase without asking.
        if (protect) (void)passphrase_push_front(&env_pass_phrases, phrase);
    } else if (protect) {
        std::memcpy(phrase, key.passphrase, sizeof phrase);
    }
    if (!adding && !new_phrase) {
        wipe(phrase, sizeof phrase);
        std::fputs(translate("(No changes will be made.)\n"), message_stream);
        return 0;
    }

    select_precision(MPI_MAX_UNITS);
    cfb_context cipher;
    if (protect) cfb_start(cipher, phrase);
    // The cipher has been started from these bytes, so the plain copy is dropped before any file
    // work begins.
    wipe(phrase, sizeof phrase);
    const int rc =
        rewrite_secret_key(secret_where, key, protect ? &cipher : nullptr, adding ? new_uid : secret_uid, adding);
    if (protect) cfb_end(cipher);
    select_precision(saved_precision);
    if (rc != 0) {
        std::fputs(translate("\n\aUnable to update secret key ring.\n"), message_stream);
        return -1;
    }
    // SECRING is already replaced here; a failure further down does not undo it.
    std::fputs(translate("\nSecret key ring updated...\n"), message_stream);

    if (!adding) {
        std::fputs(translate("(No need to update public key ring)\n"), message_stream);
        return 0;
    }
    if (insert_user_id(keyring, new_uid, insert_at) != 0) {
        std::fputs(translate("\n\aUnable to update public key ring.\n"), message_stream);
        return -1;
    }
    if (settings.AUTOSIGN) {
        // The certificate's offset and length still hold, because the new user ID was inserted
        // behind it. The key signs its own new ID, with the signer named by the ID that SECRING
        // gave before the rewrite.
        const int signed_ok = add_certification(keyring, where.position, where.length, new_uid, id, secret_uid, true);
        select_precision(saved_precision);
        if (signed_ok != 0) return -1;
    }
    std::fputs(translate("Public key ring updated.\n"), message_stream);
    return 0;
}

}  // namespace vek
