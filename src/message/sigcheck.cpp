/*
 * Checks the signature packet at the head of a file against the data it covers, prints the verdict
 * and hands the data on to an output file. check_signaturefile does this in order: parse the
 * packet, look up the signer, locate the data, judge, then copy whatever has not been written yet.
 * The verdict and the copying are largely separate, so data under a bad or unknown signature is
 * still written. The check's open files, key and digests live in one check_state, whose destructor
 * cleans up on every return. The two stream buffers are shared by the whole process, so checks
 * must not overlap.
 */
#include "message/sigcheck.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "crypto/md5.h"
#include "crypto/md5file.h"
#include "crypto/mpi.h"
#include "crypto/rsa.h"
#include "message/literal.h"
#include "message/trustwarn.h"
#include "packet/framing.h"
#include "packet/keyring.h"
#include "packet/keys.h"
#include "packet/signature.h"
#include "packet/usage.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/globals.h"
#include "support/progress.h"
#include "support/line.h"
#include "support/names.h"
#include "support/printable.h"
#include "support/streambuf.h"
#include "support/tempfiles.h"
#include "support/textfile.h"
#include "support/timefmt.h"
#include "support/statusfd.h"
#include "support/translate.h"
#include "platform/wipe.h"

namespace vek {

// Set at three verdicts below and not cleared in this file, so it adds up over the checks of a
// run. A missing key leaves it alone.
bool bad_signature_seen = false;

namespace {

// Longest name typed for the text of a detached signature.
constexpr std::size_t TEXT_NAME_MAX = 59;
constexpr std::uint64_t TO_END = COPY_TO_END;

// These static buffers are given to open streams, so they must stay untouched until the stream
// using them is closed; wiping comes after fclose.
stream_buffer in_buffer;
stream_buffer out_buffer;

void report_malformed(const char* infile) {
    std::fputs(translate("\n\aError: Badly-formed or corrupted signature certificate.\n"), message_stream);
    std::fprintf(message_stream, translate("File \"%s\" does not have a properly-formed signature.\n"), infile);
}

// The signer's public key as the lookup found it.
struct signer_key {
    // Decides whether the rest of the struct may be used: the modulus, user ID and validity count
    // only when this is true.
    bool found = false;
    char ring[SETTING_PATH_CAPACITY] = "";  // the keyring it was found in
    key_location where;
    std::uint32_t created = 0;
    std::uint16_t validity = 0;
    char user_id[USER_ID_BUFFER] = "";
    mpi n, e;
};

int look_up_signer(const signature_fields& sig, signer_key& key, bool quiet) {
    // The ring path is set afresh for each lookup because the search receives the buffer along
    // with its capacity. What the buffer holds afterwards is what trust_warnings is given later.
    std::snprintf(key.ring, sizeof key.ring, "%s", settings.PUBRING);
    select_precision(MPI_MAX_UNITS);
    const int rc = keyring_find_key(quiet ? FIND_QUIET : 0, key.ring, sizeof key.ring, &key.where, sig.signer,
                                    &key.created, &key.validity, key.user_id, key.n, key.e);
    key.found = rc == 0;
    // After a failed search the precision goes back to the maximum, so that the signature integer
    // can still be read without a key to give its size. After a successful one the precision is
    // left as the search set it.
    if (!key.found) select_precision(MPI_MAX_UNITS);
    return rc;
}

// The digest of the signed data and the signature's hashed fields.
// With `out`, the data is written there in the same pass (`*pass_result`
// then holds the digest_copy result).
bool digest_signed(std::uint8_t digest[MD5_DIGEST_SIZE], std::FILE* f, long at, std::uint64_t count,
                   const signature_fields& sig, std::FILE* out = nullptr, int* pass_result = nullptr) {
    md5_context ctx;
    md5_start(ctx);
    // Seeking first makes the starting position irrelevant, so callers may have read ahead in the
    // stream. A failed seek counts as a read failure, -1.
    int rc = fseeko(f, at, SEEK_SET) == 0 ? digest_copy(&ctx, f, count, out, progress_task::checking) : -1;
    // The hashed fields go in after the data, and MD5 depends on that order. Changing one of these
    // fields therefore breaks the match just as changing the data does.
    md5_feed(ctx, sig.hashed, static_cast<std::size_t>(sig.hashed_length));
    md5_finish(digest, ctx);
    if (pass_result != nullptr) *pass_result = rc;
    return rc == 0;
}

// The digest of the canonical form of the text file `name`.
bool digest_canonical(std::uint8_t digest[MD5_DIGEST_SIZE], const char* name, const signature_fields& sig) {
    // A fallback for text that was signed with canonical line ends but is stored with local ones.
    // True means only that a digest was computed; the caller still has to compare it with the
    // signed one.
    if (settings.diagnostics) std::fputs("signature checking failed, trying in canonical mode\n", stderr);
    const char* canonical = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
    if (canonical == nullptr) return false;
    bool ok = make_canonical_copy(name, canonical, trailing_spaces::keep) == 0;
    if (ok) {
        std::FILE* f = std::fopen(canonical, "rb");
        ok = f != nullptr && digest_signed(digest, f, 0, TO_END, sig);
        if (f != nullptr) std::fclose(f);
    }
    // Reached on success and failure alike once the temporary name exists, so the plaintext copy
    // does not outlive this call.
    rmtemp(canonical);
    return ok;
}

void print_signature_time(const signature_fields& sig, const signer_key& key) {
    char when[TIME_TEXT_SIZE];
    // Needs a signer that was found, since the bit count is taken from the key's modulus. It is
    // printed for good and bad signatures alike.
    std::fprintf(message_stream, translate("Signature made %s using %d-bit key, key ID %s\n"),
                 format_time(sig.timestamp, when), mpi_bits(key.n), key_id_text(sig.signer));
}

// Where the text of a detached signature is. Returns false when there is
// none (or the user gave none).
bool locate_detached_text(const char* infile, const char* outfile, const char* given, char* name,
                          std::size_t capacity) {
    std::fprintf(message_stream, translate("\nFile '%s' has signature, but with no text."), infile);
    // An empty name stands for "nothing found yet" down to the prompt. The name given by the
    // caller wins if that file exists; otherwise outfile without its extension is tried, so
    // "letter.out" leads to "letter".
    name[0] = '\0';
    if (given != nullptr && file_exists(given)) {
        std::snprintf(name, capacity, "%s", given);
    } else {
        std::snprintf(name, capacity, "%s", outfile);
        cut_extension(name);
        if (!file_exists(name)) name[0] = '\0';
    }
    if (name[0] != '\0') {
        std::fprintf(message_stream, translate("\nText is assumed to be in file '%s'.\n"), name);
        return true;
    }
    if (settings.BATCHMODE) return false;
    std::fputs(translate("\nPlease enter filename of material that signature applies to: "), message_stream);
    std::fflush(message_stream);
    char typed[TEXT_NAME_MAX + 1];
    // The array has one byte more than the limit, for the closing NUL. An empty answer gives up; a
    // typed name is not tested here, so a wrong one shows up when the caller opens it.
    if (read_line(typed, TEXT_NAME_MAX, true) == 0) return false;
    std::snprintf(name, capacity, "%s", typed);
    return true;
}

// Writes the signature packet as it stood in the input to `outfile` with
// the extension ".sig". Returns 0 or -1.
int save_signature(const signature_fields& sig, const char* outfile) {
    char name[PATH_MAX];
    std::snprintf(name, sizeof name, "%s", outfile);
    if (replace_extension(name, sizeof name, ".sig") != 0) return -1;
    // The question is skipped when FORCE is set or the file does not exist. The default answer is
    // no, and a refusal returns -1, which makes the whole check fail.
    if (!settings.FORCE && file_exists(name)) {
        std::fprintf(message_stream, translate("\n\aSignature file '%s' already exists.  Overwrite (y/N)? "), name);
        std::fflush(message_stream);
        if (!ask_yes_no('n')) return -1;
    }
    std::FILE* f = open_for_writing(name, 0644);
    if (f == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create signature file '%s'\n"), name);
        return -1;
    }
    const bool written = std::fwrite(sig.packet, 1, sig.packet_length, f) == sig.packet_length;
    int rc = written && report_write_error(f) == 0 ? 0 : -1;
    // stdio may hold back bytes until the close, so a full disk can show up only here. The success
    // message therefore waits for this result.
    if (std::fclose(f) != 0) rc = -1;
    if (rc == 0 && !settings.quiet)
        std::fprintf(message_stream, translate("\nWriting signature certificate to '%s'\n"), name);
    return rc;
}

// Creates the output file with a large stream buffer; nullptr after "Can't
// create plaintext file".
std::FILE* open_output(const char* outfile) {
    // A newly created output is private to its owner because it holds the message text; the
    // separate signature file above is created with 0644 instead.
    std::FILE* out = open_for_writing(outfile, 0600);
    if (out == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't create plaintext file '%s'\n"), outfile);
        return nullptr;
    }
    use_stream_buffer(out, out_buffer);
    return out;
}

// The state of one check, closed and wiped on every way out.
struct check_state {
    std::FILE* in = nullptr;
    // Being non-null is also the mark of a detached signature once the data has been located.
    std::FILE* text = nullptr;  // the separate text of a detached signature
    std::FILE* out = nullptr;   // the output, when written while the data is digested
    signature_fields sig;
    signer_key key;
    mpi value;
    std::uint8_t block[RSA_MAX_BLOCK_BYTES];
    std::uint8_t digest[MD5_DIGEST_SIZE];
    ~check_state() {
        // Streams are closed before their buffers are wiped, because fclose may still flush from
        // them. Wiping out_buffer first would write cleared bytes into the output.
        if (in != nullptr) std::fclose(in);
        if (text != nullptr) std::fclose(text);
        if (out != nullptr) std::fclose(out);
        wipe_stream_buffer(out_buffer);
        wipe(value, sizeof value);
        wipe(block, sizeof block);
        wipe(digest, sizeof digest);
        wipe(sig.packet, sizeof sig.packet);
        wipe_stream_buffer(in_buffer);
    }
};

}  // namespace

int check_signaturefile(const char* infile, const char* outfile, bool save_signature_separately,
                        const char* text_name_given, char* name_out, std::size_t name_capacity) {
    select_precision(MPI_MAX_UNITS);
    if (settings.diagnostics)
        std::fprintf(message_stream, "check_signaturefile: infile = '%s', outfile = '%s'\n", infile, outfile);
    // Cleared before anything can fail, so the caller finds an empty name on the early returns. A
    // zero capacity means the buffer is not touched at all.
    if (name_capacity > 0) name_out[0] = '\0';
    check_state s;
    s.in = std::fopen(infile, "rb");
    if (s.in == nullptr) {
        std::fprintf(message_stream, translate("\n\aCan't open ciphertext file '%s'\n"), infile);
        return -1;
    }
    use_stream_buffer(s.in, in_buffer);

    // The packet, the signer and the integer.
    const int read = read_signature_packet(s.in, s.sig, true);
    // Only a malformed packet gets a message here; other failures of the read end the check
    // without a further one.
    if (read == SIG_MALFORMED) {
        report_malformed(infile);
        return -1;
    }
    if (read != 0) return -1;
    // In filter or batch mode nobody can answer questions, so the quiet lookup is final. Otherwise
    // a second lookup that is not quiet follows below, once the layout of the data is known.
    const bool may_look_again = !settings.filter_io && !settings.BATCHMODE;
    (void)look_up_signer(s.sig, s.key, true);
    // This read also proves the packet well-formed when the signer is unknown, which is why it is
    // done before the verdict needs the number.
    if (read_signature_integer(s.sig, s.value) != 0) {
        report_malformed(infile);
        return -1;
    }

    // Where the signed data is.
    const long data_at_packet = std::ftell(s.in);
    // These defaults fit the nested case, where other packets follow: the signed data starts right
    // behind the signature and runs to the end of the file. The byte read next is taken back by
    // the seek to this offset.
    long data_at = data_at_packet;
    std::uint64_t data_length = TO_END;
    bool literal = false;
    char literal_mode = 'b';
    char text_name[PATH_MAX] = "";
    const int next = std::fgetc(s.in);
    // Nothing behind the signature means it is detached. The marker is stored before the text is
    // searched for, so the caller sees it even when no text turns up.
    if (next == EOF) {
        if (name_capacity > 0) std::snprintf(name_out, name_capacity, "%s", DETACHED_MARKER);
        if (!locate_detached_text(infile, outfile, text_name_given, text_name, sizeof text_name)) return -1;
        s.text = std::fopen(text_name, "rb");
        if (s.text == nullptr) {
            std::fprintf(message_stream, translate("\n\aCan't open file '%s'\n"), text_name);
            return -1;
        }
        // A separate text is signed from its first byte, so the offset inside the signature file
        // no longer applies.
        data_at = 0;
    } else if (is_ctb(next) && (ctb_type(next) == CTB_PLAINTEXT || ctb_type(next) == CTB_PLAINTEXT_DATALEN)) {
        literal = true;
        const long length = read_packet_length(next, s.in);
        const int mode = std::fgetc(s.in);
        // Passes an end of file at the mode byte on into name_length, so the single test below
        // covers both bytes.
        const int name_length = mode == EOF ? EOF : std::fgetc(s.in);
        if (length == PACKET_SHORT_LENGTH || name_length == EOF) {
            report_malformed(infile);
            return -1;
        }
        if (mode != 't' && mode != 'b' && mode != 'l') {
            std::fprintf(message_stream, "\n\aError: Illegal mode byte %02x in literal packet.\n",
                         static_cast<unsigned>(mode));
            std::fputs(translate("\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"),
                       message_stream);
            return -1;
        }
        literal_mode = static_cast<char>(mode);
        if (settings.diagnostics) std::fprintf(message_stream, "File type: '%c'\n", mode);
        char name[256] = "";
        if (std::fread(name, 1, static_cast<std::size_t>(name_length), s.in) != static_cast<std::size_t>(name_length)) {
            report_malformed(infile);
            return -1;
        }
        // The length comes from one byte, at most 255, so the terminator stays inside the 256-byte
        // array. Names of 64 bytes or more are still read in full, because the timestamp is found
        // only behind them, and are then dropped.
        name[name_length] = '\0';
        if (static_cast<std::size_t>(name_length) >= LITERAL_NAME_LIMIT) name[0] = '\0';
        if (name[0] != '\0') {
            if (settings.diagnostics) std::fprintf(message_stream, "Original plaintext file name was: '%s'\n", name);
            if (name_capacity > 0) std::snprintf(name_out, name_capacity, "%s", name);
        }
        if (mode == 'l') {
            std::fprintf(message_stream, "\n\aUnrecognised local binary type %s\n", name);
            return -1;
        }
        // Read only to move past it; the value is not used, but a file that ends inside it is
        // malformed.
        std::uint8_t stamp[4];
        if (std::fread(stamp, 1, sizeof stamp, s.in) != sizeof stamp) {
            report_malformed(infile);
            return -1;
        }
        // A negative length here means the data runs to the end of the file, and data_length keeps
        // TO_END. Otherwise the fixed part is taken off for type 11: a length of 300 with an
        // 8-byte name gives 300 - (8 + 6) = 286 data bytes. Type 10 counts data only, so 300 stays
        // 300. The test before the subtraction keeps the unsigned result from wrapping.
        if (length >= 0) {
            const long fixed = ctb_type(next) == CTB_PLAINTEXT ? name_length + 6 : 0;
            if (length < fixed) {
                report_malformed(infile);
                return -1;
            }
            data_length = static_cast<std::uint64_t>(length - fixed);
        }
        data_at = std::ftell(s.in);
    }
    const bool detached = s.text != nullptr;
    std::FILE* data = detached ? s.text : s.in;

    // The verdict.
    const bool copy_while_digesting = !detached && !(literal && literal_mode == 't');
    int copy_result = 0;  // of the pass that digested and wrote the data
    if (!s.key.found && may_look_again) (void)look_up_signer(s.sig, s.key, false);
    if (s.key.found) {
        // Read again because a second lookup may just have changed the working precision, and the
        // integer must be held in the one now used with the key.
        if (read_signature_integer(s.sig, s.value) != 0) {
            report_malformed(infile);
            return -1;
        }
        const int length = recover_signed_block(s.value, s.key.e, s.key.n, s.block);
        if (!settings.quiet) std::fputc('.', message_stream);
        // The block was opened, but what it holds is not an MD5 digest: either the function says
        // so, or the length is not the 16 bytes of MD5. The data cannot be judged, yet it is still
        // written below.
        if (length == RSA_NOT_MD5 || (length >= 0 && length != static_cast<int>(MD5_DIGEST_SIZE))) {
            std::fputs(translate("\a\nUnrecognized message digest algorithm.\nThis may require a newer version of "
                                 "VEK.\nCan't check signature integrity.\n"),
                       message_stream);
            bad_signature_seen = true;
            status_signature("BADSIG", s.sig.signer, s.sig.timestamp, s.key.user_id);
        } else if (length < 0 || std::memcmp(s.block, s.sig.digest_check, 2) != 0) {
            std::fputs(translate("\n\aError: RSA-decrypted block is corrupted.\nThis may be caused either by "
                                 "corrupted data or by using the wrong RSA key.\n"),
                       message_stream);
            bad_signature_seen = true;
            status_signature("BADSIG", s.sig.signer, s.sig.timestamp, s.key.user_id);
        } else {
            // Binary data is written to the output in the same pass that
            // digests it, so it is read once.
            bool readable;
            if (copy_while_digesting) {
                s.out = open_output(outfile);
                if (s.out == nullptr) return -1;
                readable = digest_signed(s.digest, data, data_at, data_length, s.sig, s.out, &copy_result);
            } else {
                readable = digest_signed(s.digest, data, data_at, data_length, s.sig);
            }
            bool good = readable && std::memcmp(s.digest, s.block, MD5_DIGEST_SIZE) == 0;
            // The second try is limited to detached class-1 signatures over files that look like
            // text; a literal packet already carries its text in canonical form.
            if (!good && s.sig.sig_class == SIG_TEXT && detached && looks_like_text(text_name))
                good = digest_canonical(s.digest, text_name, s.sig) &&
                       std::memcmp(s.digest, s.block, MD5_DIGEST_SIZE) == 0;
            if (good) {
                std::uint16_t validity = s.key.validity;
                // Validity is judged at the time of signing, not now, so a key that has expired
                // since can still give a good signature.
                const int usage = check_key_usage(s.key.user_id, &s.sig.timestamp, &s.key.created, &validity);
                // A matching digest is not enough: these three results end the check with -1
                // before good_signature_seen is set.
                if (usage == USAGE_NOT_YET_VALID || usage == USAGE_EXPIRED || usage == USAGE_ENCRYPT_ONLY) {
                    const char* id = key_id_text(s.sig.signer);
                    if (usage == USAGE_NOT_YET_VALID)
                        std::fprintf(message_stream, translate("Signature was made before the key ID %s was valid.\n"),
                                     id);
                    else if (usage == USAGE_EXPIRED)
                        std::fprintf(message_stream, translate("Signature was made after the key ID %s was expired.\n"),
                                     id);
                    else
                        std::fprintf(message_stream, translate("Signature was made using the ENCR key ID %s.\n"), id);
                    if (usage != USAGE_ENCRYPT_ONLY)
                        status_signature("EXPKEYSIG", s.sig.signer, s.sig.timestamp, s.key.user_id);
                    report_malformed(infile);
                    return -1;
                }
                settings.good_signature_seen = true;
                char shown[USER_ID_BUFFER];
                std::fprintf(message_stream, translate("\nGood signature from user \"%s\".\n"),
                             printable_copy(shown, sizeof shown, s.key.user_id));
                print_signature_time(s.sig, s.key);
                std::fputs(translate("(RSA over MD5: MD5 collisions can be made, so this signature proves less than "
                                     "a modern one.)\n"),
                           message_stream);
            } else if (charset_retry == RETRY_FIRST) {
                charset_retry = RETRY_AGAIN;
                return -1;
            } else {
                bad_signature_seen = true;
                std::fputs("\a\n", message_stream);
                std::fputs(translate("WARNING: Bad signature, doesn't match file contents!"), message_stream);
                std::fputs("\a\n", message_stream);
                char shown[USER_ID_BUFFER];
                std::fprintf(message_stream, translate("\nBad signature from user \"%s\".\n"),
                             printable_copy(shown, sizeof shown, s.key.user_id));
                print_signature_time(s.sig, s.key);
                status_signature("BADSIG", s.sig.signer, s.sig.timestamp, s.key.user_id);
                if (settings.display_only && !settings.BATCHMODE) {
                    std::fputs(translate("\nPress ENTER to continue..."), message_stream);
                    std::fflush(message_stream);
                    char line[2];
                    (void)read_line(line, 1, true);
                }
            }
            (void)status_take_legitimacy();
            // Runs for bad signatures too. Any earlier legitimacy is taken and dropped just
            // before, so the value reported for a good signature belongs to this call.
            const int trust = trust_warnings(s.key.ring, s.key.where.position, s.key.user_id, true);
            if (good) {
                status_signature(trust == TRUST_REVOKED_SIGNER ? "REVKEYSIG" : "GOODSIG", s.sig.signer, s.sig.timestamp,
                                 s.key.user_id);
                status_line("DIGEST", "MD5");
                status_validity(s.sig.signer, status_take_legitimacy());
            }
        }
    } else {
        std::fputs(translate("\nWARNING: Can't find the right public key-- can't check signature integrity.\n"),
                   message_stream);
        status_no_key(s.sig.signer);
    }
    std::fflush(message_stream);

    // The result is the same for good, bad and unknown signatures; callers learn the verdict from
    // the two flags, not from the return value.
    if (detached) {
        if (!settings.quiet)
            std::fputs(translate("\nSignature and text are separate.  No output file produced. "), message_stream);
        return SIGCHECK_PLAINTEXT;
    }

    // The signed data goes to the output, unless it went there already.
    int rc = copy_result == 0 ? 0 : -1;
    // Still null for text mode, for an unknown signer and for an RSA block that could not be used.
    // The data is then read from its start, whatever the digest pass consumed.
    if (s.out == nullptr) {
        if (fseeko(s.in, data_at, SEEK_SET) != 0) return -1;
        s.out = open_output(outfile);
        if (s.out == nullptr) return -1;
        if (literal && literal_mode == 't') {
            rc = copy_strip_cr(s.in, s.out, data_length, CONV_TO_LOCAL);
        } else {
            rc = digest_copy(nullptr, s.in, data_length, s.out) == 0 ? 0 : -1;
        }
    }
    if (report_write_error(s.out) != 0) rc = -1;
    if (std::fclose(s.out) != 0) rc = -1;
    // Keeps the destructor from closing the stream a second time.
    s.out = nullptr;
    wipe_stream_buffer(out_buffer);
    if (rc != 0) return -1;

    if (save_signature_separately && save_signature(s.sig, outfile) != 0) return -1;
    return literal ? SIGCHECK_PLAINTEXT : SIGCHECK_NESTED;
}

}  // namespace vek
