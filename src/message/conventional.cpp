/*
 * Turns a file into one IDEA-encrypted packet under a pass-phrase key, and back again. When
 * encrypting, idea_encryptfile obtains the key and passes the open files to encrypt_data_packet,
 * which may deflate the data through a temporary file, writes a provisional header and the body,
 * then goes back to fill in the length. When decrypting, idea_decryptfile tries candidate keys in
 * a loop, and key_opens_body screens a key on the first few bytes before cfb_transform_body is run
 * on the body. The streams use buffers shared by the whole module, so two of these calls must not
 * overlap.
 */
#include "message/conventional.h"

#include <cstring>
#include <sys/types.h>

#include "crypto/passphrase.h"
#include "crypto/random.h"
#include "message/compression.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "platform/wipe.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "support/streambuf.h"

namespace vek {

namespace {

constexpr int HEADER_SIZE = 5;  // 0xA6 and a 4-byte length
// The length field has four bytes, so a body may hold at most 4294967295 bytes, check prefix
// included.
constexpr std::uint64_t BODY_MAX = UINT32_MAX;
// A typed pass phrase may fail this often before decryption gives up.
constexpr int TYPED_ATTEMPTS = 2;

// This module's stream buffers (support/streambuf.h).
stream_buffer in_stream_buffer;
stream_buffer out_stream_buffer;
// The callers' guard in this module covers just the other two buffers, so encrypt_data_packet
// wipes this one itself after closing the temporary file.
stream_buffer packed_stream_buffer;

// Ends a function that owns `in` and `out`: closes both and checks `out`
// for write errors (which turn a success into CKE_FAILED).
int close_checked(std::FILE* in, std::FILE* out, int rc) {
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) {
        // Checked while the stream is still open. `bad` also keeps a failing fclose from printing
        // a second message for the same trouble.
        bool bad = report_write_error(out) != 0;
        if (std::fclose(out) != 0 && !bad) {
            std::fputs(translate("\nFile write error.\n"), message_stream);
            bad = true;
        }
        // A negative `rc` is kept, so the first failure is the one the caller sees.
        if (bad && rc >= 0) rc = CKE_FAILED;
    }
    return rc;
}

// Takes the untranslated text, and flushes so that it shows before the slow work starts.
void progress(const char* text) {
    if (settings.quiet) return;
    std::fputs(translate(text), message_stream);
    std::fflush(message_stream);
}

// True unless `key_block` plainly fails to open the body of `length` bytes
// (negative: to the end) at the current position of `in`. Two check bytes
// let about one wrong key in 65536 through, so the first payload byte must
// also begin a packet the decoder knows. A body too short to judge is left
// to the transform to report. `in` is put back where it was.
bool key_opens_body(const std::uint8_t key_block[CFB_KEY_MATERIAL_SIZE], std::FILE* in, long length) {
    const off_t at = ftello(in);
    // Without a known offset the stream could not be put back after a probe, so nothing is read
    // and the transform decides.
    if (at < 0) return true;
    std::uint8_t head[CFB_PREFIX_SIZE + 1];
    std::size_t want = sizeof head;
    // Keeps the probe inside the packet: with a 10-byte body, 10 bytes are read and not 11, so a
    // byte that follows the packet is never judged as payload.
    if (length >= 0 && static_cast<std::size_t>(length) < want) want = static_cast<std::size_t>(length);
    const std::size_t got = std::fread(head, 1, want, in);
    const bool back = fseeko(in, at, SEEK_SET) == 0;
    bool opens = true;
    if (back && got >= CFB_PREFIX_SIZE) {
        cfb_context ctx;
        cfb_start(ctx, key_block);
        cfb_decrypt(ctx, head, head, CFB_PREFIX_SIZE);
        // The 7th and 8th bytes must come again as the 9th and 10th: a prefix ending 41 7C 41 7C
        // passes, one ending 41 7C 41 7D does not.
        opens = head[6] == head[8] && head[7] == head[9];
        if (opens && got > CFB_PREFIX_SIZE) {
            // The payload is encrypted after a resynchronisation, so the probe must do the same
            // here; otherwise the 11th byte would decrypt to noise and right keys would be turned
            // away.
            cfb_resync(ctx);
            cfb_decrypt(ctx, head + CFB_PREFIX_SIZE, head + CFB_PREFIX_SIZE, 1);
            opens = is_known_packet(head[CFB_PREFIX_SIZE]);
        }
        cfb_end(ctx);
    }
    wipe(head, sizeof head);
    return opens;
}

}  // namespace

int encrypt_data_packet(const std::uint8_t key_block[CFB_KEY_MATERIAL_SIZE], std::FILE* in, std::FILE* out,
                        bool compress, const char* input_name) {
    std::rewind(in);
    std::FILE* source = in;
    std::FILE* packed = nullptr;
    // Null both when compression is off and when no temporary file can be had; either way `source`
    // stays `in`.
    const char* packed_name = compress ? tempfile(TEMP_WIPE | TEMP_IN_TMPDIR) : nullptr;
    if (packed_name != nullptr) {
        packed = std::fopen(packed_name, "w+b");
        if (packed == nullptr)
            rmtemp(packed_name);  // then the data goes in uncompressed
        else
            use_stream_buffer(packed, packed_stream_buffer);
    }
    if (packed != nullptr) {
        if (settings.diagnostics) std::fprintf(message_stream, translate("\nCompressing [%s] "), input_name);
        if (write_compressed_packet(in, packed) != 0) {
            std::fclose(packed);
            rmtemp(packed_name);
            wipe_stream_buffer(packed_stream_buffer);
            return CKE_FAILED;
        }
        if (settings.diagnostics)
            std::fputs(translate("compressed.  "), message_stream);
        else if (!settings.quiet)
            std::fputc('.', message_stream);
        // The stream was just written, and C requires a repositioning before it is read; the
        // packet must also be read from its first byte.
        std::rewind(packed);
        source = packed;
    }

    int rc = 0;
    // `out` need not be at offset 0, since other packets may come first, so the header's place is
    // remembered for the patch.
    const off_t header_at = ftello(out);
    // The last argument has to give the four-byte length form even for length 0: the patch below
    // must overwrite exactly the same five bytes.
    if (header_at < 0 || write_packet_header(out, CTB_CKE, 0, true) != 0) rc = CKE_FAILED;
    if (rc == 0 && cfb_transform_body(key_block, false, source, out, -1) != 0) rc = CKE_FAILED;
    if (rc == 0) {
        const off_t end = ftello(out);
        const off_t body_at = header_at + HEADER_SIZE;
        // With the header at 100 and the end at 1130, the body starts at 105 and is 1025 bytes: 10
        // of prefix and 1015 of payload. The first test also catches an ftello result of -1, and
        // both come before the length is narrowed to 32 bits.
        if (end < body_at || static_cast<std::uint64_t>(end - body_at) > BODY_MAX) {
            std::fputs(translate("\n\aError: Data too large to encrypt in one packet.\n"), message_stream);
            rc = CKE_FAILED;
        } else if (fseeko(out, header_at, SEEK_SET) != 0 ||
                   write_packet_header(out, CTB_CKE, static_cast<std::uint32_t>(end - body_at), true) != 0 ||
                   fseeko(out, 0, SEEK_END) != 0) {
            rc = CKE_FAILED;
        }
    }
    // On success the check is left to the caller, which still has `out` open and may write more.
    if (rc != 0) (void)report_write_error(out);
    if (packed != nullptr) {
        std::fclose(packed);
        rmtemp(packed_name);
        wipe_stream_buffer(packed_stream_buffer);
    }
    return rc;
}

int idea_encryptfile(const char* infile, const char* outfile, bool compress, const char* input_name) {
    if (settings.diagnostics)
        std::fprintf(message_stream, "idea_encryptfile: infile = '%s', outfile = '%s'\n", infile, outfile);
    // Declared before the files are opened, so its destructor runs after the fclose calls, when no
    // stream uses the buffers any more.
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open plaintext file '%s'\n"), infile);
        return CKE_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create ciphertext file '%s'\n"), outfile);
        std::fclose(in);
        return CKE_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);

    secret_bytes<CFB_KEY_MATERIAL_SIZE> key_block{};
    // Each listed key serves one encryption.
    bool have_key = passphrase_take_given(key_block) == 0;
    bool empty = false;
    if (have_key) {
        // An empty -z value or VEKPASSFD line, or a producer that wrote nothing.
        empty = passphrase_key_is_empty(key_block);
    } else {
        if (!settings.quiet) std::fputs(translate("\nYou need a pass phrase to encrypt the file. "), message_stream);
        // In BATCHMODE nothing is asked: the entry only says how to give one.
        have_key = ask_passphrase(key_block, PASSPHRASE_TWICE) == 1;
        // Outside BATCHMODE, getting no key from the prompt counts as an empty phrase and earns
        // the message below; in BATCHMODE the call fails without it.
        empty = !have_key && !settings.BATCHMODE;
    }
    if (empty) {
        std::fputs(translate("\n\aError: Empty pass phrase refused for encryption.\n"), message_stream);
        have_key = false;
    }
    if (!have_key) return close_checked(in, out, CKE_FAILED);
    (void)make_session_key(key_block, IDEA_KEY_SIZE);  // the prefix bytes only
    progress("Just a moment...");
    int rc = encrypt_data_packet(key_block, in, out, compress, input_name);
    wipe(key_block, sizeof key_block);
    return close_checked(in, out, rc);
}

int idea_decryptfile(const char* infile, const char* outfile) {
    if (settings.diagnostics)
        std::fprintf(message_stream, "idea_decryptfile: infile = %s, outfile = %s\n", infile, outfile);
    stream_buffers_guard guard(in_stream_buffer, out_stream_buffer);
    std::FILE* in = std::fopen(infile, "rb");
    if (in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open ciphertext file '%s'\n"), infile);
        return CKE_FAILED;
    }
    use_stream_buffer(in, in_stream_buffer);
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), outfile);
        std::fclose(in);
        return CKE_FAILED;
    }
    use_stream_buffer(out, out_stream_buffer);

    // Lives outside the loop, so each pass goes on to the next given key instead of starting again
    // at the first.
    passphrase_candidates walk = passphrase_candidates_for(passphrase_use::message);
    int typed_failures = 0;
    int rc = CKE_BAD_KEY;
    secret_bytes<CFB_KEY_MATERIAL_SIZE> key_block{};
    for (;;) {
        int ctb = std::getc(in);
        // The mask drops the two length-code bits: 0xA6 becomes 0xA4, and so 0xA4 to 0xA7 are all
        // accepted here.
        if (!is_ctb(ctb) || (ctb & 0xFC) != make_ctb(CTB_CKE, 0)) {
            std::fputs("\a\nBad or missing CTB_CKE byte.\n", message_stream);
            std::fclose(out);
            std::fclose(in);
            return CKE_FAILED;
        }
        long length = read_packet_length(ctb, in);
        // A header cut short is no key's fault, so no further key is tried and the clean-up below
        // runs.
        if (length == PACKET_SHORT_LENGTH) {
            rc = CKE_DAMAGED;
            break;
        }
        const bool listed = passphrase_next(walk, key_block);
        if (!listed) {
            std::fputs(translate("\nYou need a pass phrase to decrypt this file. "), message_stream);
            if (ask_passphrase(key_block, PASSPHRASE_HIDDEN) != 1) {
                std::fclose(out);
                std::fclose(in);
                return CKE_FAILED;
            }
        }
        progress("Just a moment...");
        // A code-3 packet (never written) runs to the end of the file.
        const long body_length = length == PACKET_NO_LENGTH ? -1 : length;
        // A key that fails the probe never reaches the transform, so nothing is written for it.
        // The transform can still return CKE_BAD_KEY itself, which is handled the same way.
        rc = key_opens_body(key_block, in, body_length) ? cfb_transform_body(key_block, true, in, out, body_length)
                                                        : CKE_BAD_KEY;
        wipe(key_block, sizeof key_block);
        if (rc == 0) {
            if (listed) passphrase_succeeded(walk);
            break;
        }
        // Failures of given keys are silent and not counted. With three wrong given keys and two
        // wrong typed phrases, the loop runs five times and prints this message twice.
        if (!listed && rc == CKE_BAD_KEY) {
            ++typed_failures;
            std::fputs(translate("\n\aError:  Bad pass phrase.\n"), message_stream);
        }
        // Damage or any other failure ends the loop at once; another key is tried only after a
        // wrong one.
        if (rc != CKE_BAD_KEY || typed_failures >= TYPED_ATTEMPTS) break;
        // The next pass reads the packet header again from the first byte, and its output must
        // start at offset 0, over anything an earlier pass wrote.
        std::rewind(in);
        std::rewind(out);
    }

    if (rc == 0 && !settings.quiet) std::fputc('.', message_stream);
    std::fclose(in);
    bool write_failed = report_write_error(out) != 0;
    if (std::fclose(out) != 0 && !write_failed) {
        std::fputs(translate("\nFile write error.\n"), message_stream);
        write_failed = true;
    }
    if (rc == 0 && !write_failed) {
        if (!settings.quiet) std::fputs(translate("Pass phrase appears good. "), message_stream);
        return CKE_DECRYPTED;
    }
    // A write error takes precedence over the transform's result: a full disk can also end the
    // transform with CKE_DAMAGED, and the user should not then be told that the data is corrupted.
    if (write_failed)
        rc = CKE_FAILED;
    else if (rc == CKE_DAMAGED)
        std::fputs(translate("\n\aError: Decrypted plaintext is corrupted.\n"), message_stream);
    // Part of a plaintext may have been written: scrubbed and removed when
    // it is a temporary file, removed otherwise.
    rmtemp(outfile);
    if (file_exists(outfile)) (void)std::remove(outfile);
    return rc;
}

}  // namespace vek
