/*
 * Builds a public-key encrypted message in one forward pass over the output. encryptfile seeds the
 * key generator, makes one session key and packs it into a checksummed block, then calls
 * encrypt_to_recipient for each named recipient, which finds a usable key and appends a packet
 * holding that block. The calls share the list of key IDs already handled and pass along a running
 * packet count, and the data packet is written only if that count is above zero. The session key
 * packets must all precede the data packet, because a reader needs the key before the data.
 */
#include "message/encrypt.h"

#include <cstdlib>
#include <cstring>

#include "crypto/md5file.h"
#include "crypto/mpi.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "message/conventional.h"
#include "message/trustwarn.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/printable.h"
#include "support/memory.h"
#include "support/streambuf.h"
#include "support/translate.h"

namespace vek {

namespace {

// Bytes of the input digested as the randomizer when no signature made one.
constexpr long RANDOMIZER_SPAN = 4096;
// Fixed bytes of a session key packet body before the integer's magnitude:
// version, key ID, algorithm and the integer's bit count.
constexpr std::uint32_t SESSKEY_FIXED_BYTES = 1 + KEYFRAGSIZE + 1 + 2;

// One pair serves the whole module, so two runs of encryptfile must not overlap in time.
stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;

void skipping(const char* user_id) { std::fprintf(message_stream, translate("Skipping userid %s\n"), user_id); }

// A linear search is enough here, since the list holds at most one ID per recipient plus the
// user's own.
bool already_used(const used_key_ids& used, const std::uint8_t id[KEYFRAGSIZE]) {
    for (int i = 0; i < used.count; ++i)
        if (std::memcmp(used.ids[i], id, KEYFRAGSIZE) == 0) return true;
    return false;
}

// Turns the first "SIGN" of `text` into "ENCR". False when there is none.
bool sign_to_encr(char* text) {
    // Both words have four letters, so the replacement is done in place and the text keeps its
    // length and terminator. Only the first match changes: "SIGN a SIGN" becomes "ENCR a SIGN".
    char* at = std::strstr(text, "SIGN");
    if (at == nullptr) return false;
    std::memcpy(at, "ENCR", 4);
    return true;
}

// Writes the packet for the encrypted block `c`. 0 or -1.
int write_sesskey_packet(std::FILE* out, const std::uint8_t id[KEYFRAGSIZE], const mp_unit* c) {
    std::uint8_t wire[MPI_WIRE_MAX];
    // The wire form is a 2-byte bit count followed by the magnitude, and the returned size leaves
    // the count out. That is why 2 is added when writing it but not for the header, whose fixed
    // part already includes it. With a 128-byte magnitude the header says 12 + 128 = 140, matching
    // 10 bytes from `fixed` and 130 from `wire`.
    const std::size_t magnitude = mpi_to_wire(wire, c);
    std::uint8_t fixed[1 + KEYFRAGSIZE + 1];
    fixed[0] = settings.packet_version;
    std::memcpy(fixed + 1, id, KEYFRAGSIZE);
    fixed[1 + KEYFRAGSIZE] = SESSION_ALGORITHM_RSA;
    int rc =
        write_packet_header(out, CTB_RSA_SESSKEY, SESSKEY_FIXED_BYTES + static_cast<std::uint32_t>(magnitude), false);
    if (rc == 0 && (std::fwrite(fixed, 1, sizeof fixed, out) != sizeof fixed ||
                    std::fwrite(wire, 1, 2 + magnitude, out) != 2 + magnitude))
        rc = -1;
    wipe(wire, sizeof wire);
    return rc;
}

}  // namespace

int encrypt_to_recipient(std::FILE* out, const char* user_id, const std::uint8_t session_block[SESSION_BLOCK_SIZE],
                         const char* public_keyring, used_key_ids& used, int count) {
    // The recipient text as given, or as rewritten to find an ENCR key.
    char wanted[USER_ID_BUFFER];
    std::snprintf(wanted, sizeof wanted, "%s", user_id);
    char shown[USER_ID_BUFFER];  // `wanted` in messages: it may come from the keyring
    char ring[SETTING_PATH_CAPACITY];
    char found_uid[USER_ID_BUFFER];
    key_location where;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    mpi n;
    mpi e;

    // Each round looks up `wanted` and judges the key found. The loop is left with a key to use,
    // or returns when the search finds none or the key is outside its validity; only a
    // signing-only key leads to another round with a rewritten text.
    for (;;) {
        // Both buffers are filled again each round because the search takes them as writable:
        // `found_uid` goes in as the search text and comes back as the user ID of the key found,
        // and `ring` is later passed on with the key's position.
        std::snprintf(ring, sizeof ring, "%s", public_keyring);
        std::snprintf(found_uid, sizeof found_uid, "%s", wanted);
        const int rc = keyring_find_key(settings.quiet ? FIND_QUIET : 0, ring, sizeof ring, &where, nullptr, &created,
                                        &validity, found_uid, n, e);
        if (rc < 0) {
            std::fprintf(message_stream,
                         translate("\n\aCannot find the public key matching userid '%s'\nThis user will not be able "
                                   "to decrypt this message.\n"),
                         printable_copy(shown, sizeof shown, wanted));
            return count;
        }
        const int usage = check_key_usage(found_uid, nullptr, &created, &validity);
        if (usage == USAGE_NOT_YET_VALID || usage == USAGE_EXPIRED) {
            std::fprintf(message_stream, translate("The key for the userid '%s' is not valid, skipped.\n"),
                         printable_copy(shown, sizeof shown, wanted));
            return count;
        }
        if (usage != USAGE_SIGN_ONLY) break;
        std::fprintf(message_stream,
                     translate("The key for the userid '%s' is SIGN only.\nI'll try the corresponding ENCR key.\n"),
                     printable_copy(shown, sizeof shown, wanted));
        // The rewrite works on the full user ID from the keyring, not on what the caller typed, so
        // a short search text such as a surname still leads to the matching ENCR entry.
        if (!sign_to_encr(found_uid)) break;  // no mark to turn: the key found is used
        std::snprintf(wanted, sizeof wanted, "%s", found_uid);
    }

    std::uint8_t id[KEYFRAGSIZE];
    key_id_of_modulus(n, id);
    // Keys are compared by ID and not by recipient text, so two different search strings that
    // select the same key yield one packet.
    if (already_used(used, id)) return count;
    // The ID is recorded before the trust and size checks, so a key refused there is not checked
    // or reported again when it is named twice. Each call adds at most one ID, and the caller
    // provides room for one per call.
    if (used.count < used.capacity) std::memcpy(used.ids[used.count++], id, KEYFRAGSIZE);

    if (trust_warnings(ring, where.position, found_uid, false) < 0) {
        skipping(wanted);
        return count;
    }
    const char* too_short = translate("\n\aError: RSA key length must be at least 256 bits.\n");
    // Bits are rounded up to whole bytes before comparing: 248 bits give 31 and are refused, 256
    // give 32 and pass.
    if ((mpi_bits(n) + 7) / 8 < RECIPIENT_MODULUS_MIN_BYTES) {
        std::fputs(too_short, message_stream);
        skipping(wanted);
        return count;
    }
    mpi c;
    const int rc = rsa_encrypt_block(c, session_block, static_cast<int>(SESSION_BLOCK_SIZE), e, n);
    if (rc < 0) {
        if (rc == RSA_DATA_TOO_LONG)
            std::fputs(too_short, message_stream);
        else
            std::fprintf(message_stream, translate("\a\nUnexpected error %d encrypting\n"), rc);
        skipping(wanted);
        wipe(c, sizeof c);
        return count;
    }
    const int written = write_sesskey_packet(out, id, c);
    wipe(c, sizeof c);
    // A failed write shows up as the output's error state, which the caller checks.
    return written == 0 ? count + 1 : count;
}

int encryptfile(const char* const* recipients, const char* infile, const char* outfile, bool compress,
                const char* input_name, const std::uint8_t* randomizer) {
    // Checked before any file is touched, so an empty list leaves an existing output file alone.
    if (recipients == nullptr || recipients[0] == nullptr || recipients[0][0] == '\0') return ENCRYPT_FAILED;
    if (settings.diagnostics) std::fprintf(message_stream, "encryptfile: infile = %s, outfile = %s\n", infile, outfile);
    // Declared ahead of both streams so that it outlives them: every return below closes the files
    // first, and only then does the guard go out of scope.
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open plaintext file '%s'\n"), infile);
        return ENCRYPT_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    // The input is opened first, so a missing input does not create or truncate the output. Mode
    // 0600 limits a newly created file to its owner.
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create ciphertext file '%s'\n"), outfile);
        std::fclose(in);
        return ENCRYPT_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);

    std::uint8_t digest[RANDOMIZER_SIZE];
    if (randomizer != nullptr) {
        std::memcpy(digest, randomizer, sizeof digest);
    } else {
        md5_context ctx;
        // A read error is not fatal at this point: the digest is finished over whatever was read.
        // The rewind afterwards is essential, as without it the first 4096 bytes would be missing
        // from the encrypted data.
        if (digest_stream(ctx, in, RANDOMIZER_SPAN) < 0) std::clearerr(in);
        md5_finish(digest, ctx);
        std::rewind(in);
    }
    // This has to come before the session key is made, so that the generator can take the digest
    // into account.
    set_randomizer(digest);
    wipe(digest, sizeof digest);

    std::uint8_t key_block[CFB_KEY_MATERIAL_SIZE];
    (void)make_session_key(key_block, 0);
    std::uint8_t session_block[SESSION_BLOCK_SIZE];
    // Only the first 16 bytes of the key material go to the recipients; the whole of `key_block`
    // is used later for the data packet. The checksum starts at offset 17, after the cipher byte
    // and the key, and fills the block to 19 bytes.
    session_block[0] = SESSION_CIPHER_IDEA;
    std::memcpy(session_block + 1, key_block, IDEA_KEY_SIZE);
    put_be16(session_block + 1 + IDEA_KEY_SIZE, checksum16(key_block, IDEA_KEY_SIZE));

    int names = 0;
    while (recipients[names] != nullptr && recipients[names][0] != '\0') ++names;
    used_key_ids used;
    // The extra slot is reserved whether or not ENCRYPTTOSELF is on.
    used.capacity = names + 1;  // and the user's own key
    used.ids =
        static_cast<std::uint8_t(*)[KEYFRAGSIZE]>(alloc_or_die(static_cast<std::size_t>(used.capacity) * KEYFRAGSIZE));

    int packets = 0;
    for (int i = 0; i < names; ++i)
        packets = encrypt_to_recipient(out, recipients[i], session_block, settings.PUBRING, used, packets);

    int rc = 0;
    // Tested before the user's own key is added, so that key alone never makes a message when all
    // the named recipients were skipped.
    if (packets == 0) {
        rc = -1;
    } else {
        if (settings.ENCRYPTTOSELF) {
            // If this lookup fails, MYETSID stays empty and the message goes out without a packet
            // for the user; that is not treated as an error.
            if (settings.MYETSID[0] == '\0') {
                char ring[SETTING_PATH_CAPACITY];
                std::snprintf(ring, sizeof ring, "%s", settings.SECRING);
                char uid[USER_ID_BUFFER] = "";
                if (keyring_find_key(FIND_QUIET | FIND_SECRET_RING, ring, sizeof ring, nullptr, nullptr, nullptr,
                                     nullptr, uid, nullptr, nullptr) == 0)
                    std::snprintf(settings.MYETSID, sizeof settings.MYETSID, "%s", uid);
            }
            // A user who is also a named recipient gets no second packet, since the same `used`
            // list is consulted.
            if (settings.MYETSID[0] != '\0')
                packets = encrypt_to_recipient(out, settings.MYETSID, session_block, settings.PUBRING, used, packets);
        }
        rc = encrypt_data_packet(key_block, in, out, compress, input_name);
    }
    // Reached on success and failure alike, as nothing after the allocation returns early. Both
    // wiped blocks hold the session key in the clear.
    std::free(used.ids);
    wipe(session_block, sizeof session_block);
    wipe(key_block, sizeof key_block);

    std::fclose(in);
    // Packet writes above are not checked one by one; the stream's error state is read here
    // instead. The close is checked too, because buffered data may fail only when flushed, and the
    // flag prevents a second message for the same trouble.
    bool bad = report_write_error(out) != 0;
    if (std::fclose(out) != 0 && !bad) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        bad = true;
    }
    return bad ? ENCRYPT_FAILED : rc;
}

}  // namespace vek
