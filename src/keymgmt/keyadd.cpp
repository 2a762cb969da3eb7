/*
 * Adds the keys of a key file to a keyring by writing a complete merged keyring to a temporary
 * file and swapping it in as the last step. The first pass reads the key file with the key index
 * open on the keyring and copies new keys to the front of the output; the second walks the keyring
 * with the index open on the key file, merging the keys both hold. An add_run carries the paths,
 * the output and the key sets between the passes, while the counters, the key index and the user
 * lookup table are shared state that has to be reset, opened or built beforehand. On a public
 * keyring the result is then checked, given its trust bytes and offered for certification. Armored
 * input goes through the same path, one decoded section at a time.
 */
#include "keymgmt/keyadd.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "armor/reader.h"
#include "keymgmt/certify.h"
#include "keymgmt/keycheck.h"
#include "keymgmt/keyindex.h"
#include "keymgmt/keylist.h"
#include "keymgmt/keyview.h"
#include "keymgmt/ringcopy.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/signature.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/keymaint.h"
#include "trust/trustbyte.h"
#include "trust/userlookup.h"

namespace vek {

namespace {

using key_id_bytes = std::array<std::uint8_t, KEYFRAGSIZE>;

// The array form can be ordered by std::set and copied by value into a vector, which a plain byte
// array cannot. `id` has to point at KEYFRAGSIZE readable bytes.
key_id_bytes as_id(const std::uint8_t* id) {
    key_id_bytes out;
    std::memcpy(out.data(), id, KEYFRAGSIZE);
    return out;
}

// Reset at the start of each addto_keyring and raised while the passes write, so after a failed
// run they may be non-zero although the keyring did not change. All four at zero means there is
// nothing to install. After a file with several armored sections they describe the last section
// added, not the sum.
add_counters counters;

// Everything one addition works with.
struct add_run {
    // Borrowed from the caller of addto_keyring, so the string has to outlive the run.
    const char* keyfile = nullptr;
    char ring[SETTING_PATH_CAPACITY] = "";
    // Opened and closed by addto_keyring; the passes just append, so the order of their writes is
    // the order of packets in the new keyring.
    std::FILE* out = nullptr;
    // Later turned into the linked list that the trust maintenance takes.
    std::vector<key_id_bytes> new_keys;  // newest last
    // The second pass erases an entry when it meets that key on the keyring.
    std::set<key_id_bytes> in_both;      // keys to merge in the second pass
    // An ID that cannot be inserted because it is here already makes the whole addition fail.
    std::set<key_id_bytes> seen;         // every key of the key file
};

// The range test comes first so that EOF, which is negative, and bytes without the top bit are
// turned away before ctb_type looks at them.
bool is_comment(int ctb) { return ctb >= 0x80 && ctb <= 0xff && ctb_type(ctb) == CTB_REMARK; }

// Writes a trust packet 0 after a packet of a public key.
bool trust_zero(std::FILE* out, bool public_key) { return !public_key || emit_trust_packet(out, 0) == 0; }

// True when the key whose certificate ends at `after` has a user ID before
// the next key. The offset is restored.
bool has_user_id(keyring_reader& f, long after) {
    const long here = f.tell();
    bool found = false;
    if (f.seek(after) == 0) {
        int ctb = EOF;
        for (;;) {
            const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb});
            // These three statuses end the search. After another non-zero status the walk goes on
            // with the next packet, so a later readable user ID still counts.
            if (status == KEYRING_EOF || status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) break;
            if (is_key_certificate(ctb)) break;
            if (ctb == CTB_USER_ID_BYTE && status == 0) {
                found = true;
                break;
            }
        }
    }
    (void)f.seek(here);
    return found;
}

// The signature time: 4 bytes after the type byte, the length field, the
// version, the hashed length and the class.
bool signature_time(keyring_reader& f, long position, int ctb, std::uint32_t* time) {
    const long here = f.tell();
    std::uint8_t stamp[4];
    // The length field takes 1 << code bytes. With code 1 that is 2, so the time starts at
    // position + 1 + 2 + 3 = position + 6; with code 0 it starts at position + 5, and with code 2
    // at position + 8.
    const long at = position + 1 + (1L << ctb_length_code(ctb)) + 3;
    const bool ok = f.seek(at) == 0 && f.read(stamp, 4) == 4;
    (void)f.seek(here);
    // `time` is left untouched when the bytes cannot be read, so the caller has to test the result
    // first.
    if (ok) *time = get_be32(stamp);
    return ok;
}

// A signer's first user ID from the user lookup table (the keyring and the
// key file).
bool signer_name(const std::uint8_t* signer, char* name) {
    // Relies on the table addto_keyring builds before the passes, after both files were put on its
    // list. When the signer is not found `name` stays unwritten, and callers fall back to the key
    // ID text.
    const char* found = user_lookup(signer);
    if (found != nullptr) printable_copy(name, USER_ID_BUFFER, found);
    return found != nullptr;
}

// Called in batch mode, where no question is asked. The result is dropped, so a listing that fails
// does not stop the addition.
void key_id_notice(keyring_reader& f, long position) { (void)describe_key(f, position, DESCRIBE_UPDATED); }

// Checks a certification against the key at `key_position` of the keyring,
// the signer looked up in the keyring and then in the key file.
int verify_against(const add_run& run, long key_position, long key_length, const char* user_id, long sig_position,
                   char* signer_uid, std::uint8_t* sig_class) {
    std::uint32_t time = 0;
    int rc = verify_certification(run.ring, key_position, key_length, user_id, run.keyfile, sig_position, run.ring,
                                  signer_uid, &time, sig_class);
    // Just an unknown signer leads to the second attempt. If the keyring has the signer's key and
    // the signature fails against it, that result stands, and a copy of the signer's key in the
    // key file is not consulted.
    if (rc == SIG_SIGNER_UNKNOWN)
        rc = verify_certification(run.ring, key_position, key_length, user_id, run.keyfile, sig_position, run.keyfile,
                                  signer_uid, &time, sig_class);
    return rc;
}

// Merges the signatures under the key file's user ID at `kf_uid` into the
// keyring's copy of that user ID, whose packets the keyring `ring` is at.
// Leaves `ring` at the next user ID or key. Returns 0 or -1.
int merge_user_id_signatures(add_run& run, keyring_reader& kf, long kf_uid, keyring_reader& ring, long ring_uid,
                             long key_position, long key_length, bool public_key, keyring_reader& ring_for_notice) {
    // The output order is the user ID with its trust packet, then signatures taken from the key
    // file, then the keyring's own. The key file comes before the old signatures because it
    // decides which of them are to be left out.
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    std::uint8_t signer[KEYFRAGSIZE];
    const keyring_fields walk{.ctb = &ctb, .user_id = uid, .signer_key_id = signer};

    // The user ID and its trust packet.
    if (ring.seek(ring_uid) != 0) return -1;
    long at = ring_uid;
    if (parse_keyring_packet(ring, nullptr, walk) != 0 || copy_packet_bytes(ring, at, ring.tell(), run.out) != 0)
        return -1;
    char shown_uid[USER_ID_BUFFER];
    printable_copy(shown_uid, sizeof shown_uid, uid);
    // Copies the trust packet and whatever else stands before the first signature. On meeting a
    // signature, user ID or certificate the reader is put back in front of it.
    for (;;) {
        at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, {.ctb = &ctb});
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (is_signature_ctb(ctb) || ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb)) {
            (void)ring.seek(at);
            break;
        }
        if (copy_packet_bytes(ring, at, ring.tell(), run.out) != 0) return -1;
    }
    // Kept because the key file stage may move this reader: the caller passes the same one as
    // `ring_for_notice`. The last stage seeks back here.
    const long ring_sigs = ring.tell();

    // The key file's signatures on the user ID.
    std::vector<long> replaced;
    if (kf.seek(kf_uid) != 0 || keyring_skip_packet(kf) != 0) return -1;
    for (;;) {
        const long sig_at = kf.tell();
        const int status = parse_keyring_packet(kf, nullptr, walk);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb)) break;
        // Trust packets in the key file are passed over here as well, since trust is the business
        // of each keyring; what is taken gets a fresh trust packet 0 below.
        if (!is_signature_ctb(ctb) || status != 0) continue;
        const long sig_end = kf.tell();
        std::uint32_t ring_time = 0;
        long old_at = 0, old_length = 0;
        // Searches the keyring as it stands on disk, not the output, so `old_at` is an offset in
        // the file that `ring` reads.
        const int found = find_signature_by_signer(run.ring, ring_uid, signer, &ring_time, &old_at, &old_length);
        char name[USER_ID_BUFFER];
        const bool named = signer_name(signer, name);
        bool take = false;
        // A signature with no counterpart by the same signer is taken without verifying it here.
        // On a public keyring addto_keyring runs dokeycheck over the finished copy before
        // installing it.
        if (found != 0) {
            if (named) {
                std::fprintf(message_stream, translate("New signature from %s\n"), name);
                std::fprintf(message_stream, translate("on userid \"%s\"\n"), shown_uid);
            } else {
                std::fprintf(message_stream, translate("New signature from keyID %s on userid \"%s\"\n"),
                             key_id_text(signer), shown_uid);
            }
            ++counters.signatures;
            if (settings.BATCHMODE) key_id_notice(ring_for_notice, key_position);
            take = true;
        } else {
            std::uint32_t kf_time = 0;
            if (!signature_time(kf, sig_at, ctb, &kf_time)) return -1;
            if (settings.diagnostics)
                std::fprintf(message_stream, "ring: %lx  key: %lx\n", static_cast<unsigned long>(ring_time),
                             static_cast<unsigned long>(kf_time));
            // Just a strictly later signature can replace the keyring's. With a keyring time of
            // 1000, a key file time of 1000 keeps the old one without a message, while 1001 goes
            // on to verification.
            if (kf_time > ring_time) {
                const char* who = named ? name : key_id_text(signer);
                char who_copy[USER_ID_BUFFER];
                std::snprintf(who_copy, sizeof who_copy, "%s", who);
                std::fprintf(message_stream, translate("Verifying signature from %s\n"), who_copy);
                std::fprintf(message_stream, translate("on userid \"%s\"\n"), shown_uid);
                char signer_uid[USER_ID_BUFFER];
                std::uint8_t sig_class = 0;
                // The time is merely what the packet claims, so the signature has to verify before
                // it may push out the existing one. A failure prints a message and keeps the old
                // signature; the merge itself continues.
                const int rc = verify_against(run, key_position, key_length, uid, sig_at, signer_uid, &sig_class);
                if (rc == 0) {
                    std::fprintf(message_stream, translate("Replacing signature from %s\n"), who_copy);
                    std::fprintf(message_stream, translate("on userid \"%s\"\n"), shown_uid);
                    // Matched by offset against the packets of the last stage below, which reads
                    // the same unchanged keyring file.
                    replaced.push_back(old_at);
                    ++counters.signatures;
                    take = true;
                } else {
                    std::fputs(translate("Verification Failed\n"), message_stream);
                }
            }
        }
        if (take && (copy_packet_bytes(kf, sig_at, sig_end, run.out) != 0 || !trust_zero(run.out, public_key)))
            return -1;
        (void)kf.seek(sig_end);
    }

    // The keyring's signatures, without the replaced ones and their trust.
    if (ring.seek(ring_sigs) != 0) return -1;
    // Stays set past a replaced signature so that the trust packet behind it goes too, and is
    // worked out afresh at the next signature. If 500 is in `replaced`, the signature at 500 and
    // what follows are left out until the next signature, user ID or key.
    bool dropping = false;
    for (;;) {
        at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, {.ctb = &ctb});
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb)) {
            (void)ring.seek(at);
            break;
        }
        if (is_signature_ctb(ctb)) {
            dropping = false;
            for (long r : replaced)
                if (r == at) dropping = true;
        }
        if (dropping) continue;
        if (copy_packet_bytes(ring, at, ring.tell(), run.out) != 0) return -1;
    }
    return 0;
}

// Merges the key file's key at `kf_key` into the keyring's key at
// `ring_key`, writing the merged key to run.out. Leaves `ring` at the next
// key. Returns 0 or -1.
int merge_existing_key(add_run& run, keyring_reader& kf, long kf_key, keyring_reader& ring, long ring_key) {
    int ctb = EOF;
    char uid[USER_ID_BUFFER];
    const keyring_fields walk{.ctb = &ctb, .user_id = uid};

    // The keyring's certificate and what stands before its first user ID.
    if (ring.seek(ring_key) != 0) return -1;
    if (parse_keyring_packet(ring, nullptr, walk) != 0) return -1;
    // Decides for the whole key whether packets brought in are followed by a trust packet; the
    // secret form has none.
    const bool public_key = ctb == CTB_PUBLIC_KEY_BYTE;
    const long key_length = ring.tell() - ring_key;
    if (copy_packet_bytes(ring, ring_key, ring_key + key_length, run.out) != 0) return -1;
    bool revoked = false;
    for (;;) {
        const long at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, walk);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (ctb == CTB_USER_ID_BYTE || is_key_certificate(ctb)) {
            (void)ring.seek(at);
            break;
        }
        // A signature ahead of the first user ID applies to the key itself, so it counts as a
        // revocation already held, and the key file's one is then passed over.
        if (is_signature_ctb(ctb)) revoked = true;
        if (copy_packet_bytes(ring, at, ring.tell(), run.out) != 0) return -1;
    }
    const long ring_user_ids = ring.tell();

    // The key file's key: certificate, trust and comments stepped over.
    if (kf.seek(kf_key) != 0 || keyring_skip_packet(kf) != 0) return -1;
    const long kf_key_length = kf.tell() - kf_key;
    // Puts the reader back in front of the first packet that is neither trust nor comment, so the
    // step below can examine that same packet.
    for (;;) {
        const long at = kf.tell();
        const int status = parse_keyring_packet(kf, nullptr, {.ctb = &ctb});
        if (status == 0 && (ctb == CTB_TRUST_BYTE || is_comment(ctb))) continue;
        (void)kf.seek(at);
        break;
    }

    // A compromise certificate the keyring lacks.
    {
        const long at = kf.tell();
        const int status = parse_keyring_packet(kf, nullptr, {.ctb = &ctb});
        if (status == 0 && is_signature_ctb(ctb)) {
            const long end = kf.tell();
            if (!revoked) {
                char signer_uid[USER_ID_BUFFER] = "";
                std::uint8_t sig_class = 0;
                std::uint32_t time = 0;
                // The user ID is null because this signature covers the key alone. The signer is
                // the key itself, and the keyring can supply it: copy_new_keys noted the key for
                // merging after finding equal moduli in both files.
                const int rc = verify_certification(run.keyfile, kf_key, kf_key_length, nullptr, run.keyfile, at,
                                                    run.ring, signer_uid, &time, &sig_class);
                // Both tests are needed, as a signature that verifies but has another class must
                // not revoke the key. A bad certificate costs a warning, and the rest of the key
                // is still merged.
                if (rc != 0 || sig_class != SIG_KEY_COMPROMISE) {
                    std::fprintf(message_stream,
                                 translate("\n\aWARNING:  File '%s' contains bad revocation certificate.\n"),
                                 run.keyfile);
                } else {
                    make_printable(signer_uid);
                    std::fprintf(message_stream, translate("Key revocation certificate from \"%s\".\n"), signer_uid);
                    // Must be written before the user IDs, since its place there is what marks it
                    // as a revocation of the key. It gets no trust packet, the same layout
                    // copy_new_keys writes.
                    if (copy_packet_bytes(kf, at, end, run.out) != 0) return -1;
                    ++counters.revocations;
                    if (settings.BATCHMODE) key_id_notice(ring, ring_key);
                }
            }
            (void)kf.seek(end);
        } else {
            (void)kf.seek(at);
        }
    }

    // User IDs of the key file that the keyring's key lacks go first.
    bool taking = false;
    for (;;) {
        const long at = kf.tell();
        const int status = parse_keyring_packet(kf, nullptr, walk);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (is_key_certificate(ctb)) break;
        const long end = kf.tell();
        if (ctb == CTB_USER_ID_BYTE) {
            // Off until this user ID is accepted, so signatures under a refused, unreadable or
            // already present one are not copied here. Those under a user ID the keyring has are
            // dealt with in the last stage.
            taking = false;
            if (status != 0) continue;
            long pos = 0, len = 0;
            // Zero means the keyring's key has this user ID already.
            if (find_user_id_in_key(run.ring, ring_key, uid, true, &pos, &len) == 0) continue;
            char shown[USER_ID_BUFFER];
            printable_copy(shown, sizeof shown, uid);
            std::fputc('\n', message_stream);
            std::fprintf(message_stream, translate("New userid: \"%s\".\n"), shown);
            std::fputs(translate("\nWill be added to the following key:\n"), message_stream);
            (void)describe_key(ring, ring_key, 0);
            // Batch mode takes the user ID without asking. Otherwise the default answer is no. An
            // accepted one is written ahead of the keyring's own, so it comes to stand first on
            // the key.
            if (settings.BATCHMODE) {
                std::fputc('\n', message_stream);
                key_id_notice(ring, ring_key);
                taking = true;
            } else {
                std::fputs(translate("\nAdd this userid (y/N)? "), message_stream);
                std::fflush(message_stream);
                taking = ask_yes_no('n');
            }
            if (taking) {
                ++counters.user_ids;
                if (copy_packet_bytes(kf, at, end, run.out) != 0 || !trust_zero(run.out, public_key)) return -1;
            }
            (void)kf.seek(end);
            continue;
        }
        if (taking && status == 0 && is_signature_ctb(ctb)) {
            if (copy_packet_bytes(kf, at, end, run.out) != 0 || !trust_zero(run.out, public_key)) return -1;
        }
    }

    // The keyring's user IDs: those the key file has too get its
    // signatures, the others are copied as they are.
    if (ring.seek(ring_user_ids) != 0) return -1;
    // A user ID that the key file lacks is copied as it is, and its signatures and trust packets
    // follow through the same copy at the end of the loop.
    for (;;) {
        const long at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, walk);
        if (status == KEYRING_EOF) break;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) return -1;
        if (is_key_certificate(ctb)) {
            (void)ring.seek(at);
            break;
        }
        long kf_uid = 0, kf_len = 0;
        // The status is tested before the search because `uid` holds this packet's text just when
        // it was read without error.
        if (ctb == CTB_USER_ID_BYTE && status == 0 &&
            find_user_id_in_key(run.keyfile, kf_key, uid, true, &kf_uid, &kf_len) == 0) {
            if (merge_user_id_signatures(run, kf, kf_uid, ring, at, ring_key, key_length, public_key, ring) != 0)
                return -1;
            // The user ID and its signatures have been written by now and the reader is at the
            // next user ID or key, so the copy below must be skipped.
            continue;
        }
        if (copy_packet_bytes(ring, at, ring.tell(), run.out) != 0) return -1;
    }
    return 0;
}

// The first pass: the key file's new keys copied to run.out, the keys both
// files hold noted. Returns 0 or -1.
int copy_new_keys(add_run& run, keyring_reader& kf) {
    int ctb = EOF;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char uid[USER_ID_BUFFER];
    mpi n, e, ring_n;
    const keyring_fields fields{
        .ctb = &ctb, .created = &created, .validity = &validity, .user_id = uid, .n = n, .e = e};
    bool copying = false, public_key = false, seen_user_id = false;
    for (;;) {
        const long at = kf.tell();
        // The comparison of moduli below covers the whole buffer, so the bytes past a shorter
        // number have to be zero on both sides. Without this, leftovers of a previous longer
        // modulus would make equal keys look different.
        std::memset(n, 0, sizeof n);
        const int status = parse_keyring_packet(kf, nullptr, fields);
        if (status == KEYRING_EOF) return 0;
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), run.keyfile);
            return -1;
        }
        const long end = kf.tell();
        if (is_key_certificate(ctb)) {
            // Cleared at each certificate, so the packets behind a key that is not taken are
            // passed over until the next key starts.
            copying = false;
            seen_user_id = false;
            public_key = ctb == CTB_PUBLIC_KEY_BYTE;
            if (status != 0) continue;
            std::uint8_t id[KEYFRAGSIZE];
            key_id_of_modulus(n, id);
            // The set works on key IDs. A repeated one fails the whole addition, not just the
            // second key, and the keyring file is not replaced.
            if (!run.seen.insert(as_id(id)).second) {
                std::fputs(translate("\n\aKey file contains duplicate keys: cannot be added to keyring\n"),
                           message_stream);
                return -1;
            }
            std::memset(ring_n, 0, sizeof ring_n);
            // The index is open on the keyring during this pass, so this asks whether the keyring
            // holds the ID and fetches the modulus it has there.
            const int found = key_index_read(id, nullptr, nullptr, nullptr, nullptr, nullptr, ring_n, nullptr);
            if (found == 0) {
                // An equal ID with a different modulus is another key: it is neither added nor
                // merged. The wait for return is left out in batch mode; either way the pass goes
                // on with the next key.
                if (std::memcmp(n, ring_n, sizeof n) != 0) {
                    std::fprintf(message_stream,
                                 translate("\n\aWarning: Key ID %s matches key ID of key already on \nkey ring '%s', "
                                           "but the keys themselves differ.\nThis is highly suspicious.  This key "
                                           "will not be added to ring.\nAcknowledge by pressing return: "),
                                 key_id_text(id), run.ring);
                    std::fflush(message_stream);
                    if (!settings.BATCHMODE) {
                        char answer[8];
                        (void)read_line(answer, sizeof answer - 1, true);
                    } else {
                        std::fputc('\n', message_stream);
                    }
                } else {
                    run.in_both.insert(as_id(id));
                }
            } else if (found == KEY_NOT_FOUND) {
                bool take;
                if (settings.INTERACTIVE) {
                    (void)describe_key(kf, at, DESCRIBE_TRUST | DESCRIBE_SIGNATURES);
                    // A key without a readable user ID is not added, and in that case the question
                    // is not put to the user.
                    take = has_user_id(kf, end);
                    if (take) {
                        std::fprintf(message_stream, translate("\nDo you want to add this key to keyring '%s' (y/N)? "),
                                     run.ring);
                        std::fflush(message_stream);
                        take = ask_yes_no('n');
                    }
                } else {
                    (void)describe_key(kf, at, DESCRIBE_ONE_LINE);
                    take = has_user_id(kf, end);
                }
                if (take) {
                    if (settings.BATCHMODE) key_id_notice(kf, at);
                    run.new_keys.push_back(as_id(id));
                    ++counters.keys;
                    copying = true;
                    if (copy_packet_bytes(kf, at, end, run.out) != 0 || !trust_zero(run.out, public_key)) return -1;
                }
            }
            (void)kf.seek(end);
            continue;
        }
        // From here on the packets belong to the last certificate, and matter when that key is
        // being copied.
        if (!copying) continue;
        // An unreadable packet ends the copying of this key. What has been written stays, and the
        // rest up to the next certificate is left out.
        if (status != 0) {
            copying = false;
            continue;
        }
        // Trust packets and comments of the key file match neither branch and so are dropped. The
        // trust packets in the output are those written by trust_zero.
        if (ctb == CTB_USER_ID_BYTE) {
            seen_user_id = true;
            if (copy_packet_bytes(kf, at, end, run.out) != 0 || !trust_zero(run.out, public_key)) return -1;
        } else if (is_signature_ctb(ctb)) {
            if (copy_packet_bytes(kf, at, end, run.out) != 0) return -1;
            // With no user ID before it the signature is on the key itself, so it is reported as a
            // revocation and gets no trust packet.
            if (!seen_user_id) {
                std::fputs(translate("Key has been revoked.\n"), message_stream);
            } else if (!trust_zero(run.out, public_key)) {
                return -1;
            }
        }
    }
}

// The second pass: the keyring copied behind the new keys, the keys both
// files hold merged. Returns 0 or -1.
int merge_keyring(add_run& run, keyring_reader& ring, keyring_reader& kf) {
    int ctb = EOF;
    std::uint8_t id[KEYFRAGSIZE];
    const keyring_fields fields{.ctb = &ctb, .key_id = id};
    std::size_t remaining = run.in_both.size();
    // Packets are parsed one by one until the last shared key is merged, and copy_rest takes over
    // from there. With no shared keys the loop does not run, and the keyring is copied whole from
    // its start.
    while (remaining > 0) {
        const long at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, fields);
        // The keyring ended while a key noted in the first pass was still unmatched, which fails
        // the addition.
        if (status == KEYRING_EOF) {
            std::fputs(translate("\n\aKey file contains duplicate keys: cannot be added to keyring\n"), message_stream);
            return -1;
        }
        if (status == KEYRING_NOT_PACKET || status == KEYRING_BAD_LENGTH) {
            std::fprintf(message_stream, translate("\n\aCould not read key from file '%s'.\n"), run.ring);
            return -1;
        }
        const long end = ring.tell();
        if (is_key_certificate(ctb) && status == 0) {
            auto it = run.in_both.find(as_id(id));
            if (it != run.in_both.end()) {
                // Erased before merging, so a second certificate with this ID further on is copied
                // as it stands, not merged again.
                run.in_both.erase(it);
                --remaining;
                if (settings.diagnostics) std::fprintf(message_stream, "Merging key ID: %s\n", key_id_text(id));
                long kf_key = 0;
                // In this pass the index is open on the key file, so the position returned is
                // where the key starts there.
                const int r = key_index_read(id, &kf_key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (r == 0) {
                    if (merge_existing_key(run, kf, kf_key, ring, at) != 0) return -1;
                    // merge_existing_key has written the certificate and everything under it, and
                    // left the reader at the next key; falling through would write the certificate
                    // twice.
                    continue;
                }
                // With this status the certificate is copied below, and the packets behind it
                // follow in later rounds.
                if (r != KEYRING_BAD_LENGTH) return -1;
                // The key file's copy has no user ID: the keyring's key stays.
            }
        }
        if (copy_packet_bytes(ring, at, end, run.out) != 0) return -1;
    }
    return copy_rest(ring, run.out);
}

// Both passes into the open run.out. Returns 0 or -1.
int add_both_passes(add_run& run) {
    keyring_reader kf;
    if (!kf.open(run.keyfile)) return -1;
    char ring_path[SETTING_PATH_CAPACITY];
    // gpk_open takes a writable buffer and its size, so it is given a copy and run.ring stays as
    // it was.
    std::snprintf(ring_path, sizeof ring_path, "%s", run.ring);
    int result = gpk_open(ring_path, sizeof ring_path);
    if (result == 0) result = copy_new_keys(run, kf);
    // There is one key index for the whole program part, so it is closed here, also after a
    // failure, before it is opened on the other file.
    key_index_close();
    kf.close();
    if (result != 0) return -1;

    keyring_reader ring;
    if (!ring.open(run.ring)) return -1;
    char kf_path[SETTING_PATH_CAPACITY];
    std::snprintf(kf_path, sizeof kf_path, "%s", run.keyfile);
    result = gpk_open(kf_path, sizeof kf_path);
    // The key file is read through the index's own reader, which is there once gpk_open has
    // succeeded and must not be used after key_index_close.
    if (result == 0) result = merge_keyring(run, ring, *key_index_file());
    key_index_close();
    ring.close();
    return result;
}

}  // namespace

// Returns 0 to go on to the next key, including when this one is unsuitable or declined. Other
// values end the caller's loop: 1 when the user wants to certify none of the keys, -1 when `ring`
// cannot be opened.
int offer_certification(const std::uint8_t key_id[KEYFRAGSIZE], const char* ring, offer_state& state) {
    char path[SETTING_PATH_CAPACITY];
    std::snprintf(path, sizeof path, "%s", ring);
    key_location where;
    char uid[USER_ID_BUFFER] = "";
    // Looked up anew for each key, because a certification added for an earlier one makes the file
    // longer and moves what follows it.
    if (keyring_find_key(FIND_QUIET, path, sizeof path, &where, key_id, nullptr, nullptr, uid, nullptr, nullptr) != 0)
        return 0;
    keyring_reader f;
    if (!f.open(path)) return -1;
    int ctb = EOF;
    // A key with a compromise certificate is not offered. The parse that follows expects the
    // certificate, so the reader has to be at the start of the key again after this test.
    bool skip = f.seek(where.position) != 0 || key_has_compromise_cert(f) != 0;
    std::uint8_t validity = 0;
    if (!skip && parse_keyring_packet(f, nullptr, {.ctb = &ctb}) == 0 && ctb == CTB_PUBLIC_KEY_BYTE) {
        // The first user ID and the trust packet after it.
        for (;;) {
            const int status = parse_keyring_packet(f, nullptr, {.ctb = &ctb});
            // The end of the file, an unreadable packet or the next key before a user ID was found
            // means there is nothing to certify.
            if (status != 0 || is_key_certificate(ctb)) {
                skip = true;
                break;
            }
            if (ctb == CTB_USER_ID_BYTE) {
                if (trust_after_packet(f, &validity) != 0) skip = true;
                break;
            }
        }
    } else {
        skip = true;
    }
    // Just the validity bits of the trust byte are compared; a key that is completely valid
    // already needs no certification from the user.
    if (skip || (validity & KEY_VALIDITY_MASK) == VALIDITY_COMPLETE) {
        f.close();
        return 0;
    }
    // `state` is shared by the calls for one addition, so this general question appears once, at
    // the first key that qualifies.
    if (!state.asked) {
        state.asked = true;
        std::fputs(translate("\nOne or more of the new keys are not fully certified.\nDo you want to certify any of "
                             "these keys yourself (y/N)? "),
                   message_stream);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) {
            f.close();
            return 1;
        }
    }
    (void)describe_key(f, where.position, DESCRIBE_TRUST | DESCRIBE_SIGNATURES | DESCRIBE_FINGERPRINT);
    f.close();
    std::fputs(translate("\nDo you want to certify this key yourself (y/N)? "), message_stream);
    std::fflush(message_stream);
    if (!ask_yes_no('n')) return 0;

    // The user's own key: MYNAME on the secret keyring, else its first key.
    char secring[SETTING_PATH_CAPACITY];
    std::snprintf(secring, sizeof secring, "%s", settings.SECRING);
    char signer_name[USER_ID_BUFFER];
    std::snprintf(signer_name, sizeof signer_name, "%s", settings.MYNAME);
    mpi n;
    std::memset(n, 0, sizeof n);
    // Without a usable secret key the offer is dropped quietly with 0. The modulus is fetched
    // because the signer's key ID is derived from it.
    if (keyring_find_key(FIND_SECRET_RING, secring, sizeof secring, nullptr, nullptr, nullptr, nullptr, signer_name, n,
                         nullptr) != 0)
        return 0;
    std::uint8_t signer_id[KEYFRAGSIZE];
    key_id_of_modulus(n, signer_id);
    // The final argument turns batch form off, so add_certification asks its own questions. On
    // success the trust bytes are worked out again, since the new signature can change them.
    if (add_certification(path, where.position, where.length, uid, signer_id, signer_name, false) == 0)
        (void)maint_update(path, nullptr);
    return 0;
}

const add_counters& last_add_counters() { return counters; }

int addto_keyring(const char* keyfile, const char* ring) {
    counters = add_counters{};
    {
        keyring_reader kf;
        if (!kf.open(keyfile)) {
            std::fprintf(message_stream, translate("\n\aCan't open key file '%s'\n"), keyfile);
            return -1;
        }
        const int first = kf.get();
        kf.close();
        // Just the first byte is judged, and there is no message: add_keys_from_file also calls
        // this on armored text and takes the -1 as its cue to look for armored sections.
        if (!is_key_certificate(first)) return -1;
    }
    add_run run;
    run.keyfile = keyfile;
    std::snprintf(run.ring, sizeof run.ring, "%s", ring);

    // The lock is taken before the keyring is even looked at, and held
    // until the new keyring is in place.
    rewrite_lock lock;
    if (ensure_home_directory() != 0 || lock_for_rewrite(lock, run.ring) != 0) {
        std::fprintf(message_stream, translate("\nKey ring file '%s' cannot be created.\n"), run.ring);
        return -1;
    }
    bool made_ring = false;
    // Both passes open the keyring for reading, so a missing one is created empty first, readable
    // and writable by its owner alone.
    if (!file_exists(run.ring)) {
        std::FILE* empty = open_for_writing(run.ring, 0600);
        if (empty == nullptr || std::fclose(empty) != 0) {
            std::fprintf(message_stream, translate("\nKey ring file '%s' cannot be created.\n"), run.ring);
            return -1;
        }
        made_ring = true;
    }
    auto undo_new_ring = [&]() {
        // Removes the empty file just created, so a run that fails or finds nothing new does not
        // leave a keyring behind. A keyring that existed before is not touched.
        if (made_ring) (void)std::remove(run.ring);
    };

    set_temp_home(run.ring);
    const char* made = tempfile(TEMP_WIPE);
    if (made == nullptr) {
        undo_new_ring();
        return -1;
    }
    char temp[PATH_MAX];
    std::snprintf(temp, sizeof temp, "%s", made);
    run.out = std::fopen(temp, "wb");
    if (run.out == nullptr) {
        rmtemp(temp);
        undo_new_ring();
        return -1;
    }
    keyring_list_add(run.ring);
    keyring_list_add(run.keyfile);
    (void)user_lookup_build();
    std::fputs(translate("\nLooking for new keys...\n"), message_stream);
    int result = add_both_passes(run);
    // Buffered data may be written out as late as the close, so a full disk can show up here. It
    // also has to happen before the checks below read the file by name.
    if (!close_written(run.out)) result = -1;
    // Without a change the copy is thrown away, so the keyring and its backup stay as they are,
    // and the call still succeeds.
    const bool nothing_new =
        counters.keys == 0 && counters.signatures == 0 && counters.user_ids == 0 && counters.revocations == 0;
    if (result != 0 || nothing_new) {
        user_lookup_close();
        rmtemp(temp);
        undo_new_ring();
        if (result != 0) return -1;
        std::fputs(translate("No new keys or signatures in keyfile.\n"), message_stream);
        return 0;
    }
    std::uint8_t first = 0;
    // Judged from the merged result, because a keyring created a moment ago has no contents to
    // tell its kind.
    const bool public_ring = read_file_head(temp, &first, 1) == 1 && first == CTB_PUBLIC_KEY_BYTE;
    if (public_ring) {
        // The signatures brought in are checked on the copy; a failure
        // leaves the keyring as it was.
        const int checked = dokeycheck(nullptr, temp, KEYCHECK_AFTER_ADD);
        if (checked != 0) {
            if (settings.diagnostics) std::fprintf(message_stream, "addto_keyring: dokeycheck returned %d\n", checked);
            user_lookup_close();
            rmtemp(temp);
            undo_new_ring();
            return -1;
        }
    }
    user_lookup_close();

    std::fputs(translate("\nKeyfile contains:\n"), message_stream);
    if (counters.keys != 0) std::fprintf(message_stream, translate("%4d new key(s)\n"), counters.keys);
    if (counters.signatures != 0)
        std::fprintf(message_stream, translate("%4d new signatures(s)\n"), counters.signatures);
    if (counters.user_ids != 0) std::fprintf(message_stream, translate("%4d new user ID(s)\n"), counters.user_ids);
    if (counters.revocations != 0)
        std::fprintf(message_stream, translate("%4d new revocation(s)\n"), counters.revocations);

    // The trust bytes of a public keyring are worked out on the copy.
    if (public_ring) {
        // Sized once and not resized, so the pointers between nodes stay valid until the block
        // ends. Each node points at the one before: keys A, B, C give C, B, A, and the list starts
        // at the newest.
        std::vector<new_key_node> nodes(run.new_keys.size());
        new_key_node* newest = nullptr;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::memcpy(nodes[i].key_id, run.new_keys[i].data(), KEYFRAGSIZE);
            nodes[i].next = newest;
            newest = &nodes[i];
        }
        const int maintained = maint_update(temp, newest);
        // A failure here does not stop the addition: the offers are skipped and the keyring is
        // still replaced.
        if (maintained < 0 && settings.diagnostics)
            std::fprintf(message_stream, "addto_keyring: maint_update returned %d\n", maintained);
        // The offers need a user at the terminal, so filter and batch runs go without them.
        if (maintained >= 0 && !settings.filter_io && !settings.BATCHMODE) {
            offer_state offers;
            for (const new_key_node* node = newest; node != nullptr; node = node->next)
                if (offer_certification(node->key_id, temp, offers) != 0) break;
        }
    }

    // Done after the trust bytes and certifications were written to the copy, so they arrive
    // together with the new keys in one replacement.
    if (replace_with_backup(temp, run.ring) != 0) {
        rmtemp(temp);
        undo_new_ring();
        return -1;
    }
    return 0;
}

int add_keys_from_file(const char* keyfile, const char* ring) {
    // Tried as binary keys first. A failure of whatever kind leads on to the search for armored
    // sections, not just a file that starts with something else.
    if (addto_keyring(keyfile, ring) == 0) return 0;
    std::uint8_t first = 0;
    // Keeps the closing "No keys found" message from appearing for a file that does start with a
    // key but could not be added.
    bool keys_seen = read_file_head(keyfile, &first, 1) == 1 && is_key_certificate(first);
    bool added = false;
    long line = 0;
    for (;;) {
        if (!find_armor(keyfile, line)) break;
        const char* made = tempfile(TEMP_IN_TMPDIR);
        if (made == nullptr) break;
        char section[PATH_MAX];
        std::snprintf(section, sizeof section, "%s", made);
        const long before = line;
        const int decoded = de_armor_file(keyfile, section, &line);
        if (decoded == DEARMOR_OK && read_file_head(section, &first, 1) == 1 && is_key_certificate(first)) {
            keys_seen = true;
            // Each section is an addition of its own with its own lock and replacement, so a
            // failed one neither undoes the earlier ones nor stops the later. A section with
            // nothing new counts as added too, because addto_keyring returns 0 for it.
            if (addto_keyring(section, ring) == 0) added = true;
        }
        rmtemp(section);
        // The line number must grow with each section, or the same one would be decoded forever:
        // if it was 40 before and is still 40 afterwards, the loop ends.
        if (decoded != DEARMOR_OK || line <= before) break;
    }
    // One section that went in is enough for success, even when others failed.
    if (added) return 0;
    if (!keys_seen) std::fprintf(message_stream, translate("\nNo keys found in '%s'.\n"), keyfile);
    return -1;
}

}  // namespace vek
