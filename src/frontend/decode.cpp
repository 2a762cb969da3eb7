#include "frontend/decode.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "armor/reader.h"
#include "frontend/placement.h"
#include "frontend/run.h"
#include "keymgmt/keyadd.h"
#include "keymgmt/keylist.h"
#include "message/compression.h"
#include "message/conventional.h"
#include "message/decrypt.h"
#include "message/literal.h"
#include "message/sigcheck.h"
#include "message/streamdecode.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/pager.h"
#include "support/printable.h"
#include "support/tempfiles.h"
#include "support/textfile.h"
#include "support/statusfd.h"
#include "support/translate.h"

namespace vek {

namespace {

// The beginning of every armor line that opens an armored message.
constexpr const char ARMOR_BEGIN[] = "-----BEGIN VEK ";
// Longest name typed at "Enter filename to save file as: ".
constexpr std::size_t SAVE_NAME_MAX = 255;
// Bytes of the result looked at before it is saved.
constexpr std::size_t RESULT_PROBE_SIZE = 8;

// The name found in the literal packet; empty when none was recorded.
char recorded_name[LITERAL_NAME_LIMIT];

// Records the exit status of a failed run and gives the failure result.
[[nodiscard]] int record_failure(exit_status status) {
    settings.pending_exit_code = status;
    return DECODE_FAILED;
}

int first_byte_of(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return EOF;
    const int c = std::getc(f);
    std::fclose(f);
    return c;
}

// True when a line of `name` begins like an armor BEGIN line.
bool holds_armor(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return false;
    constexpr std::size_t prefix = sizeof ARMOR_BEGIN - 1;
    char line[prefix];
    std::size_t have = 0;  // bytes of the current line kept (at most `prefix`)
    bool found = false;
    for (int c; !found && (c = std::getc(f)) != EOF;) {
        if (c == '\n' || c == '\r') {  // mail may end lines with a lone CR
            have = 0;
        } else if (have < prefix) {
            line[have++] = static_cast<char>(c);
            found = have == prefix && std::memcmp(line, ARMOR_BEGIN, prefix) == 0;
        }
    }
    std::fclose(f);
    return found;
}

// The recorded name with its directory part dropped; nullptr when nothing
// usable as a file name remains ("", "." or "..").
const char* recorded_file_name() {
    const char* name = name_part(recorded_name);
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return nullptr;
    return name;
}

// Removes the temporary files of an unexpected layer and reports it.
int unexpected_nested_data(int ctb, const char* working, const char* output) {
    std::fprintf(message_stream, "\a\nERROR: Nested data has unexpected format.  CTB=0x%02X\n",
                 static_cast<unsigned>(ctb) & 0xFFu);
    if (output != nullptr) rmtemp(output);
    rmtemp(working);
    return record_failure(EXIT_FILE_ERROR);
}

// A message of a few layers is what every sender writes (encryption,
// compression, signature, literal data, perhaps signed twice); a file of
// thousands of nested layers costs time in proportion to the square of its
// depth, since each layer is written out whole, and is refused past this.
constexpr int MAX_NESTED_LAYERS = 32;

// The display of a display-only result. Returns 0.
int display(const char* result) {
    const bool console = std::strcmp(recorded_name, CONSOLE_NAME) == 0;
    if (console) {
        std::fputs(translate("\n\nThis message is marked \"For your eyes only\".  Display now (Y/n)? "),
                   message_stream);
        std::fflush(message_stream);
        if (settings.BATCHMODE || settings.filter_io || !ask_yes_no('y')) {
            std::fputs("\n", message_stream);
            rmtemp(result);
            return 0;
        }
    }
    std::fputs(settings.quiet ? "\n" : translate("\n\nPlaintext message follows...\n"), message_stream);
    std::fputs("------------------------------\n", message_stream);
    std::fflush(message_stream);
    (void)show_file(result, console);
    if (console) {
        std::fputs("\n\x1b[0;0H\x1b[J\r           \r", message_stream);
        std::fflush(message_stream);
        rmtemp(result);
        return 0;
    }
    if (!settings.quiet && !settings.BATCHMODE) {
        std::fputs(translate("Save this file permanently (y/N)? "), message_stream);
        std::fflush(message_stream);
        if (ask_yes_no('n')) {
            const char* recorded = recorded_file_name();
            std::fputs(translate("Enter filename to save file as: "), message_stream);
            if (recorded != nullptr) std::fprintf(message_stream, "[%s]: ", recorded);
            std::fflush(message_stream);
            char typed[SAVE_NAME_MAX + 1];
            const std::size_t n = read_line(typed, SAVE_NAME_MAX, true);
            const char* target = n > 0 ? typed : recorded;
            if (target != nullptr) (void)place_file(result, target, existing_output::ask);
            rmtemp(result);
            return 0;
        }
    }
    rmtemp(result);
    return 0;
}

// What the first bytes of the result suggest it should be called.
const char* suggested_extension(const char* result, const char* name) {
    std::uint8_t head[RESULT_PROBE_SIZE];
    const long n = read_file_head(result, head, sizeof head);
    if (n <= 0) return nullptr;
    if (head[0] == make_ctb(CTB_PUBLIC_KEY, CTB_LEN_2)) {
        std::fprintf(message_stream, translate("\nPlaintext file '%s' looks like it contains a public key."), name);
        return ".vek";
    }
    const int format = compressed_format_of(head, static_cast<std::size_t>(n));
    if (format >= 0) {
        std::fprintf(message_stream, translate("\nPlaintext file '%s' looks like a %s file."), name,
                     compressed_formats[format].name);
        return compressed_formats[format].extension;
    }
    if (is_ctb(head[0])) {
        const int type = ctb_type(head[0]);
        if (type == CTB_RSA_SESSKEY || type == CTB_SIGNATURE || type == CTB_CKE) {
            std::fprintf(message_stream, translate("\n\aOutput file '%s' may contain more ciphertext or signature."),
                         name);
            return ".vek";
        }
    }
    return nullptr;
}

// Saves, copies out or discards the result of the packet loop.
int deliver(const char* result, const run_inputs& in) {
    if (settings.output_name != nullptr && std::strcmp(settings.output_name, "/dev/null") == 0) {
        rmtemp(result);
        return 0;
    }
    static char name[PATH_MAX];
    bool to_stdout = in.output_to_stdout;
    const char* base = settings.output_name != nullptr ? settings.output_name : in.input_name;
    if (std::snprintf(name, sizeof name, "%s", base) >= static_cast<int>(sizeof name)) {
        std::fprintf(message_stream, translate("\aInvalid filename: '%s' too long\n"), name);
        return record_failure(EXIT_FILE_ERROR);
    }
    if (settings.output_name == nullptr) cut_extension(name);
    const char* recorded = recorded_file_name();
    if (settings.keep_name && recorded != nullptr) {
        std::snprintf(name, sizeof name, "%s", recorded);
        to_stdout = false;
    }

    if (to_stdout) {
        const int rc = file_to_stdout(result);
        rmtemp(result);
        return rc == 0 ? 0 : record_failure(EXIT_FILE_ERROR);
    }
    if (settings.quiet)
        return place_file(result, name, existing_output::ask) != nullptr ? 0 : record_failure(EXIT_FILE_ERROR);

    if (!settings.diagnostics) std::fprintf(message_stream, translate("\nPlaintext filename: %s"), name);
    const bool device = kind_of(name, true) == file_kind::character_device;
    if (const char* extension = device ? nullptr : suggested_extension(result, name)) {
        if (const char* renamed = offer_extension_rename(name, extension))
            std::snprintf(name, sizeof name, "%s", renamed);
    }
    if (place_file(result, name, existing_output::ask) == nullptr) return record_failure(EXIT_FILE_ERROR);
    std::fputs("\n", message_stream);
    return 0;
}

}  // namespace

int process_packet_file(const char* file, const run_inputs& in) {
    const char* working = file;
    bool nested = false;  // the last layer may hold further packets
    const char* result = nullptr;
    recorded_name[0] = '\0';
    bool decrypted = false;          // a layer of encryption was removed
    bool carried_signature = false;  // a signature was met on the way in

    for (int layers = 0;; ++layers) {
        if (layers == MAX_NESTED_LAYERS) {
            std::fprintf(message_stream, translate("\a\nError: '%s' holds more than %d nested layers.\n"), file,
                         MAX_NESTED_LAYERS);
            if (working != file) rmtemp(working);
            return record_failure(EXIT_FILE_ERROR);
        }
        const int ctb = first_byte_of(working);
        if (ctb == EOF) {
            std::fprintf(message_stream, translate("\n\aCan't open ciphertext file '%s'\n"), working);
            return record_failure(EXIT_FILE_NOT_FOUND);
        }
        if (!is_ctb(ctb)) {
            if (nested) return unexpected_nested_data(ctb, working, nullptr);
            break;  // no layer at all
        }
        const char* output = tempfile(TEMP_WIPE | (settings.display_only ? TEMP_IN_TMPDIR : 0));
        if (output == nullptr) return DECODE_FAILED;

        const int type = ctb_type(ctb);
        const bool conventional = type == CTB_CKE;
        if ((type == CTB_RSA_SESSKEY || conventional) && can_stream_layers()) {
            if (!settings.quiet)
                std::fputs(translate(conventional ? "\nFile is conventionally encrypted.  "
                                                  : "\nFile is encrypted.  Secret key is required to read it. "),
                           message_stream);
            const char* inner = tempfile(TEMP_WIPE | (settings.display_only ? TEMP_IN_TMPDIR : 0));
            if (inner == nullptr) return DECODE_FAILED;
            char literal_mode = 'b';
            const int rc = decode_streamed(conventional, working, output, inner, recorded_name, sizeof recorded_name,
                                           &literal_mode);
            if (rc != STREAM_EXPANDED) rmtemp(inner);
            if (rc < 0)
                return record_failure(conventional ? EXIT_CONVENTIONAL_DECRYPT_ERROR : EXIT_PUBLIC_DECRYPT_ERROR);
            decrypted = true;
            status_line("DECRYPTED", nullptr);
            if (rc == STREAM_EXPAND_FAILED) return record_failure(EXIT_DECOMPRESS_ERROR);
            if (rc == STREAM_LITERAL_FAILED) return record_failure(EXIT_FILE_ERROR);
            if (rc == STREAM_LITERAL) {
                make_printable(recorded_name);
                result = output;
                break;
            }
            if (rc == STREAM_EXPANDED) {
                rmtemp(output);
                output = inner;
            }
            nested = true;
        } else if (type == CTB_RSA_SESSKEY) {
            if (!settings.quiet)
                std::fputs(translate("\nFile is encrypted.  Secret key is required to read it. "), message_stream);
            const int rc = decryptfile(working, output);
            if (rc < 0) return record_failure(EXIT_PUBLIC_DECRYPT_ERROR);
            nested = rc > 0;
            decrypted = true;
            status_line("DECRYPTED", nullptr);
        } else if (type == CTB_SIGNATURE) {
            carried_signature = true;
            if (settings.keep_signature) {
                rmtemp(output);
                if (!settings.quiet)
                    std::fputs(translate("\nThis file has a signature, which will be left in place.\n"),
                               message_stream);
                result = working;
                break;
            }
            if (!settings.quiet && charset_retry != RETRY_AGAIN)
                std::fputs(translate("\nFile has signature.  Public key is required to check signature.\n"),
                           message_stream);
            const int rc = check_signaturefile(working, output, settings.detached, in.second_file_arg, recorded_name,
                                               sizeof recorded_name);
            if (rc < 0) return record_failure(EXIT_SIGNATURE_CHECK_ERROR);
            if (std::strcmp(recorded_name, DETACHED_MARKER) == 0) {
                // A detached signature was checked against its text: nothing to save.
                rmtemp(output);
                if (working != file) rmtemp(working);
                std::fputs("\n", message_stream);
                return 0;
            }
            nested = rc > 0;
        } else if (type == CTB_COMPRESSED) {
            if (expand_compressed(working, output) < 0) return record_failure(EXIT_DECOMPRESS_ERROR);
            nested = true;
        } else if (type == CTB_CKE) {
            if (!settings.quiet) std::fputs(translate("\nFile is conventionally encrypted.  "), message_stream);
            const int rc = idea_decryptfile(working, output);
            if (rc < 0) return record_failure(EXIT_CONVENTIONAL_DECRYPT_ERROR);
            nested = rc > 0;
            decrypted = true;
            status_line("DECRYPTED", nullptr);
        } else if (type == CTB_PLAINTEXT || type == CTB_PLAINTEXT_DATALEN) {
            char literal_mode = 'b';
            if (strip_literal(working, output, recorded_name, sizeof recorded_name, &literal_mode) < 0)
                return record_failure(EXIT_FILE_ERROR);
            // The name came from the message: no control character of it
            // reaches the terminal or, with -p, the file system.
            make_printable(recorded_name);
            result = output;
            break;
        } else if (ctb == make_ctb(CTB_SECRET_KEY, CTB_LEN_2) || ctb == make_ctb(CTB_PUBLIC_KEY, CTB_LEN_2)) {
            rmtemp(output);
            if (settings.keep_signature) {
                result = working;
                break;
            }
            std::fputs(translate("\nFile contains key(s).  Contents follow..."), message_stream);
            if (list_keyring(nullptr, working, true, false) < 0) return record_failure(EXIT_KEYRING_VIEW_ERROR);
            if ((settings.filter_io && !settings.keep_name) || settings.BATCHMODE) return 0;
            const char* ring = ctb == make_ctb(CTB_SECRET_KEY, CTB_LEN_2) ? settings.SECRING : settings.PUBRING;
            std::fprintf(message_stream, translate("\nDo you want to add this keyfile to keyring '%s' (y/N)? "), ring);
            std::fflush(message_stream);
            if (ask_yes_no('n') && add_keys_from_file(working, ring) < 0) {
                std::fputs(translate("\aKeyring add error. "), message_stream);
                return record_failure(EXIT_KEYRING_ADD_ERROR);
            }
            return 0;
        } else {
            rmtemp(output);
            if (nested) return unexpected_nested_data(ctb, working, nullptr);
            break;  // no layer this loop handles
        }

        if (!nested) {
            result = output;
            break;
        }
        rmtemp(working);
        working = output;
    }

    if (result == nullptr) {
        // The file holds no layer at all.
        if (!settings.filter_io && !settings.display_only) {
            std::fprintf(message_stream, translate("\a\nError: '%s' is not a ciphertext, signature, or key file.\n"),
                         working);
            return record_failure(EXIT_FILE_ERROR);
        }
        result = working;
    } else if (result != working) {
        rmtemp(working);
    }

    const int delivered =
        settings.display_only || std::strcmp(recorded_name, CONSOLE_NAME) == 0 ? display(result) : deliver(result, in);
    if (delivered == 0 && decrypted && !carried_signature) {
        // Encryption alone proves nothing about who wrote the data or
        // whether it was changed on the way.
        std::fputs(translate("\nThis message carried no signature: nothing protects its integrity.\n"), message_stream);
        status_line("NOTSIGNED", nullptr);
    }
    return delivered;
}

namespace {

// Where KEEPBINARY and -da keep the binary of an armored block: the -o name
// with -da, else the input's name without directory, with ".vek".
const char* kept_binary_name(const run_inputs& in) {
    static char name[PATH_MAX];
    const char* base =
        settings.strip_armor_only && settings.output_name != nullptr ? settings.output_name : name_part(in.input_name);
    if (std::snprintf(name, sizeof name, "%s", base) >= static_cast<int>(sizeof name)) return nullptr;
    if (!(settings.strip_armor_only && settings.output_name != nullptr) &&
        replace_extension(name, sizeof name, ".vek") != 0)
        return nullptr;
    return name;
}

// Strips the armor of the block after line `*curline` into a new temporary
// file and returns its name (copied to `name`), or ends the run.
void strip_block(const char* file, long* curline, char* name, std::size_t capacity) {
    const char* temp = tempfile(TEMP_WIPE);
    if (temp == nullptr) fail_with_usage_hint();
    std::snprintf(name, capacity, "%s", temp);
    armor_clear_signed = false;
    if (de_armor_file(file, name, curline) != DEARMOR_OK) {
        std::fprintf(message_stream, translate("\n\aError: Transport armor stripping failed for file %s\n"), file);
        settings.pending_exit_code = EXIT_GENERAL_ERROR;
        fail_with_usage_hint();
    }
}

}  // namespace

void process_armored_input(const char* file, const run_inputs& in) {
    long curline = 0;
    int processed = 0;
    bool failed = false;  // a block that was stripped could not be processed
    char temp[PATH_MAX];
    for (;;) {
        const long start = curline;
        armor_take_charset = true;
        strip_block(file, &curline, temp, sizeof temp);
        if (settings.KEEPBINARY || settings.strip_armor_only) {
            if (settings.strip_armor_only && settings.output_name != nullptr &&
                std::strcmp(settings.output_name, "-") == 0) {
                const int rc = file_to_stdout(temp);
                rmtemp(temp);
                if (rc != 0) {
                    settings.pending_exit_code = EXIT_FILE_ERROR;
                    fail_with_usage_hint();
                }
                return;
            }
            const char* kept = kept_binary_name(in);
            const char* placed = kept != nullptr ? savetemp(temp, kept, existing_output::ask) : nullptr;
            if (placed == nullptr) {
                settings.pending_exit_code = EXIT_FILE_ERROR;
                fail_with_usage_hint();
            }
            char kept_name[PATH_MAX];
            std::snprintf(kept_name, sizeof kept_name, "%s", placed);
            if (!settings.quiet)
                std::fprintf(message_stream, translate("Stripped transport armor from '%s', producing '%s'.\n"), file,
                             kept_name);
            if (settings.strip_armor_only || process_packet_file(kept_name, in) == 0)
                ++processed;
            else
                failed = true;
        } else {
            if (armor_charset[0] != '\0') charset_retry = RETRY_FIRST;
            int rc = process_packet_file(temp, in);
            rmtemp(temp);
            if (charset_retry == RETRY_AGAIN) {
                // The signature did not match the text in the armor's
                // character set: the same block once more, without it.
                long again = start;
                armor_take_charset = false;
                strip_block(file, &again, temp, sizeof temp);
                rc = process_packet_file(temp, in);
                rmtemp(temp);
            }
            charset_retry = RETRY_OFF;
            if (rc == 0)
                ++processed;
            else
                failed = true;
        }
        if (!find_armor(file, curline)) break;
        std::fprintf(message_stream, translate("\nLooking for next packet in '%s'...\n"), file);
    }
    armor_take_charset = false;
    // A block that failed makes the run fail, even when others succeeded.
    if (processed == 0 || failed) fail_with_usage_hint();
}

void run_decode(const run_inputs& in) {
    const char* file = in.working_file;
    const int first = in.first_byte;
    if (first >= 0 && !is_ctb(first) && holds_armor(file)) {
        process_armored_input(file, in);
    } else if (process_packet_file(file, in) < 0) {
        fail_with_usage_hint();
    }
    // A bad signature is reported to the caller whatever the mode, after the
    // data was written: a script must not take a forgery for success.
    exitVEK(bad_signature_seen || (settings.BATCHMODE && !settings.good_signature_seen) ? EXIT_GENERAL_ERROR : EXIT_OK);
}

}  // namespace vek
