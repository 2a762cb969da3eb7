/*
 * Changes a public keyring: adds or withdraws a signature on a user ID, issues a compromise
 * certificate for the user's own key, or flips the disabled bit in a key's trust byte. The signing
 * paths find the keys, ask the user, unlock the secret key, build a signature packet and install a
 * rewritten copy of the ring. Positions are byte offsets into the ring file, so they hold only
 * under its lock and until the next rewrite. The big-number precision is global state, which the
 * functions that take the lock also put back.
 */
#include "keymgmt/certify.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "crypto/md5.h"
#include "crypto/mpi.h"
#include "keymgmt/keyview.h"
#include "keymgmt/ringcopy.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/signature.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "platform/wipe.h"
#include "trust/trustbyte.h"

namespace vek {

namespace {

// Longest answer to the identification question, in characters; the buffer has one byte more for
// the terminator.
constexpr std::size_t ANSWER_MAX = 7;

// A keyring path that the search may change, normalised first so that the
// lock and the search name the same file.
struct ring_path {
    char path[SETTING_PATH_CAPACITY];
    // A null `given` means the configured public keyring. The extension is tried only when the
    // path as given does not exist: "friends" stays as it is when there is such a file, and
    // becomes "friends.vek" otherwise. The buffer has SETTING_PATH_CAPACITY bytes because
    // check_signer_and_target hands it to the search with that size.
    explicit ring_path(const char* given) {
        std::snprintf(path, sizeof path, "%s", given != nullptr ? given : settings.PUBRING);
        if (!file_exists(path)) (void)add_extension_if_none(path, sizeof path, ".vek");
    }
};

// The text of the user ID packet at `position` of `ring` (USER_ID_BUFFER
// bytes). False when it cannot be read.
bool read_user_id_at(const char* ring, long position, char* text) {
    keyring_reader f;
    if (!f.open(ring)) return false;
    int ctb = EOF;
    // The packet type is tested after parsing, so a position that leads to some other readable
    // packet gives false instead of a wrong text.
    const bool ok = f.seek(position) == 0 && parse_keyring_packet(f, nullptr, {.ctb = &ctb, .user_id = text}) == 0 &&
                    ctb == CTB_USER_ID_BYTE;
    f.close();
    return ok;
}

// Feeds the `length` bytes of `ring` from `position` (a key certificate,
// which lies whole in the reader's window) into `ctx`. 0 or -1.
int hash_bytes(md5_context& ctx, const char* ring, long position, long length) {
    keyring_reader f;
    // A length of zero or less, or above MAX_TAKE, is refused before the file is opened, since the
    // whole certificate has to come from a single take. Whenever -1 is returned, `ctx` has been
    // fed nothing.
    if (length <= 0 || length > static_cast<long>(keyring_reader::MAX_TAKE) || !f.open(ring) || f.seek(position) != 0)
        return -1;
    const std::uint8_t* bytes = f.take(static_cast<std::size_t>(length));
    if (bytes == nullptr) return -1;
    md5_feed(ctx, bytes, static_cast<std::size_t>(length));
    return 0;
}

// After the packet at `position`: the offset past it and the trust packet
// behind it (when there is one). -1 when it cannot be read.
long end_with_trust(keyring_reader& f, long position) {
    // The trust packet is optional, so a missing one is no error. The reader is left at the
    // returned offset, and issue_compromise_certificate relies on that to read the byte that
    // follows.
    if (f.seek(position) != 0 || keyring_skip_packet(f) != 0) return -1;
    std::uint8_t trust = 0;
    (void)trust_after_packet(f, &trust);
    return f.tell();
}

// The first signature by `signer` under the user ID at `uid_position`: its
// position and end (trust packet included), and class. False when none.
bool find_by_signer(keyring_reader& f, long uid_position, const std::uint8_t signer[KEYFRAGSIZE], long* at, long* end,
                    std::uint8_t* klass) {
    // The walk starts behind the user ID packet and ends at the next user ID or key certificate,
    // because a signature belongs to the user ID it follows.
    if (f.seek(uid_position) != 0 || keyring_skip_packet(f) != 0) return false;
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    std::uint8_t c = 0;
    for (;;) {
        // Noted before parsing, since the reader has moved on by the time the signer is known.
        const long here = f.tell();
        const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb, .signer_key_id = id, .sig_class = &c});
        // After these three results there is no next packet to go on to. A packet with another
        // nonzero status is not compared, and the walk continues behind it.
        if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return false;
        if (is_key_certificate(ctb) || ctb == CTB_USER_ID_BYTE) return false;
        if (status == 0 && is_signature_ctb(ctb) && std::memcmp(id, signer, KEYFRAGSIZE) == 0) {
            *at = here;
            std::uint8_t trust = 0;
            (void)trust_after_packet(f, &trust);
            *end = f.tell();
            *klass = c;
            return true;
        }
    }
}

// Writes a copy of `ring` with `insert` (`insert_length` bytes, followed by
// a trust packet when `trust` is 0..255) put at `at`, leaving out the bytes
// from `drop_from` to `drop_to` (none when equal), and installs it with a
// backup. The caller holds the keyring's lock. 0 or -1.
int rewrite_with(const char* ring, long at, const std::uint8_t* insert, std::size_t insert_length, int trust,
                 long drop_from, long drop_to) {
    // The new ring is built in a temporary file beside the old one. Nothing touches `ring` itself
    // before replace_with_backup, so a failure up to that point leaves the keyring as it was.
    set_temp_home(ring);
    const char* temp = tempfile(0);
    if (temp == nullptr) {
        std::fputs(translate("\n\aCan't create output file to update key ring.\n"), message_stream);
        return -1;
    }
    keyring_reader in;
    const bool opened = in.open(ring);
    std::FILE* out = opened ? std::fopen(temp, "wb") : nullptr;
    if (out == nullptr) {
        std::fputs(translate("\n\aCan't create output file to update key ring.\n"), message_stream);
        rmtemp(temp);
        return -1;
    }
    // Two stretches to copy around the insertion and the dropped bytes.
    int rc = 0;
    // Offset in the old ring up to which the bytes have been dealt with, by copying or by
    // skipping. With a new packet at 500 and an old one from 650 to 790, bytes 0 to 500 are
    // copied, the new packet and its trust packet are written, 500 to 650 are copied, the reader
    // moves to 790, and copy_rest takes the remainder.
    long copied = 0;
    auto copy_to = [&](long to) {
        if (rc == 0 && to > copied) rc = copy_packet_bytes(in, copied, to, out);
        copied = to;
    };
    // The reader itself has to move, because copy_rest is given no offset and goes on from where
    // the reader stands.
    auto skip_to = [&](long to) {
        if (rc == 0 && in.seek(to) != 0) rc = -1;
        copied = to;
    };
    const bool dropping = drop_to > drop_from;
    // The input is read front to back, so a stretch to drop that begins before the insertion point
    // is handled here and a later one after the insertion. One that begins exactly at `at` counts
    // as later: the new packet is written first and then takes its place.
    if (dropping && drop_from < at) {
        copy_to(drop_from);
        skip_to(drop_to);
    }
    copy_to(at);
    if (rc == 0 && std::fwrite(insert, 1, insert_length, out) != insert_length) rc = -1;
    // A negative `trust` writes no trust packet, as for a compromise certificate.
    if (rc == 0 && trust >= 0) rc = emit_trust_packet(out, static_cast<std::uint8_t>(trust));
    if (dropping && drop_from >= at) {
        copy_to(drop_from);
        skip_to(drop_to);
    }
    if (rc == 0) rc = copy_rest(in, out);
    in.close();
    // Errors are looked for before closing and again in the result of fclose, since buffered bytes
    // may be written only then. The ring is replaced only when both went well; a temporary file
    // that is incomplete or could not be installed is removed.
    if (rc == 0) rc = report_write_error(out);
    if (std::fclose(out) != 0) rc = -1;
    if (rc == 0) rc = replace_with_backup(temp, ring);
    if (rc != 0) rmtemp(temp);
    return rc;
}

// Reports why `usage` forbids signing with the user's key; 0 when it does
// not. An encryption-only key whose user ID holds "ENCR" gives 1 after
// rewriting `name` with "SIGN" there, so that the caller tries again.
int judge_signer_usage(int usage, char* name) {
    if (usage == USAGE_EXPIRED) {
        std::fputs(translate("Your key is too old to sign with.\n"), message_stream);
        return -1;
    }
    if (usage == USAGE_NOT_YET_VALID) {
        std::fputs(translate("Your key will be generated in future. *oops*\n"), message_stream);
        return -1;
    }
    // The other usage values pass as fit for signing, so a revoked key has to be turned away
    // earlier, by FIND_REFUSE_REVOKED in the search.
    if (usage != USAGE_ENCRYPT_ONLY) return 0;
    std::fputs(translate("This key is an ENCRyption only key.\n"), message_stream);
    if (name == nullptr) return -1;
    char* mark = std::strstr(name, "ENCR");
    if (mark == nullptr) return -1;
    // Both words have four letters, so the name is changed in place and keeps its length: "Ann Lee
    // ENCR" becomes "Ann Lee SIGN". Only the first "ENCR" is replaced.
    std::memcpy(mark, "SIGN", 4);
    std::fputs(translate("Try to obtain the corresponding SIGN key.\n"), message_stream);
    return 1;
}

// Opens the signer's secret key `signer_id` and checks it may sign.
int unlock_signer(const std::uint8_t signer_id[KEYFRAGSIZE], bool batch, secret_key& key) {
    const unlocked_key out = key.fields();
    if (secret_key_unlock(batch ? 0 : UNLOCK_ALWAYS_ASK, nullptr, signer_id, key.user_id, out) != 0) return -1;
    std::uint16_t validity = key.validity;
    const int usage = check_key_usage(key.user_id, nullptr, &key.created, &validity);
    // With a null name an encryption-only key gives -1 and no second try, since the signer has
    // been settled by now.
    return judge_signer_usage(usage, nullptr) == 0 ? 0 : -1;
}

// Makes a signature of `klass` over `ctx` with `key` into `packet`
// (SIGNATURE_PACKET_MAX bytes). Returns its length or a negative code.
int sign_with(md5_context& ctx, std::uint8_t klass, const secret_key& key, std::uint8_t* packet) {
    // This is the bit count divided by 32, rounded down, plus one, so that 32 times the result
    // always exceeds the size of the modulus: 1024 bits give 1056 / 32 = 33, and 1000 bits give
    // 1032 / 32 = 32.
    select_precision((mpi_bits(key.n) + 32) / 32);
    const signing_key parts{key.n, key.e, key.d, key.p, key.q, key.u};
    return build_signature_packet(packet, SIGNATURE_PACKET_MAX, ctx, klass, parts, nullptr);
}

// The signature packet of class `klass` by `key` over the key certificate
// at `key_position` (`key_length` bytes) of `keyring` and, unless null, the
// user ID `uid`: its length in `packet` (SIGNATURE_PACKET_MAX bytes), or -1.
int certification_packet(const char* keyring, long key_position, long key_length, const char* uid, std::uint8_t klass,
                         const secret_key& key, std::uint8_t* packet) {
    // The digest covers the key certificate as the ring holds it, packet header included, and then
    // the bare text of the user ID without its header. A null `uid` leaves a signature over the
    // key alone, as a compromise certificate needs. The precision starts at its maximum, is
    // narrowed by sign_with to fit the signer's key, and is not restored here.
    select_precision(MPI_MAX_UNITS);
    md5_context ctx;
    md5_start(ctx);
    if (hash_bytes(ctx, keyring, key_position, key_length) != 0) {
        wipe(&ctx, sizeof ctx);
        return -1;
    }
    if (uid != nullptr) md5_feed(ctx, uid, std::strlen(uid));
    return sign_with(ctx, klass, key, packet);
}

// The signer checks of certification and its revocation: the user's key
// named `signer`, on the public keyring, usable for signing; then the
// target key, shown with its fingerprint and judged. Fills the signer's key
// ID and user ID and the target's position, length and matched user ID.
int check_signer_and_target(const char* signer, char* keyring, bool revoking, std::uint8_t signer_id[KEYFRAGSIZE],
                            char* signer_name, const char* target, key_location& where, char* target_uid) {
    char name[USER_ID_BUFFER];
    std::snprintf(name, sizeof name, "%s", signer != nullptr ? signer : "");
    // Runs once as a rule. It repeats only when the key found is for encryption only and its user
    // ID holds "ENCR": the search then starts again with the name that judge_signer_usage has
    // rewritten in `signer_name`.
    for (;;) {
        char secring[SETTING_PATH_CAPACITY];
        // The search may change the path it is given, so it works on a copy and the setting stays
        // intact for the next round.
        std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
        std::uint32_t created = 0;
        std::uint16_t validity = 0;
        mpi n;
        std::snprintf(signer_name, USER_ID_BUFFER, "%s", name);
        if (keyring_find_key(FIND_SECRET_RING, secring, sizeof secring, nullptr, nullptr, &created, &validity,
                             signer_name, n, nullptr) != 0)
            return -1;
        key_id_of_modulus(n, signer_id);
        char ring[SETTING_PATH_CAPACITY];
        std::snprintf(ring, sizeof ring, "%s", keyring);
        // Looked up by the key ID computed from the secret key's modulus and not by name, so that
        // another key with a similar user ID cannot stand in for the signer's public key.
        if (keyring_find_key(FIND_QUIET | FIND_REFUSE_REVOKED, ring, sizeof ring, nullptr, signer_id, nullptr, nullptr,
                             nullptr, nullptr, nullptr) != 0) {
            std::fprintf(message_stream,
                         translate("\nError: Key for signing userid '%s'\ndoes not appear in public keyring '%s'.\n"
                                   "Thus, a signature made with this key cannot be checked on this keyring.\n"),
                         signer_name, keyring);
            return -1;
        }
        const int judged = judge_signer_usage(check_key_usage(signer_name, nullptr, &created, &validity), signer_name);
        if (judged < 0) return -1;
        if (judged == 0) break;
        std::snprintf(name, sizeof name, "%s", signer_name);  // try the SIGN key
    }

    std::fprintf(message_stream, translate("\nLooking for key for user '%s':\n"), target);
    // `target_uid` goes into the search as the text to look for and comes back as the user ID that
    // matched, which locate_user_id can then find in full. The search may also change `keyring`,
    // so that buffer must have SETTING_PATH_CAPACITY bytes.
    std::snprintf(target_uid, USER_ID_BUFFER, "%s", target);
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    mpi n, e;
    if (keyring_find_key(FIND_SHOW | FIND_REFUSE_REVOKED, keyring, SETTING_PATH_CAPACITY, &where, nullptr, &created,
                         &validity, target_uid, n, e) != 0)
        return -1;
    std::uint8_t fingerprint[MD5_DIGEST_SIZE];
    key_fingerprint(n, e, fingerprint);
    print_fingerprint(fingerprint, true);
    const int usage = check_key_usage(target_uid, nullptr, &created, &validity);
    // An expired target is refused for both actions, in different words. A target dated in the
    // future is refused only for a new certification; one made already can still be withdrawn.
    if (usage == USAGE_EXPIRED) {
        std::fputs(revoking ? translate("This key is already out of use.\n")
                            : translate("This key is too old to be signed.\n"),
                   message_stream);
        return -1;
    }
    if (usage == USAGE_NOT_YET_VALID && !revoking) {
        std::fputs(translate("This key will be generated in future. *oops*\n"), message_stream);
        return -1;
    }
    return 0;
}

// The user ID that `target` selects in the key: its position, end (trust
// packet included) and text. -1 when there is none.
int locate_user_id(const char* keyring, long key_position, const char* target, long* uid_at, long* insert_at,
                   char* uid_text) {
    // The full match goes first because a key may have several similar user IDs. If it holds "Mary
    // Ann Lee" and then "Ann Lee", the target "Ann Lee" selects the second, although the first
    // contains the text as well.
    long length = 0;
    // The user ID named in full, else the first that contains the text.
    if (find_user_id_in_key(keyring, key_position, target, true, uid_at, &length) != 0 &&
        find_user_id_in_key(keyring, key_position, target, false, uid_at, &length) != 0)
        return -1;
    // From here on the text read from the ring counts and not `target`, which may be just a
    // fragment: the signature must cover the user ID as the ring holds it.
    if (!read_user_id_at(keyring, *uid_at, uid_text)) return -1;
    keyring_reader f;
    if (!f.open(keyring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
        return -1;
    }
    *insert_at = end_with_trust(f, *uid_at);
    f.close();
    return *insert_at < 0 ? -1 : 0;
}

}  // namespace

namespace {

// Certifies the user ID `target` with the key of `signer`, or withdraws that
// certification, under the keyring's lock; the working precision is kept.
int certify_or_revoke(const char* target, const char* signer, const char* keyring, bool revoke) {
    ring_path ring(keyring);
    rewrite_lock lock;
    // Locked before the search, because `where` holds byte offsets, which another rewrite would
    // shift between finding the key and installing the new ring.
    if (lock_for_rewrite(lock, ring.path) != 0) return -1;
    std::uint8_t signer_id[KEYFRAGSIZE];
    char signer_name[USER_ID_BUFFER];
    char target_uid[USER_ID_BUFFER];
    key_location where;
    // Searching and signing may change the precision. It is put back after the checks, whatever
    // their result, and again after the write.
    const int saved_precision = precision_units;
    int rc = check_signer_and_target(signer, ring.path, revoke, signer_id, signer_name, target, where, target_uid);
    select_precision(saved_precision);
    if (rc != 0) return -1;
    rc = revoke ? write_certification_revocation(ring.path, where.position, where.length, target_uid, signer_id,
                                                 signer_name, settings.BATCHMODE)
                : add_certification(ring.path, where.position, where.length, target_uid, signer_id, signer_name,
                                    settings.BATCHMODE);
    select_precision(saved_precision);
    return rc;
}

}  // namespace

int certify_key(const char* target, const char* signer, const char* keyring) {
    return certify_or_revoke(target, signer, keyring, false);
}

// Takes no lock and leaves the precision changed; certify_or_revoke sees to both. The key's
// position and length must have been found under the same lock. The questions and the unlocking
// come before the rewrite, so a refusal or a failed unlock leaves the ring untouched.
int add_certification(const char* keyring, long key_position, long key_length, const char* target,
                      const std::uint8_t signer_id[KEYFRAGSIZE], const char* signer_name, bool batch) {
    long uid_at = 0;
    long insert_at = 0;
    char uid[USER_ID_BUFFER];
    if (locate_user_id(keyring, key_position, target, &uid_at, &insert_at, uid) != 0) return -1;
    {
        keyring_reader f;
        if (!f.open(keyring)) {
            std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
            return -1;
        }
        long at = 0, end = 0;
        std::uint8_t klass = 0;
        // Just this one user ID is searched, so the signer may still certify the key's other user
        // IDs. A revocation is itself a signature by the signer, so after a withdrawal a new
        // certification is refused too.
        const bool signed_before = find_by_signer(f, uid_at, signer_id, &at, &end, &klass);
        f.close();
        if (signed_before) {
            if (klass == SIG_CERT_REVOKE)
                std::fprintf(message_stream, translate("\n\aKey cert is already revoked by user '%s'.\n"), signer_name);
            else
                std::fprintf(message_stream, translate("\n\aKey is already signed by user '%s'.\n"), signer_name);
            return -1;
        }
    }
    // Batch mode asks nothing and keeps this general class.
    std::uint8_t klass = SIG_KEY_CERT;
    if (!batch) {
        std::fputs(translate("\n\nREAD CAREFULLY:  Based on your own direct first-hand knowledge, are\nyou absolutely "
                             "certain that you are prepared to solemnly certify that\nthe above public key actually "
                             "belongs to the user specified by the\nabove user ID (y/N)? "),
                   message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) return -1;
        std::fputs(translate("\n\nREAD CAREFULLY:  How did you prove the users real identity ?\n\t0) What? I do not "
                             "understand this question.\n\t1) No attempt made at all to identify the user with a "
                             "real name.\n\t2) Some casual attempt made to identify user with his name.\n\t3) "
                             "Heavy-duty identification efforts, photo ID, direct contact...\n"),
                   message_stream);
        std::fflush(message_stream);
        char answer[ANSWER_MAX + 1] = "";
        (void)read_line(answer, ANSWER_MAX, true);
        // Only the first character counts: "2" and "25" both give SIG_KEY_CERT_CASUAL. An empty
        // line, "0" or other text gives the general class and does not stop the certification.
        klass = answer[0] == '1'   ? SIG_KEY_CERT_PERSONA
                : answer[0] == '2' ? SIG_KEY_CERT_CASUAL
                : answer[0] == '3' ? SIG_KEY_CERT_POSITIVE
                                   : SIG_KEY_CERT;
    }
    secret_key key;
    if (unlock_signer(signer_id, batch, key) != 0) return -1;
    std::uint8_t packet[SIGNATURE_PACKET_MAX];
    const int length = certification_packet(keyring, key_position, key_length, uid, klass, key, packet);
    if (length < 0) return -1;
    // The packet goes directly behind the user ID and its trust packet, ahead of signatures
    // already there. Equal drop offsets mean that nothing is left out.
    const int rc =
        rewrite_with(keyring, insert_at, packet, static_cast<std::size_t>(length), OWN_CERTIFICATION_TRUST, 0, 0);
    wipe(packet, sizeof packet);
    if (rc != 0) return -1;
    std::fputs(translate("\nKey signature certificate added.\n"), message_stream);
    return 0;
}

int revoke_certification(const char* target, const char* signer, const char* keyring) {
    return certify_or_revoke(target, signer, keyring, true);
}

int write_certification_revocation(const char* keyring, long key_position, long key_length, const char* target,
                                   const std::uint8_t signer_id[KEYFRAGSIZE], const char* signer_name, bool batch) {
    long uid_at = 0;
    long insert_at = 0;
    char uid[USER_ID_BUFFER];
    if (locate_user_id(keyring, key_position, target, &uid_at, &insert_at, uid) != 0) return -1;
    // The old certification lies at or behind `insert_at`, since the scan for it starts behind the
    // user ID. rewrite_with therefore writes the revocation first and leaves out the old packet
    // afterwards.
    long old_at = 0, old_end = 0;
    {
        keyring_reader f;
        if (!f.open(keyring)) {
            std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), keyring);
            return -1;
        }
        std::uint8_t klass = 0;
        const bool found = find_by_signer(f, uid_at, signer_id, &old_at, &old_end, &klass);
        f.close();
        if (!found) {
            std::fprintf(message_stream, translate("\n\aKey is not signed by user '%s'.\n"), signer_name);
            return -1;
        }
        // A certification withdrawn already is not withdrawn again.
        if (klass == SIG_CERT_REVOKE) {
            std::fprintf(message_stream, translate("\n\aKey cert is already revoked by user '%s'.\n"), signer_name);
            return -1;
        }
    }
    if (!batch) {
        std::fputs(translate("\n\nREAD CAREFULLY:  Are you absolutely certain that you are prepared to revoke\nyour "
                             "certificate, so that the above public key DOES NOT longer belong to\nthe user "
                             "specified by the above user ID (y/N)? "),
                   message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) return -1;
    }
    secret_key key;
    if (unlock_signer(signer_id, batch, key) != 0) return -1;
    std::uint8_t packet[SIGNATURE_PACKET_MAX];
    // Built over the key certificate and the user ID, just as add_certification does it; the class
    // alone makes it a revocation.
    const int length = certification_packet(keyring, key_position, key_length, uid, SIG_CERT_REVOKE, key, packet);
    if (length < 0) return -1;
    // The withdrawn certification goes, with its trust packet, so that it
    // no longer counts for the key's validity.
    const int rc = rewrite_with(keyring, insert_at, packet, static_cast<std::size_t>(length), 0x00, old_at, old_end);
    wipe(packet, sizeof packet);
    if (rc != 0) return -1;
    std::fputs(translate("\nKey signature certificate revoked.\n"), message_stream);
    return 0;
}

// The key signs itself here: `key_id` selects both the secret key and the public key to revoke. No
// lock is taken and the precision is not put back; disable_or_revoke_key holds the lock across the
// call and restores the precision after it.
int issue_compromise_certificate(const std::uint8_t key_id[KEYFRAGSIZE], const char* keyring) {
    secret_key key;
    const unlocked_key out = key.fields();
    if (secret_key_unlock(0, nullptr, key_id, key.user_id, out) != 0) return -1;
    char ring[SETTING_PATH_CAPACITY];
    std::snprintf(ring, sizeof ring, "%s", keyring);
    key_location where;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char uid[USER_ID_BUFFER] = "";
    if (keyring_find_key(FIND_QUIET, ring, sizeof ring, &where, key_id, &created, &validity, uid, nullptr, nullptr) !=
        0)
        return -1;
    keyring_reader f;
    if (!f.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    const long insert_at = end_with_trust(f, where.position);
    // The reader stands right behind the key and its trust packet. A signature at that place,
    // ahead of the user IDs, belongs to the key itself and is taken as an earlier revocation.
    // Certifications follow a user ID, so this one byte does not confuse the two.
    int next = insert_at >= 0 ? f.get() : EOF;
    f.close();
    if (insert_at < 0) return -1;
    if (is_signature_ctb(next)) {
        std::fputs(translate("This key has already been revoked.\n"), message_stream);
        return -1;
    }
    // A key that is expired or dated in the future can still be revoked, but only after one more
    // question.
    const int usage = check_key_usage(uid, nullptr, &created, &validity);
    if (usage == USAGE_EXPIRED || usage == USAGE_NOT_YET_VALID) {
        std::fputs(usage == USAGE_EXPIRED ? translate("This key is too old to be revoked.\n")
                                          : translate("This key will be generated in future. *oops*\n"),
                   message_stream);
        std::fputs(translate("The compromise certificate might not be accepted on newer versions.\nRevoke anyway? "
                             "(y/N)"),
                   message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) return -1;
    }
    std::uint8_t packet[SIGNATURE_PACKET_MAX];
    const int length =
        certification_packet(ring, where.position, where.length, nullptr, SIG_KEY_COMPROMISE, key, packet);
    if (length < 0) return -1;
    // The certificate lands between the key and its user IDs, where the test above finds it on a
    // later call. The -1 leaves out the trust packet.
    const int rc = rewrite_with(ring, insert_at, packet, static_cast<std::size_t>(length), -1, 0, 0);
    wipe(packet, sizeof packet);
    if (rc != 0) return -1;
    std::fputs(translate("\nKey compromise certificate created.\n"), message_stream);
    return 0;
}

// Offers two steps in turn. When the secret keyring holds the same key, the user may issue a
// compromise certificate, and the result of that is final. After a no, or for another person's
// key, comes the question about the disabled bit. A no there gives -1, just as a failure does.
int disable_or_revoke_key(const char* search, const char* keyring) {
    ring_path ring(keyring);
    rewrite_lock lock;
    if (lock_for_rewrite(lock, ring.path) != 0) return -1;
    const int saved_precision = precision_units;
    key_location where;
    char uid[USER_ID_BUFFER];
    std::snprintf(uid, sizeof uid, "%s", search != nullptr ? search : "");
    mpi n;
    // Disabled keys are included in the search, or a key once disabled could not be found to be
    // enabled again.
    const int found = keyring_find_key(FIND_SHOW | FIND_INCLUDE_DISABLED, ring.path, sizeof ring.path, &where, nullptr,
                                       nullptr, nullptr, uid, n, nullptr);
    if (found != 0) {
        select_precision(saved_precision);
        return -1;
    }
    std::uint8_t id[KEYFRAGSIZE];
    key_id_of_modulus(n, id);
    select_precision(saved_precision);

    char secring[SETTING_PATH_CAPACITY];
    std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
    // Searched by key ID, so that a secret key which merely has a similar user ID does not lead to
    // the offer to revoke.
    if (keyring_find_key(FIND_QUIET | FIND_SECRET_RING, secring, sizeof secring, nullptr, id, nullptr, nullptr, nullptr,
                         nullptr, nullptr) == 0) {
        select_precision(saved_precision);
        char shown[USER_ID_BUFFER];
        std::snprintf(shown, sizeof shown, "%s", uid);
        make_printable(shown);
        std::fprintf(message_stream,
                     translate("\nDo you want to permanently revoke your public key\nby issuing a secret key "
                               "compromise certificate\nfor \"%s\" (y/N)? "),
                     shown);
        std::fflush(message_stream);
        if (ask_yes_no('n')) {
            const int rc = issue_compromise_certificate(id, ring.path);
            select_precision(saved_precision);
            return rc;
        }
    }
    select_precision(saved_precision);

    keyring_reader f;
    trust_patcher patcher;
    // Both are opened before the question, so that a ring that cannot be opened for the change is
    // reported before the user has to decide.
    if (!f.open(ring.path) || !patcher.open(ring.path)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring.path);
        return -1;
    }
    std::uint8_t trust = 0;
    // The trust packet is expected directly behind the key certificate. If there is none, the ring
    // is taken not to be a public one, and there is no byte to change.
    const long trust_at = where.position + where.length;
    if (f.seek(trust_at) != 0 || trust_after_packet(f, &trust) != 0) {
        std::fprintf(message_stream, translate("\n\aFile '%s' is not a public keyring.\n"), ring.path);
        std::fputs(translate("You can only disable keys on your public keyring.\n"), message_stream);
        return -1;
    }
    const bool disabled = (trust & TRUST_DISABLED) != 0;
    std::fputs(disabled ? translate("\nKey is already disabled.\nDo you want to enable this key again (y/N)? ")
                        : translate("\nDisable this key (y/N)? "),
               message_stream);
    std::fflush(message_stream);
    f.close();
    if (!ask_yes_no('n')) {
        return -1;
    }
    // Only the disabled bit changes; the other bits of the trust byte keep their values. The ring
    // is not rebuilt through rewrite_with for this.
    const std::uint8_t updated = static_cast<std::uint8_t>(disabled ? trust & ~TRUST_DISABLED : trust | TRUST_DISABLED);
    int rc = patcher.patch(trust_at, updated);
    // A failed close counts as a failed change, even when the patch itself reported success.
    if (patcher.close() != 0) rc = -1;
    return rc == 0 ? 0 : -1;
}

}  // namespace vek
