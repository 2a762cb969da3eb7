#include "message/decrypt.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "message/conventional.h"
#include "message/encrypt.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/streambuf.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

namespace {

stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;

// One key ID a session key packet named; the newest first.
struct recipient_node {
    std::uint8_t id[KEYFRAGSIZE];
    recipient_node* next;
};

void push_recipient(recipient_node** list, const std::uint8_t id[KEYFRAGSIZE]) {
    auto* node = static_cast<recipient_node*>(std::malloc(sizeof(recipient_node)));
    if (node == nullptr) {
        std::fputs(translate("\n\aOut of memory.\n"), stderr);
        exitVEK(EXIT_OUT_OF_MEMORY);
    }
    std::memcpy(node->id, id, KEYFRAGSIZE);
    node->next = *list;
    *list = node;
}

void free_recipients(recipient_node** list) {
    while (*list != nullptr) {
        recipient_node* next = (*list)->next;
        std::free(*list);
        *list = next;
    }
}

// The first user ID of the key `id` in the keyring `path`; false when the
// keyring does not hold that key (or cannot be read as far as it).
bool user_id_for_key(const char* path, const std::uint8_t id[KEYFRAGSIZE], char uid[USER_ID_BUFFER]) {
    keyring_reader ring;
    if (!ring.open(path)) return false;
    bool in_key = false;
    bool found = false;
    mpi n;
    for (;;) {
        int ctb = 0;
        const int rc = parse_keyring_packet(ring, nullptr, {.ctb = &ctb, .user_id = uid, .n = n});
        if (rc == KEYRING_EOF || (rc < 0 && rc != KEYRING_MALFORMED && rc != KEYRING_UNSUPPORTED)) break;
        if (is_key_certificate(ctb)) {
            std::uint8_t key_id[KEYFRAGSIZE];
            if (rc == 0) key_id_of_modulus(n, key_id);
            in_key = rc == 0 && std::memcmp(key_id, id, KEYFRAGSIZE) == 0;
        } else if (in_key && ctb == CTB_USER_ID_BYTE && rc == 0) {
            found = true;
            break;
        }
    }
    ring.close();
    return found;
}

void list_recipients(const recipient_node* list, bool none_chosen) {
    std::fputs(none_chosen ? translate("\nThis message can only be read by:\n") : "\nRecipients:\n", message_stream);
    for (const recipient_node* r = list; r != nullptr; r = r->next) {
        char uid[USER_ID_BUFFER] = "";
        if (user_id_for_key(settings.PUBRING, r->id, uid)) {
            make_printable(uid);  // the text comes from the keyring
            std::fprintf(message_stream, "  %s\n", uid);
        } else {
            std::fprintf(message_stream, translate("  keyID: %s\n"), key_id_text(r->id));
        }
    }
}

void progress(const char* text) {
    if (settings.quiet) return;
    std::fputs(translate(text), message_stream);
    std::fflush(message_stream);
}

const char* corrupted_block_message() {
    return translate(
        "\n\aError: RSA-decrypted block is corrupted.\nThis may be caused either by corrupted data or by "
        "using the wrong RSA key.\n");
}

// The secret key found for a session key packet, and what it opened; the
// numbers and the block wipe themselves when it goes out of scope.
struct chosen_key {
    bool chosen = false;
    int precision = MPI_MAX_UNITS;
    secret_mpi n, e, d, p, q, u;
    secret_bytes<RSA_MAX_BLOCK_BYTES> recovered;
    int recovered_length = 0;

    void wipe_key() {
        for (mp_unit* x : {n.data(), e.data(), d.data(), p.data(), q.data(), u.data()}) wipe(x, sizeof(mpi));
    }
    void wipe_all() {
        wipe_key();
        wipe(recovered, sizeof recovered);
        recovered_length = 0;
    }
};

// Looks for the secret key `id` and judges it by its user ID. True when it
// is to be used; the key parts are then in `key` and the precision is n's.
bool choose_key(const std::uint8_t id[KEYFRAGSIZE], chosen_key& key) {
    char uid[USER_ID_BUFFER] = "";
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    const unlocked_key out{.created = &created,
                           .validity = &validity,
                           .n = key.n,
                           .e = key.e,
                           .d = key.d,
                           .p = key.p,
                           .q = key.q,
                           .u = key.u};
    if (secret_key_unlock(settings.quiet ? FIND_QUIET : 0, nullptr, id, uid, out) != 0) {
        key.wipe_key();
        return false;
    }
    const int usage = check_key_usage(uid, nullptr, &created, &validity);
    if (usage == USAGE_NOT_YET_VALID || usage == USAGE_EXPIRED) {
        if (!settings.quiet) std::fprintf(message_stream, translate("Key ID %s is not valid.\n"), key_id_text(id));
        key.wipe_key();
        return false;
    }
    if (usage == USAGE_SIGN_ONLY && !settings.quiet)
        std::fprintf(message_stream, translate("\a Key ID %s is SIGN only. (protest against decryption)\n"),
                     key_id_text(id));
    return true;
}

// Recovers the session key block from the encrypted block `c` (read at the
// full precision) with the chosen key, at the key's own precision. Returns
// the block length, or the RSA code after its message.
int recover_block(const mp_unit* c, chosen_key& key) {
    progress("Just a moment...");
    int rc = RSA_FAILED;
    // A block with more units than the modulus is not below it.
    if (mpi_used_units(c) <= key.precision) {
        select_precision(key.precision);
        rc = rsa_decrypt_block(key.recovered, sizeof key.recovered, c, key.d, key.p, key.q, key.u, key.n);
        select_precision(MPI_MAX_UNITS);
    }
    if (rc == RSA_BAD_LAYOUT)
        std::fputs(corrupted_block_message(), message_stream);
    else if (rc < 0)
        std::fprintf(message_stream, translate("\a\nUnexpected error %d decrypting\n"), rc);
    else if (!settings.quiet)
        std::fputc('.', message_stream);
    return rc;
}

// Reads the session key packets from the start of `in` until the first
// other packet, choosing a key and recovering the session key block with it.
// Returns 0 with the offset after the last of them in `*end`, or the
// negative result of decryptfile.
int read_session_packets(std::FILE* in, const char* infile, chosen_key& key, long* end) {
    recipient_node* recipients = nullptr;
    *end = 0;
    int result = 0;
    mpi c;
    for (;;) {
        select_precision(MPI_MAX_UNITS);
        const int ctb = std::getc(in);
        if (!is_ctb(ctb)) {
            std::fprintf(message_stream, translate("\n\a'%s' is not a cipher file.\n"), infile);
            result = PK_FAILED;
            break;
        }
        if (ctb_type(ctb) != CTB_RSA_SESSKEY) break;
        std::uint8_t id[KEYFRAGSIZE];
        const int version = read_packet_length(ctb, in) == PACKET_SHORT_LENGTH ? EOF : std::getc(in);
        if (check_version(version) != 0) {
            result = PK_FAILED;
            break;
        }
        if (std::fread(id, 1, sizeof id, in) != sizeof id) {
            std::fprintf(message_stream, translate("\n\a'%s' is not a cipher file.\n"), infile);
            result = PK_FAILED;
            break;
        }
        push_recipient(&recipients, id);
        if (check_equal(std::getc(in), SESSION_ALGORITHM_RSA) != 0) {
            result = PK_FAILED;
            break;
        }
        const bool chosen_here = !key.chosen && choose_key(id, key);
        if (chosen_here) {
            key.chosen = true;
            key.precision = precision_units;
        }
        select_precision(MPI_MAX_UNITS);
        if (load_integer(c, in, false, nullptr, nullptr) < 0) {
            std::fprintf(message_stream, translate("\n\a'%s' is not a cipher file.\n"), infile);
            result = PK_FAILED;
            break;
        }
        if (chosen_here) {
            key.recovered_length = recover_block(c, key);
            if (key.recovered_length < 0) {
                result = key.recovered_length;
                break;
            }
        }
        *end = std::ftell(in);
    }
    wipe(c, sizeof c);

    if (result == 0) {
        if (!key.chosen || settings.diagnostics) list_recipients(recipients, !key.chosen);
        if (!key.chosen) {
            std::fputs(translate("\n\aYou do not have the secret key needed to decrypt this file.\n"), message_stream);
            result = PK_FAILED;
        }
    }
    free_recipients(&recipients);
    return result;
}

// The session key block must name IDEA, hold a whole IDEA key and carry its
// checksum in its last two bytes.
int check_recovered_block(const chosen_key& key) {
    const int length = key.recovered_length;
    if (length < 1 || key.recovered[0] != SESSION_CIPHER_IDEA) {
        std::fputs(translate("\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"),
                   message_stream);
        return PK_FAILED;
    }
    const int key_bytes = length - 3;
    if (key_bytes < static_cast<int>(IDEA_KEY_SIZE) ||
        checksum16(key.recovered + 1, static_cast<std::size_t>(key_bytes)) != get_be16(key.recovered + length - 2)) {
        std::fputs(corrupted_block_message(), message_stream);
        return PK_FAILED;
    }
    return 0;
}

}  // namespace

int decryptfile(const char* infile, const char* outfile) {
    if (settings.diagnostics) std::fprintf(message_stream, "decryptfile: infile = %s, outfile = %s\n", infile, outfile);
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open ciphertext file '%s'\n"), infile);
        return PK_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);

    chosen_key key;
    long end = 0;
    int rc = read_session_packets(in, infile, key, &end);
    if (rc == 0 && std::fseek(in, end, SEEK_SET) != 0) rc = PK_FAILED;
    if (rc == 0) {
        select_precision(key.precision);
        rc = check_recovered_block(key);
    }
    key.wipe_key();
    if (rc < 0) {
        std::fclose(in);
        return rc;
    }

    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), outfile);
        std::fclose(in);
        return PK_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);

    const int ctb = std::getc(in);
    if (!is_ctb(ctb) || (ctb & 0xFC) != make_ctb(CTB_CKE, 0)) {
        std::fputs("\a\nBad or missing CTB_CKE byte.\n", message_stream);
        rc = PK_FAILED;
    } else {
        const long length = read_packet_length(ctb, in);
        std::uint8_t material[CFB_KEY_MATERIAL_SIZE] = {};
        std::memcpy(material, key.recovered + 1, IDEA_KEY_SIZE);
        // A code-3 packet (never written) runs to the end of the file.
        rc = length == PACKET_SHORT_LENGTH
                 ? CKE_DAMAGED
                 : cfb_transform_body(material, true, in, out, length == PACKET_NO_LENGTH ? -1 : length);
        wipe(material, sizeof material);
        if (rc < 0)
            std::fputs(translate("\n\aError: Decrypted plaintext is corrupted.\n"), message_stream);
        else if (!settings.quiet)
            std::fputc('.', message_stream);
    }
    key.wipe_all();

    std::fclose(in);
    bool write_failed = report_write_error(out) != 0;
    if (std::fclose(out) != 0 && !write_failed) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        write_failed = true;
    }
    if (rc == 0 && !write_failed) return PK_DECRYPTED;
    // Part of a plaintext may have been written: scrubbed and removed when
    // it is a temporary file, removed otherwise.
    rmtemp(outfile);
    if (file_exists(outfile)) (void)std::remove(outfile);
    return write_failed ? PK_FAILED : rc;
}

}  // namespace vek
