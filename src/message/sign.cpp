/*
 * Signs a file, writing either the signature packet alone or the packet followed by the signed
 * data, which may first be wrapped in a literal packet. signfile picks and unlocks the key, leaves
 * room at the head of the output, digests the data while copying it behind that room, then goes
 * back to fill in the signature. The message digest stays in a static buffer, where
 * kept_message_digest can fetch it after signing. The stream buffers are static as well, so only
 * one signing may run at a time.
 */
#include "message/sign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include "crypto/md5file.h"
#include "crypto/random.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/signature.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/progress.h"
#include "support/streambuf.h"
#include "support/translate.h"
#include "platform/wipe.h"

namespace vek {

namespace {

// Replaced by each signature that is built and never cleared here. It is kept even if writing the
// output fails afterwards.
std::uint8_t kept_digest[MD5_DIGEST_SIZE];
bool digest_kept = false;

stream_buffer in_buffer;
stream_buffer out_buffer;

// Finds, unlocks and judges the signing key. Returns 0, or SIGN_FAILED
// after the messages of the search, the unlocking or the usage check.
int select_signing_key(const char* user_id, secret_key& key) {
    char search[USER_ID_BUFFER];
    std::snprintf(search, sizeof search, "%s", user_id != nullptr ? user_id : "");
    for (;;) {
        char found[USER_ID_BUFFER];
        // The unlocking works on a copy, since this buffer is read afterwards as the user ID of
        // the key it found.
        std::snprintf(found, sizeof found, "%s", search);
        const unlocked_key out = key.fields();
        if (secret_key_unlock(0, nullptr, nullptr, found, out) != 0) return SIGN_FAILED;

        std::uint8_t id[KEYFRAGSIZE];
        key_id_of_modulus(key.n, id);
        char ring[SETTING_PATH_CAPACITY];
        std::snprintf(ring, sizeof ring, "%s", settings.PUBRING);
        mpi public_n;
        // The lookup may change the working precision, while the secret key just unlocked is
        // needed in its own; hence the saving and restoring around it.
        const int precision = precision_units;
        const int found_public =
            keyring_find_key(FIND_QUIET, ring, sizeof ring, nullptr, id, nullptr, nullptr, nullptr, public_n, nullptr);
        select_precision(precision);
        // The public modulus itself is not used: the search only makes sure that the signing key
        // is also on the public keyring.
        if (found_public != 0) return SIGN_FAILED;

        std::uint16_t validity = key.validity;
        const int usage = check_key_usage(found, nullptr, &key.created, &validity);
        if (usage == USAGE_BOTH || usage == USAGE_SIGN_ONLY) return 0;
        if (usage != USAGE_ENCRYPT_ONLY) return SIGN_FAILED;
        std::fputs(translate("This key is an ENCRyption only key.\n"), message_stream);
        // Both words have four letters, so the swap is done in place and "work ENCR" becomes "work
        // SIGN" for the next round. Without the word there is no name to derive, and the search
        // ends.
        char* mark = std::strstr(found, "ENCR");
        if (mark == nullptr) return SIGN_FAILED;
        std::fputs(translate("Try to obtain the corresponding SIGN key.\n"), message_stream);
        std::memcpy(mark, "SIGN", 4);
        std::snprintf(search, sizeof search, "%s", found);
    }
}

// The literal packet header for `size` bytes of data, in binary layout.
// Returns its length, or 0 when the data is too large for one packet.
std::size_t literal_header(std::uint8_t* header, std::uint64_t size, char mode, const char* recorded_name) {
    const std::size_t n = std::min(std::strlen(recorded_name), COUNTED_MAX);
    // The 6 counts the mode byte, the name length byte and the 4-byte timestamp. For 286 bytes of
    // data and an 8-byte name the body is 300, which takes a two-byte length, written high byte
    // first as 01 2C.
    const std::uint64_t body = size + n + 6;
    if (body > UINT32_MAX) return 0;
    std::size_t at = 0;
    const int code = body < 0x100 ? CTB_LEN_1 : body < 0x10000 ? CTB_LEN_2 : CTB_LEN_4;
    header[at++] = make_ctb(CTB_PLAINTEXT, code);
    for (int i = (1 << code) - 1; i >= 0; --i) header[at++] = static_cast<std::uint8_t>(body >> (8 * i));
    header[at++] = static_cast<std::uint8_t>(mode);
    header[at++] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i)
        header[at++] = static_cast<std::uint8_t>(recorded_name[i] == '\\' ? '/' : recorded_name[i]);
    for (int i = 0; i < 4; ++i) header[at++] = 0;  // timestamp
    return at;
}

}  // namespace

int signfile(bool input_is_packets, bool signature_only, const char* user_id, const char* infile, const char* outfile,
             char mode, const char* recorded_name) {
    if (recorded_name == nullptr) recorded_name = "";
    if (settings.diagnostics)
        std::fprintf(message_stream, "signfile: infile = '%s', outfile = '%s', mode = '%c', literalfile = '%s'\n",
                     infile, outfile, mode, recorded_name);

    // The input is read once: digested and, for a signed message, written
    // behind the room its signature will take, so that the signature always
    // covers exactly the bytes written even if the file changes meanwhile.
    stream_buffers_guard guard(in_buffer, out_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open file '%s'\n"), infile);
        return SIGN_FAILED;
    }
    use_stream_buffer(in, in_buffer);
    off_t size = -1;
    // The size must be known in advance because the literal header carries the length ahead of the
    // data. Input that cannot be sought, such as a pipe, is refused.
    if (fseeko(in, 0, SEEK_END) == 0) size = ftello(in);
    if (size < 0 || fseeko(in, 0, SEEK_SET) != 0) {
        std::fputs(translate("\n\aFile read error.\n"), message_stream);
        std::fclose(in);
        return SIGN_FAILED;
    }
    // The key is settled before the output is opened, so a wrong pass phrase or unusable key
    // leaves an existing outfile untouched.
    secret_key key;
    if (select_signing_key(user_id, key) != 0) {
        std::fclose(in);
        return SIGN_FAILED;
    }
    std::uint8_t header[1 + 4 + 1 + 1 + COUNTED_MAX + 4];
    std::size_t header_length = 0;
    if (!signature_only && !input_is_packets) {
        header_length = literal_header(header, static_cast<std::uint64_t>(size), mode, recorded_name);
        if (header_length == 0) {
            std::fprintf(message_stream, translate("\n\aFile '%s' is too large for a literal packet.\n"), infile);
            std::fclose(in);
            return SIGN_FAILED;
        }
    }
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create signature file '%s'\n"), outfile);
        std::fclose(in);
        return SIGN_FAILED;
    }
    use_stream_buffer(out, out_buffer);

    // The room a signature by this key takes when its integer is as long as
    // the modulus (it may come out shorter).
    const std::size_t room = built_signature_length((static_cast<std::size_t>(mpi_bits(key.n)) + 7) / 8);
    md5_context ctx;
    md5_start(ctx);
    int rc = 0;
    // For input that is already packets header_length is 0, and the write of nothing passes the
    // comparison. The header goes out without being digested: the signature covers the data alone,
    // as the checking side expects.
    if (!signature_only) {
        if (fseeko(out, static_cast<off_t>(room), SEEK_SET) != 0 ||
            std::fwrite(header, 1, header_length, out) != header_length)
            rc = -2;
    }
    // From here rc tells the failures apart: -1 for reading, which is reported at once, and -2 for
    // writing.
    if (rc == 0) rc = digest_copy(&ctx, in, COPY_TO_END, signature_only ? nullptr : out, progress_task::signing);
    if (rc == -1) std::fputs(translate("\n\aFile read error.\n"), message_stream);

    std::uint8_t packet[SIGNATURE_PACKET_MAX];
    int length = -1;
    if (rc == 0) {
        std::uint8_t digest[MD5_DIGEST_SIZE];
        const signing_key parts{key.n, key.e, key.d, key.p, key.q, key.u};
        length = build_signature_packet(packet, sizeof packet, ctx, mode == 't' ? SIG_TEXT : SIG_BINARY, parts, digest);
        if (length > 0) {
            std::memcpy(kept_digest, digest, sizeof digest);
            digest_kept = true;
            set_randomizer(digest);
        }
        wipe(digest, sizeof digest);
    } else {
        wipe(&ctx, sizeof ctx);
    }
    if (length > 0) {
        const std::size_t used = static_cast<std::size_t>(length);
        if (fseeko(out, 0, SEEK_SET) != 0 || std::fwrite(packet, 1, used, out) != used) rc = -2;
        // If the integer takes 127 bytes instead of 128, the packet ends one byte short of the
        // room and a stray byte would part it from the message. Header and data are therefore
        // written again from the current position.
        if (rc == 0 && !signature_only && used != room) {
            // A shorter integer: the message is written again right behind it.
            if (std::fwrite(header, 1, header_length, out) != header_length || fseeko(in, 0, SEEK_SET) != 0) rc = -2;
            if (rc == 0) rc = digest_copy(nullptr, in, COPY_TO_END, out);
            // The moved message ends earlier than the first copy did, so the old tail must be cut
            // off. Flushing first makes sure the file holds all the bytes up to the cut.
            if (rc == 0 && (std::fflush(out) != 0 || ftruncate(fileno(out), ftello(out)) != 0)) rc = -2;
        }
    }
    std::fclose(in);
    if (report_write_error(out) != 0 && rc == 0) rc = -2;
    if (std::fclose(out) != 0 && rc == 0) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        rc = -2;
    }
    wipe(packet, sizeof packet);
    wipe(header, sizeof header);
    // Both tests are needed: a signature that could not be built leaves rc at 0.
    return length > 0 && rc == 0 ? 0 : SIGN_FAILED;
}

// A null pointer just asks whether a digest exists. When none was kept, the caller's buffer is
// left as it was.
bool kept_message_digest(std::uint8_t* digest) {
    if (digest_kept && digest != nullptr) std::memcpy(digest, kept_digest, sizeof kept_digest);
    return digest_kept;
}

}  // namespace vek
