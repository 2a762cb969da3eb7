#include "frontend/encode.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

#include "armor/writer.h"
#include "frontend/placement.h"
#include "frontend/run.h"
#include "message/compression.h"
#include "message/conventional.h"
#include "message/encrypt.h"
#include "message/literal.h"
#include "message/sign.h"
#include "packet/framing.h"
#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/tempfiles.h"
#include "support/textfile.h"
#include "support/translate.h"
#include "platform/wipe.h"

namespace vek {

namespace {

// Longest recipient user ID typed at the prompt.
constexpr std::size_t RECIPIENT_MAX = 255;

// The state of one outgoing message as it passes the stages.
struct pipeline {
    const char* working = nullptr;      // the current file: the input, then each stage's output
    bool already_packets = false;       // the user confirmed the input is made of packets
    bool compress = false;              // compression wanted
    bool clear_signed = false;          // a clear-signed message is being made
    const char* clear_text = nullptr;   // the untransformed text of a clear-signed message
    char literal_mode = 'b';            // 't' text, 'b' binary: the mode of the literal packet and signature
    char* const* recipients = nullptr;  // user ID search strings, ending at a null or empty entry
    char recorded_name[COUNTED_MAX + 1] = "";
};

// Ends the run with `status` after the usage hint.
[[noreturn]] void end_with_status(exit_status status) {
    settings.pending_exit_code = status;
    fail_with_usage_hint();
}

// A new stage output, wiped on removal. It goes to the TMP directory when a
// later stage will still transform it, else beside the final output so that
// it can be renamed into place.
const char* stage_output(bool transformed_later) {
    const char* name = tempfile(TEMP_WIPE | (transformed_later ? TEMP_IN_TMPDIR : 0));
    if (name == nullptr) fail_with_usage_hint();
    return name;
}

// The stage's output becomes the working file; the previous one goes unless
// it is the user's own input (rmtemp leaves that alone).
void advance(pipeline& p, const char* output) {
    rmtemp(p.working);
    p.working = output;
}

void ask_already_packets(pipeline& p, const run_inputs& in) {
    if (!is_known_packet(in.first_byte) || settings.BATCHMODE || settings.filter_io) return;
    if (settings.FORCE && settings.MAKERANDOM == 0) {
        p.already_packets = true;
        return;
    }
    std::fprintf(message_stream, translate("\n\aInput file '%s' looks like it may have been created by VEK. "),
                 in.input_name);
    std::fputs(translate("\nIs it safe to assume that it was created by VEK (y/N)? "), message_stream);
    std::fflush(message_stream);
    p.already_packets = ask_yes_no('n');
}

void choose_recorded_name(pipeline& p, const run_inputs& in) {
    if (settings.display_only && settings.MAKERANDOM == 0) {
        std::snprintf(p.recorded_name, sizeof p.recorded_name, "%s", CONSOLE_NAME);
        p.literal_mode = 't';
        return;
    }
    // Kept as given: file names are case-sensitive.
    std::snprintf(p.recorded_name, sizeof p.recorded_name, "%s", name_part(in.input_name));
}

// The signature stage: the text-mode input is put into canonical form first.
void sign_stage(pipeline& p, const run_inputs& in) {
    if (!settings.quiet && !settings.filter_io)
        std::fputs(translate("\nA secret key is required to make a signature. "), message_stream);
    if (!settings.quiet && settings.MYNAME[0] == '\0')
        std::fputs(translate("\nYou specified no user ID to select your secret key,\nso the default user ID and "
                             "key will be the most recently\nadded key on your secret keyring.\n"),
                   message_stream);
    if (p.literal_mode == 't') {
        const char* canonical = stage_output(true);
        p.clear_signed = !in.encrypt && !settings.detached && settings.ARMOR && settings.CLEARSIG;
        const int rc =
            make_canonical_copy(p.working, canonical, p.clear_signed ? trailing_spaces::drop : trailing_spaces::keep);
        if (rc != 0) fail_with_usage_hint();
        if (p.clear_signed) {
            p.clear_text = p.working;
            p.working = canonical;
        } else {
            advance(p, canonical);
        }
    }
    const bool signature_only = settings.detached || p.clear_signed;
    const bool compressed_later = p.compress && !settings.detached && !p.clear_signed;
    const char* output = stage_output(in.encrypt || compressed_later || settings.ARMOR || in.output_to_stdout);
    if (signfile(p.already_packets, signature_only, settings.MYNAME, p.working, output, p.literal_mode,
                 p.recorded_name) < 0) {
        std::fputs(translate("\aSignature error\n"), message_stream);
        end_with_status(EXIT_SIGN_ERROR);
    }
    advance(p, output);
}

void encrypt_stage(pipeline& p, const run_inputs& in) {
    const char* output = stage_output(settings.ARMOR || in.output_to_stdout);
    int rc;
    if (settings.conv_encrypt) {
        rc = idea_encryptfile(p.working, output, p.compress, in.input_name);
    } else {
        if (!settings.quiet && !settings.filter_io)
            std::fputs(translate("\n\nRecipients' public key(s) will be used to encrypt. "), message_stream);
        static char typed[RECIPIENT_MAX + 1];
        static char* typed_list[2] = {typed, nullptr};
        if (p.recipients == nullptr || p.recipients[0] == nullptr || p.recipients[0][0] == '\0') {
            std::fputs(translate("\nA user ID is required to select the recipient's public key. "), message_stream);
            std::fputs(translate("\nEnter the recipient's user ID: "), message_stream);
            std::fflush(message_stream);
            (void)read_line(typed, RECIPIENT_MAX, true);
            p.recipients = typed_list;
        }
        // After signing, the digest that was signed seeds the session key.
        std::uint8_t digest[16];
        const bool signed_first = kept_message_digest(digest);
        rc = encryptfile(p.recipients, p.working, output, p.compress, in.input_name, signed_first ? digest : nullptr);
        wipe(digest, sizeof digest);
    }
    if (rc < 0) {
        std::fputs(translate("\aEncryption error\n"), message_stream);
        end_with_status(settings.conv_encrypt ? EXIT_CONVENTIONAL_ENCRYPT_ERROR : EXIT_PUBLIC_ENCRYPT_ERROR);
    }
    advance(p, output);
}

// The armor of the working file (and of the clear text, when there is one)
// to `name`, or to standard output when it is null.
void write_armor(pipeline& p, const run_inputs& in, char* name, std::size_t capacity) {
    if (armor_file(p.working, name, capacity, in.input_name, p.clear_text, false) != ARMOR_OK)
        end_with_status(EXIT_FILE_ERROR);
    if (p.clear_text != nullptr) rmtemp(p.clear_text);
    rmtemp(p.working);
}

void output_to_stdout(pipeline& p, const run_inputs& in) {
    if (settings.ARMOR) {
        write_armor(p, in, nullptr, 0);
        return;
    }
    if (file_to_stdout(p.working) != 0) end_with_status(EXIT_FILE_ERROR);
    rmtemp(p.working);
}

void output_to_file(pipeline& p, const run_inputs& in) {
    static char name[PATH_MAX];
    const bool named = settings.output_name != nullptr;
    if (std::snprintf(name, sizeof name, "%s", named ? settings.output_name : in.input_name) >=
        static_cast<int>(sizeof name)) {
        std::fprintf(message_stream, translate("\aInvalid filename: '%s' too long\n"), name);
        end_with_status(EXIT_FILE_ERROR);
    }
    if (!named) cut_extension(name);
    for (;;) {
        if (!named && lacks_extension(name)) {
            const char* extension = settings.ARMOR ? ".asc" : (settings.sign && settings.detached) ? ".sig" : ".vek";
            if (add_extension_if_none(name, sizeof name, extension) != 0) {
                std::fprintf(message_stream, translate("\aInvalid filename: '%s' too long\n"), name);
                end_with_status(EXIT_FILE_ERROR);
            }
        }
        if (!file_exists(name)) break;
        if (kind_of(name, true) == file_kind::character_device) break;  // written in place
        // The existing file may be the clear text itself: then it is kept.
        const char* answer =
            confirm_overwrite(name, OVERWRITE_ASK_ONCE | (p.clear_signed ? 0 : OVERWRITE_DELETE_EXISTING));
        if (answer == nullptr) end_with_status(EXIT_FILE_ERROR);  // declined or refused: no output written
        // Keeping the name ends the dialogue even when the old file could
        // not be deleted (a directory, say): asking again would never end
        // under FORCE, and putting the file in place reports the failure.
        if (std::strcmp(answer, name) == 0) break;
        std::snprintf(name, sizeof name, "%s", answer);
    }
    if (settings.ARMOR) {
        write_armor(p, in, name, sizeof name);
        return;
    }
    // The dialogue above settled the name: putting the file there asks no more.
    const char* placed = place_file(p.working, name, existing_output::settled);
    if (placed == nullptr) end_with_status(EXIT_FILE_ERROR);
    if (!settings.quiet)
        std::fprintf(message_stream,
                     in.encrypt ? translate("\nCiphertext file: %s\n") : translate("\nSignature file: %s\n"), placed);
}

// Which file a name stands for, so that a file that has taken the input's
// name during the run (the output, written over it) is not wiped for it.
struct file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

file_identity identity_of(const char* name) {
    file_identity id;
    struct stat st {};
    if (stat(name, &st) == 0) id = {true, st.st_dev, st.st_ino};
    return id;
}

void wipe_input(const run_inputs& in, const file_identity& input) {
    // In filter mode there is no input file of the user's to wipe.
    if (!settings.wipe || settings.filter_io) return;
    const file_identity now = identity_of(in.input_name);
    if (!input.known || !now.known || now.device != input.device || now.inode != input.inode) return;
    if (scrub_file(in.input_name) != 0 || std::remove(in.input_name) != 0) return;
    std::fprintf(message_stream, translate("\nFile %s wiped and deleted. "), in.input_name);
    std::fputs("\n", message_stream);
}

}  // namespace

void run_encode_pipeline(const run_inputs& in) {
    pipeline p;
    p.working = in.working_file;
    p.literal_mode = in.literal_mode;
    p.recipients = in.recipients;
    const file_identity input = settings.wipe && !settings.filter_io ? identity_of(in.input_name) : file_identity{};

    ask_already_packets(p, in);
    choose_recorded_name(p, in);
    if (p.literal_mode == 't' && !looks_like_text(p.working)) {
        std::fprintf(message_stream,
                     translate("\nNote: '%s' is not a pure text file.\nFile will be treated as binary data.\n"),
                     in.input_name);
        p.literal_mode = 'b';
    }
    if (settings.display_only && p.literal_mode == 'b') {
        std::fputs(translate("\n\aError: Only text files may be sent as display-only.\n"), message_stream);
        end_with_status(EXIT_GENERAL_ERROR);
    }
    // The decision looks at the data itself (in filter mode the copy of
    // standard input), before any stage has wrapped it.
    p.compress = settings.COMPRESS && !settings.detached && !p.already_packets && settings.MAKERANDOM == 0 &&
                 worth_compressing(p.working);

    if (settings.sign) {
        sign_stage(p, in);
    } else if (!p.already_packets) {
        const bool compress_only = !in.encrypt && p.compress && !settings.detached;
        const char* literal = stage_output(in.encrypt || compress_only || settings.ARMOR || in.output_to_stdout);
        if (make_literal(p.working, literal, p.literal_mode, p.recorded_name) != 0) fail_with_usage_hint();
        advance(p, literal);
    }

    if (in.encrypt) {
        encrypt_stage(p, in);
    } else if (p.compress && !settings.detached && !p.clear_signed) {
        const char* squished = stage_output(settings.ARMOR || in.output_to_stdout);
        if (squish_file(p.working, squished) != 0) fail_with_usage_hint();
        advance(p, squished);
    }

    if (in.output_to_stdout)
        output_to_stdout(p, in);
    else
        output_to_file(p, in);
    wipe_input(in, input);
    exitVEK(EXIT_OK);
}

}  // namespace vek
