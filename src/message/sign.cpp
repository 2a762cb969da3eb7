#include "message/sign.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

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
#include "support/streambuf.h"
#include "support/translate.h"
#include "support/wipe.h"

namespace vek {

namespace {

std::uint8_t kept_digest[MD5_DIGEST_SIZE];
bool digest_kept = false;

stream_buffer in_buffer;
stream_buffer out_buffer;

// The secret key of the signer, wiped when it goes out of scope.
struct secret_parts {
    mpi n, e, d, p, q, u;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    ~secret_parts() {
        wipe(d, sizeof d);
        wipe(p, sizeof p);
        wipe(q, sizeof q);
        wipe(u, sizeof u);
    }
};

// Finds, unlocks and judges the signing key. Returns 0, or SIGN_FAILED
// after the messages of the search, the unlocking or the usage check.
int select_signing_key(const char* user_id, secret_parts& key) {
    char search[USER_ID_BUFFER];
    std::snprintf(search, sizeof search, "%s", user_id != nullptr ? user_id : "");
    for (;;) {
        char found[USER_ID_BUFFER];
        std::snprintf(found, sizeof found, "%s", search);
        const unlocked_key out{.created = &key.created, .validity = &key.validity, .n = key.n, .e = key.e,
                               .d = key.d, .p = key.p, .q = key.q, .u = key.u};
        if (secret_key_unlock(0, nullptr, nullptr, found, out) != 0) return SIGN_FAILED;

        std::uint8_t id[KEYFRAGSIZE];
        key_id_of_modulus(key.n, id);
        char ring[SETTING_PATH_CAPACITY];
        std::snprintf(ring, sizeof ring, "%s", settings.PUBRING);
        mpi public_n;
        const int precision = precision_units;
        const int found_public =
            keyring_find_key(FIND_QUIET, ring, sizeof ring, nullptr, id, nullptr, nullptr, nullptr, public_n, nullptr);
        select_precision(precision);
        if (found_public != 0) return SIGN_FAILED;

        std::uint16_t validity = key.validity;
        const int usage = check_key_usage(found, nullptr, &key.created, &validity);
        if (usage == USAGE_BOTH || usage == USAGE_SIGN_ONLY) return 0;
        if (usage != USAGE_ENCRYPT_ONLY) return SIGN_FAILED;
        std::fputs(translate("This key is an ENCRyption only key.\n"), message_stream);
        char* mark = std::strstr(found, "ENCR");
        if (mark == nullptr) return SIGN_FAILED;
        std::fputs(translate("Try to obtain the corresponding SIGN key.\n"), message_stream);
        std::memcpy(mark, "SIGN", 4);
        std::snprintf(search, sizeof search, "%s", found);
    }
}

// Copies the rest of `in` to `out`. Returns 0, or -1 on a read or write error.
int copy_rest(std::FILE* in, std::FILE* out) {
    return copy_stream(in, out, COPY_TO_END);
}

}  // namespace

int signfile(bool input_is_packets, bool signature_only, const char* user_id, const char* infile,
             const char* outfile, char mode, const char* recorded_name) {
    if (recorded_name == nullptr) recorded_name = "";
    if (settings.diagnostics)
        std::fprintf(message_stream, "signfile: infile = '%s', outfile = '%s', mode = '%c', literalfile = '%s'\n",
                     infile, outfile, mode, recorded_name);

    md5_context ctx;
    if (digest_file(ctx, infile) != 0) {
        wipe(&ctx, sizeof ctx);
        return SIGN_FAILED;
    }
    secret_parts key;
    if (select_signing_key(user_id, key) != 0) {
        wipe(&ctx, sizeof ctx);
        return SIGN_FAILED;
    }
    std::uint8_t packet[SIGNATURE_PACKET_MAX];
    std::uint8_t digest[MD5_DIGEST_SIZE];
    const signing_key parts{key.n, key.e, key.d, key.p, key.q, key.u};
    const int length = build_signature_packet(packet, sizeof packet, ctx, mode == 't' ? SIG_TEXT : SIG_BINARY,
                                              parts, digest);
    if (length < 0) return SIGN_FAILED;
    std::memcpy(kept_digest, digest, sizeof digest);
    digest_kept = true;
    set_randomizer(digest);
    wipe(digest, sizeof digest);

    stream_buffers_guard guard(in_buffer, out_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open plaintext file '%s'\n"), infile);
        return SIGN_FAILED;
    }
    use_stream_buffer(in, in_buffer);
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create signature file '%s'\n"), outfile);
        std::fclose(in);
        return SIGN_FAILED;
    }
    use_stream_buffer(out, out_buffer);

    int rc = std::fwrite(packet, 1, static_cast<std::size_t>(length), out) == static_cast<std::size_t>(length)
                 ? 0
                 : SIGN_FAILED;
    if (rc == 0 && !signature_only) {
        if (!input_is_packets) {
            off_t size = -1;
            if (fseeko(in, 0, SEEK_END) == 0) size = ftello(in);
            if (size < 0 || fseeko(in, 0, SEEK_SET) != 0) rc = SIGN_FAILED;
            std::uint8_t name[1 + COUNTED_MAX];
            const std::size_t n = std::min(std::strlen(recorded_name), COUNTED_MAX);
            name[0] = static_cast<std::uint8_t>(n);
            for (std::size_t i = 0; i < n; ++i)
                name[1 + i] = static_cast<std::uint8_t>(recorded_name[i] == '\\' ? '/' : recorded_name[i]);
            const std::uint64_t body = static_cast<std::uint64_t>(size) + n + 6;
            if (rc == 0 && body > UINT32_MAX) {
                std::fprintf(message_stream, translate("\n\aFile '%s' is too large for a literal packet.\n"), infile);
                rc = SIGN_FAILED;
            }
            const std::uint8_t stamp[4] = {0, 0, 0, 0};
            if (rc == 0 && (write_packet_header(out, CTB_PLAINTEXT, static_cast<std::uint32_t>(body), false) != 0 ||
                            std::fputc(mode, out) == EOF || std::fwrite(name, 1, 1 + n, out) != 1 + n ||
                            std::fwrite(stamp, 1, sizeof stamp, out) != sizeof stamp))
                rc = SIGN_FAILED;
        }
        if (rc == 0 && copy_rest(in, out) != 0) rc = SIGN_FAILED;
    }
    std::fclose(in);
    if (report_write_error(out) != 0) rc = SIGN_FAILED;
    if (std::fclose(out) != 0 && rc == 0) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        rc = SIGN_FAILED;
    }
    wipe(packet, sizeof packet);
    return rc;
}

bool kept_message_digest(std::uint8_t* digest) {
    if (digest_kept && digest != nullptr) std::memcpy(digest, kept_digest, sizeof kept_digest);
    return digest_kept;
}

}  // namespace vek
