/*
 * Copies one selected key, or every key not disabled, from a keyring into a key file, a temporary
 * file or an ASCII armor file. Both public entry points lead to extract, which finds the key,
 * settles the output name, decides between appending and overwriting, and then copies packets byte
 * for byte. Appending happens under the target's rewrite lock, taken before the duplicate check
 * and held until the new bytes are written. Armored output is first collected in a temporary file
 * and converted at the end.
 */
#include "keymgmt/keyextract.h"

#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "armor/writer.h"
#include "keymgmt/ringcopy.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/rewritelock.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

namespace {

// Limits just the typed answer; a name passed in as the output argument may fill the whole
// PATH_MAX buffer.
constexpr std::size_t OUTPUT_NAME_MAX = 60;  // characters of a typed file name

// Only a lone "*" means every key; a string such as "*a" is passed on as an ordinary search.
bool all_keys(const char* search) { return search == nullptr || search[0] == '\0' || std::strcmp(search, "*") == 0; }

// Copies the key whose certificate starts at `at` of `ring`: the
// certificate, its user IDs and signatures. Leaves `ring` at the next key
// (or an unreadable packet). Returns 0, or -1 on a write error.
int copy_key(keyring_reader& ring, long at, std::FILE* out) {
    int ctb = EOF;
    if (ring.seek(at) != 0) return -1;
    const int cert = parse_keyring_packet(ring, nullptr, {.ctb = &ctb});
    // A malformed or unsupported certificate still has its bytes copied, so a key that this
    // program cannot interpret travels unchanged.
    if (cert != 0 && cert != KEYRING_MALFORMED && cert != KEYRING_UNSUPPORTED) return -1;
    if (copy_packet_bytes(ring, at, ring.tell(), out) != 0) return -1;
    for (;;) {
        const long here = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, {.ctb = &ctb});
        // The next key's certificate has already been read when the loop notices it. Seeking back
        // to its start lets copy_all_keys read it again as a key of its own; without that, every
        // second key would be lost.
        if (status == KEYRING_EOF || (status != 0 && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) ||
            is_key_certificate(ctb)) {
            (void)ring.seek(here);
            return 0;
        }
        // Packets of other types, trust packets among them, are read past and not written.
        if (ctb == CTB_USER_ID_BYTE || is_signature_ctb(ctb))
            if (copy_packet_bytes(ring, here, ring.tell(), out) != 0) return -1;
    }
}

// Every key of `ring` but the disabled ones. 0 or -1.
int copy_all_keys(keyring_reader& ring, std::FILE* out) {
    int ctb = EOF;
    for (;;) {
        // Noted before the parse, because copy_key needs the offset where the certificate starts,
        // not where it ends.
        const long at = ring.tell();
        const int status = parse_keyring_packet(ring, nullptr, {.ctb = &ctb});
        if (status == KEYRING_EOF) return 0;
        if (status != 0 && status != KEYRING_MALFORMED && status != KEYRING_UNSUPPORTED) return -1;
        // Also passes over the user IDs and signatures left behind when a disabled key is skipped.
        if (!is_key_certificate(ctb)) continue;
        std::uint8_t trust = 0;
        if (trust_after_packet(ring, &trust) == 0 && (trust & TRUST_DISABLED_BIT) != 0) continue;
        if (copy_key(ring, at, out) != 0) return -1;
    }
}

// Does the work for both entry points. With to_temp the output name is used exactly as given, and
// the existence check, the question and the closing message are left out. The ring buffer is the
// caller's and may gain an extension here.
int extract(const char* search, const char* output, char* ring, std::size_t ring_capacity, bool armor, bool to_temp) {
    (void)add_extension_if_none(ring, ring_capacity, ".vek");
    const bool every = all_keys(search);
    // Opened only to report an unreadable keyring before any search or question; the copying opens
    // it again further down.
    keyring_reader in;
    if (!in.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        return -1;
    }
    in.close();

    key_location where;
    std::uint8_t id[KEYFRAGSIZE] = {};
    if (!every) {
        char shown[USER_ID_BUFFER];
        printable_copy(shown, sizeof shown, search);
        std::fprintf(message_stream, translate("\nExtracting from key ring: '%s'"), ring);
        std::fprintf(message_stream, translate(", userid \"%s\".\n"), shown);
        char uid[USER_ID_BUFFER];
        std::snprintf(uid, sizeof uid, "%s", search);
        mpi n;
        std::memset(n, 0, sizeof n);
        const int found = keyring_find_key(FIND_QUIET | FIND_SHOW, ring, ring_capacity, &where, nullptr, nullptr,
                                           nullptr, uid, n, nullptr);
        // Malformed and unsupported count as found, in line with copy_key, which copies such keys
        // too.
        if (found != 0 && found != KEYRING_MALFORMED && found != KEYRING_UNSUPPORTED) {
            std::fprintf(message_stream, translate("\n\aKey not found in key ring '%s'.\n"), ring);
            return EXTRACT_NOT_FOUND;
        }
        key_id_of_modulus(n, id);
    }

    char name[PATH_MAX] = "";
    if (output != nullptr && output[0] != '\0') {
        std::snprintf(name, sizeof name, "%s", output);
    } else {
        // Nobody is there to answer in batch mode, so a missing output name is a failure.
        if (settings.BATCHMODE) return -1;
        std::fputc('\n', message_stream);
        std::fputs(translate("Extract the above key into which file?"), message_stream);
        std::fputc(' ', message_stream);
        std::fflush(message_stream);
        if (read_line(name, OUTPUT_NAME_MAX, true) == 0) return -1;
    }
    if (!to_temp) (void)add_extension_if_none(name, sizeof name, ".vek");

    char final_name[PATH_MAX];
    std::snprintf(final_name, sizeof final_name, "%s", name);
    const char* target = name;
    char temp[PATH_MAX] = "";
    // The binary keys go to a temporary file, and final_name becomes the armor's name. For
    // example, "keys" has become "keys.vek" above and turns into "keys.asc" here.
    if (armor && !to_temp) {
        if (replace_extension(final_name, sizeof final_name, ".asc") != 0) return -1;
        set_temp_home(final_name);
        const char* made = tempfile(TEMP_IN_TMPDIR);
        if (made == nullptr) return -1;
        // Keeps a copy of the name, since the slot that tempfile returns may be reused.
        std::snprintf(temp, sizeof temp, "%s", made);
        target = temp;
    }

    bool append = false;
    rewrite_lock lock;
    if (!to_temp && file_exists(final_name)) {
        bool ask = true;
        if (!every && !armor) {
            // Locked before the lookup, so that another run honouring the lock cannot add the same
            // key between the check and the append.
            if (lock_for_rewrite(lock, final_name) != 0) return -1;
            char probe[PATH_MAX];
            // The lookup takes a name buffer with its capacity, so it gets a copy and final_name
            // stays as it is.
            std::snprintf(probe, sizeof probe, "%s", final_name);
            const int there = keyring_find_key(FIND_QUIET, probe, sizeof probe, nullptr, id, nullptr, nullptr, nullptr,
                                               nullptr, nullptr);
            if (there == 0 || there == KEYRING_MALFORMED || there == KEYRING_UNSUPPORTED) {
                std::fprintf(message_stream, translate("Key ID %s is already included in key ring '%s'.\n"),
                             key_id_text(id), final_name);
                return -1;
            }
            // The target was searched as a keyring and lacks this key ID, so appending loses
            // nothing and needs no question.
            if (there == KEY_NOT_FOUND) {
                append = true;
                ask = false;
            } else {
                // Any other result means the target could not be searched as a keyring. It is
                // treated as an ordinary file to overwrite, which needs the question but not the
                // lock.
                unlock_after_rewrite(lock);
            }
        } else if (armor) {
            ask = false;  // the armor writer asks about its output
        }
        if (ask && !settings.FORCE) {
            std::fprintf(message_stream, translate("\n\aOutput file '%s' already exists.  Overwrite (y/N)? "),
                         final_name);
            std::fflush(message_stream);
            if (!ask_yes_no('n')) {
                if (temp[0] != '\0') rmtemp(temp);
                return -1;
            }
        }
    }

    if (!in.open(ring)) {
        std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), ring);
        if (temp[0] != '\0') rmtemp(temp);
        return -1;
    }
    // Peeks at the first byte to tell whether the source starts with a secret key, in which case a
    // newly created file is readable by its owner alone. The seek back matters because
    // copy_all_keys starts at the current position.
    const int first = in.get();
    (void)in.seek(0);
    std::FILE* out = nullptr;
    long original_length = 0;
    if (append) {
        out = open_regular_for_update(target);
        // Remembers the old length, so that a failed append can be cut off again.
        if (out != nullptr && std::fseek(out, 0, SEEK_END) == 0) original_length = std::ftell(out);
        if (out == nullptr) std::fprintf(message_stream, translate("\n\aCan't open key ring file '%s'\n"), target);
    } else {
        out = open_for_writing(target, first == CTB_SECRET_KEY_BYTE ? 0600 : 0644);
        if (out == nullptr) std::fprintf(message_stream, translate("\n\aUnable to create key file '%s'.\n"), target);
    }
    if (out == nullptr) {
        in.close();
        if (temp[0] != '\0') rmtemp(temp);
        return -1;
    }
    // The position in where is set only by the search for a single key, so it must not be used
    // when every key is copied.
    bool ok = every ? copy_all_keys(in, out) == 0 : copy_key(in, where.position, out) == 0;
    in.close();
    // Buffered data may fail to reach the disk only at this point, so the result of closing counts
    // as part of the copy. Closing also has to come before the truncation below, or leftover
    // buffered bytes could be written after it.
    if (!close_written(out)) ok = false;
    if (!ok) {
        // An append that failed takes nothing away from the keyring.
        if (append) (void)truncate(target, static_cast<off_t>(original_length));
        if (temp[0] != '\0') rmtemp(temp);
        return -1;
    }
    unlock_after_rewrite(lock);
    if (to_temp) return 0;
    if (armor) {
        // The last argument asks for the key listing above the armor, which only a single key
        // gets. The temporary file is removed whether or not the armoring succeeded.
        const int armored = armor_file(temp, final_name, sizeof final_name, ring, nullptr, !every);
        rmtemp(temp);
        if (armored != ARMOR_OK) return -1;
    }
    std::fprintf(message_stream, translate("\nKey extracted to file '%s'.\n"), final_name);
    return 0;
}

}  // namespace

int extract_keys(const char* search, const char* output, char* ring, std::size_t ring_capacity, bool armor) {
    return extract(search, output, ring, ring_capacity, armor, false);
}

int extract_keys_to_temp(const char* search, const char* output, char* ring, std::size_t ring_capacity) {
    return extract(search, output, ring, ring_capacity, false, true);
}

}  // namespace vek
