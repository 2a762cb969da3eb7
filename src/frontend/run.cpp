#include "frontend/run.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <initializer_list>

#include "crypto/random.h"
#include "frontend/banner.h"
#include "frontend/config.h"
#include "frontend/decode.h"
#include "frontend/encode.h"
#include "frontend/include_args.h"
#include "frontend/keycmd.h"
#include "frontend/options.h"
#include "frontend/passphrases.h"
#include "platform/fileops.h"
#include "platform/signals.h"
#include "platform/terminal.h"
#include "support/charset.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/passphrases.h"
#include "support/names.h"
#include "support/statusfd.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

namespace {

// Room for the input name and an extension tried after it.
char input_name_buffer[INPUT_NAME_MAX + 8];

// -a itself was given. ARMOR may also come from the configuration file or a
// "+armor" setting, which shapes the output of an encode run but does not
// make a run an encode run.
bool armor_option = false;

// Ends at once, without the clean-up of exitVEK (nothing has been created
// yet that it would remove); the pass-phrase keys are still cleared.
[[noreturn]] void exit_directly(exit_status code) {
    passphrases_wipe();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
}

// At start-up, once the pass phrases are gathered and before the options
// are read (they override the file): the standard file names, then the
// configuration file.
void read_configuration() {
    if (home_path(settings.PUBRING, sizeof settings.PUBRING, "pubring.vek") != 0 ||
        home_path(settings.SECRING, sizeof settings.SECRING, "secring.vek") != 0 ||
        home_path(settings.RANDSEED, sizeof settings.RANDSEED, "randseed.bin") != 0) {
        std::fputs("\aThe directory of the program's files is too long.\n", stderr);
        exit_directly(EXIT_INVALID_ARGUMENTS);
    }
    settings.MYNAME[0] = '\0';
    char path[SETTING_PATH_CAPACITY];
    if (home_path(path, sizeof path, "vek.ini") == 0 && !file_exists(path) &&
        home_path(path, sizeof path, "config.txt") == 0 && !file_exists(path)) {
        std::fputs(translate("\aNo configuration file found.\n"), message_stream);
        return;
    }
    if (path[0] != '\0' && read_config(path) < 0) exit_directly(EXIT_INVALID_ARGUMENTS);
}

// The option loop. Returns the key command letter, '\0' for none; sets
// `key_mode` when -k was seen.
char read_options(int argc, char** argv, bool& key_mode) {
    char key_letter = '\0';
    int count = 0;
    reset_option_scanner();
    while (option_state.index < argc) {
        int letter = NO_MORE_OPTIONS;
        const bool include = option_state.position == 1 && std::strncmp(argv[option_state.index], "-@", 2) == 0;
        if (!include) letter = next_option(argc, argv, OPTION_LETTERS);
        if (include || letter == NO_MORE_OPTIONS) {
            if (option_state.index < argc) file_args[count++] = argv[option_state.index];
            file_args[count] = nullptr;
            ++option_state.index;
            option_state.position = 1;
            continue;
        }
        if (letter == 0) fail_invalid_arguments();
        if (letter == '+') {
            char* text = option_state.value;
            if (set_option(text) < 0) {
                std::fputs("\n", stderr);
                fail_invalid_arguments();
            }
            if (std::strncmp(text, "CH", 2) == 0) charset_setup();
            if (strncasecmp(text, "LA", 2) == 0) translate_reset();
            continue;
        }
        letter = std::tolower(letter);
        if (key_mode && (key_letter == '\0' || (key_letter == 'v' && letter == 'v'))) {
            key_letter = key_letter == 'v' ? 'V' : static_cast<char>(letter);
            continue;
        }
        switch (letter) {
            case 'a':
                settings.ARMOR = true;
                armor_option = true;
                break;
            case 'b':
                settings.detached = true;
                break;
            case 'c':
                settings.conv_encrypt = true;
                break;
            case 'd':
                settings.keep_signature = true;
                break;
            case 'e':
                settings.encrypt = true;
                break;
            case 'f':
                settings.filter_io = true;
                break;
            case 'h':
            case '?':
                show_usage();
            case 'k':
                key_mode = true;
                break;
            case 'l':
                settings.diagnostics = true;
                break;
            case 'm':
                settings.display_only = true;
                break;
            case 'o':
                settings.output_name = option_state.value;
                break;
            case 'p':
                settings.keep_name = true;
                break;
            case 's':
                settings.sign = true;
                break;
            case 't':
                settings.TEXTMODE = 't';
                break;
            case 'u': {
                const std::size_t n = std::strlen(option_state.value);
                const std::size_t keep = n < sizeof settings.MYNAME ? n : sizeof settings.MYNAME - 1;
                std::memcpy(settings.MYNAME, option_state.value, keep);
                settings.MYNAME[keep] = '\0';
                settings.user_given = true;
                break;
            }
            case 'w':
                settings.wipe = true;
                break;
            case 'z':
                take_grouped_pass_phrase(option_state.value);
                break;
            default:
                // g, i, r, v and x belong to key commands.
                if (!key_mode) fail_invalid_arguments();
                break;
        }
    }
    file_arg_count = count;
    return key_letter;
}

// Overwrites `name` and deletes it. Only a regular file is wiped: a
// symbolic link, a device, a FIFO or a directory is refused and left as it
// is, since overwriting it would destroy something else than the file named.
[[noreturn]] void wipe_only() {
    if (file_arg_count != 1) fail_invalid_arguments();
    const char* name = file_args[0];
    const file_kind kind = kind_of(name, false);
    if (kind == file_kind::missing) {
        std::fprintf(message_stream, translate("\n\aFile '%s' does not exist.\n"), name);
        exitVEK(EXIT_FILE_ERROR);
    }
    if (kind != file_kind::regular) {
        char what[KIND_NAME_MAX];
        std::snprintf(what, sizeof what, "%s", translate(file_kind_name(kind)));
        std::fprintf(message_stream, translate("\n\aError: '%s' is a %s, not a regular file; it is not wiped.\n"), name,
                     what);
        exitVEK(EXIT_FILE_ERROR);
    }
    if (scrub_file(name) == 0 && std::remove(name) == 0) {
        std::fprintf(message_stream, translate("\nFile %s wiped and deleted. "), name);
        std::fputs("\n", message_stream);
        exitVEK(EXIT_OK);
    }
    std::fprintf(message_stream, translate("\n\aError: Can't wipe out file '%s' - read only, maybe?\n"), name);
    exitVEK(EXIT_FILE_ERROR);
}

// The screen for a run without file arguments.
[[noreturn]] void no_file_arguments() {
    settings.quiet = false;
    print_banner();
    const char* credit = translate("@translator@");
    if (std::strcmp(credit, "@translator@") != 0) std::fputs(credit, message_stream);
    std::fputs(translate("\nFor a usage summary, type:  vek -h\n"), message_stream);
    exit_directly(EXIT_INVALID_ARGUMENTS);
}

// Finds the input file or ends the run; a decode run tries a name without
// extension with ".asc", ".vek" and ".sig" first.
const char* locate_input(const char* given, bool decode) {
    if (std::strlen(given) > INPUT_NAME_MAX) {
        std::fprintf(message_stream, translate("\aInvalid filename: '%s' too long\n"), given);
        settings.pending_exit_code = EXIT_GENERAL_ERROR;
        fail_with_usage_hint();
    }
    std::snprintf(input_name_buffer, sizeof input_name_buffer, "%s", given);
    if (decode) try_cipher_extensions(input_name_buffer, sizeof input_name_buffer);
    if (!file_exists(input_name_buffer)) {
        std::fprintf(message_stream, translate("\n\aFile '%s' does not exist.\n"), input_name_buffer);
        settings.pending_exit_code = EXIT_FILE_NOT_FOUND;
        fail_with_usage_hint();
    }
    if (kind_of(input_name_buffer, true) == file_kind::directory) {
        std::fprintf(message_stream, translate("\n\aError: '%s' is a directory, not a file.\n"), input_name_buffer);
        settings.pending_exit_code = EXIT_FILE_NOT_FOUND;
        fail_with_usage_hint();
    }
    return input_name_buffer;
}

int read_first_byte(const char* name) {
    std::FILE* f = std::fopen(name, "rb");
    if (f == nullptr) return -1;
    const int c = std::getc(f);
    std::fclose(f);
    return c == EOF ? -1 : c;
}

}  // namespace

void try_cipher_extensions(char* name, std::size_t capacity) {
    if (!lacks_extension(name)) return;
    const std::size_t length = std::strlen(name);
    for (const char* extension : {".asc", ".vek", ".sig"}) {
        if (replace_extension(name, capacity, extension) == 0 && file_exists(name)) return;
        name[length] = '\0';
    }
}

int make_random_file(const char* name, int count) {
    if (random_file_write(name, count, nullptr) != 0) {
        std::fprintf(stderr, "Error writing file \"%s\"\n", name);
        return RANDOM_FILE_NOT_WRITTEN;
    }
    return 0;
}

void vek_main(int argc, char** argv) {
    buffer_standard_output();
    ignore_broken_pipes();
    message_stream = stderr;
    gather_pass_phrases(argc, argv);
    read_configuration();
    translate_reset();  // LANGUAGE is known only now
    charset_setup();
    // TZ needs no warning: the calendar clock is UTC whatever TZ says.
    set_tmp_directory_from_environment();

    file_args = static_cast<char**>(std::calloc(static_cast<std::size_t>(argc) + 2, sizeof(char*)));
    if (file_args == nullptr) {
        std::fputs(translate("\n\aOut of memory.\n"), stderr);
        exitVEK(EXIT_OUT_OF_MEMORY);
    }
    bool key_mode = false;
    const char key_letter = read_options(argc, argv, key_mode);
    if (key_mode && key_letter == '\0') show_key_usage();
    // A batch run asks nothing at a terminal, so it never opens one.
    if (settings.BATCHMODE) do_without_terminal();
    status_check_descriptor();

    print_banner();
    const bool output_to_stdout =
        settings.output_name != nullptr ? std::strcmp(settings.output_name, "-") == 0 : settings.filter_io;
    if (!output_to_stdout) message_stream = stdout;
    if (settings.filter_io) set_stdin_carries_data(true);
    install_break_handlers(on_break_signal);
    (void)noise_sample();
    if (settings.output_name != nullptr && std::strlen(settings.output_name) >= PATH_MAX) {
        std::fprintf(message_stream, translate("\aInvalid filename: '%s' too long\n"), settings.output_name);
        settings.pending_exit_code = EXIT_FILE_ERROR;
        fail_with_usage_hint();
    }

    if (key_mode) {
        const int result = run_key_command(key_letter);
        if (result < 0) fail_with_usage_hint();
        exitVEK(result);
    }

    // Mode resolution.
    if (settings.keep_signature && settings.detached) settings.keep_signature = false;
    const bool encode_option = settings.sign || settings.encrypt || settings.conv_encrypt || armor_option;
    bool decode = !encode_option;
    if (settings.keep_signature && armor_option) {
        settings.strip_armor_only = true;
        decode = true;
    }
    if (settings.output_name != nullptr) settings.keep_name = false;
    if (!encode_option && settings.wipe) wipe_only();

    if (file_arg_count == 0 && !settings.filter_io) no_file_arguments();
    if (!decode && output_to_stdout && !settings.ARMOR && is_terminal(fileno(stdout))) {
        std::fputs(translate("\n\aBinary output is not written to a terminal: add -a for ASCII armor, or -o to "
                             "name an output file.\n"),
                   stderr);
        settings.pending_exit_code = EXIT_INVALID_ARGUMENTS;
        fail_with_usage_hint();
    }

    run_inputs in;
    in.literal_mode = settings.TEXTMODE;
    in.encrypt = settings.encrypt || settings.conv_encrypt;
    in.output_to_stdout = output_to_stdout;
    in.recipients = expand_include_arguments(settings.filter_io ? file_args : file_args + 1);
    if (file_arg_count >= 2) in.second_file_arg = file_args[1];
    if (settings.filter_io) {
        in.input_name = "stdin";
    } else if (settings.MAKERANDOM > 0) {
        in.input_name = file_args[0];
        if (make_random_file(in.input_name, settings.MAKERANDOM) < 0) exitVEK(EXIT_GENERAL_ERROR);
        std::fprintf(message_stream, translate("File %s created containing %d random bytes.\n"), in.input_name,
                     settings.MAKERANDOM);
        if (decode) exitVEK(EXIT_OK);
        in.literal_mode = 'b';
    } else {
        in.input_name = locate_input(file_args[0], decode);
    }

    if (settings.filter_io) {
        set_temp_home(nullptr);
        const char* copy = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
        if (copy == nullptr || stdin_to_file(copy) < 0) fail_with_usage_hint();
        in.working_file = copy;
    } else {
        // Temporary files go beside the output, unless it is a device that is
        // written in place (/dev/null): then, as for standard output, beside
        // the input.
        const bool output_in_place = settings.output_name != nullptr && !output_to_stdout &&
                                     kind_of(settings.output_name, true) == file_kind::character_device;
        set_temp_home(settings.output_name != nullptr && !output_to_stdout && !output_in_place ? settings.output_name
                                                                                               : in.input_name);
        in.working_file = in.input_name;
        // A FIFO, a device or /dev/fd/N gives its data once: it is read
        // into a private copy, as standard input is, and the run goes on
        // from that.
        if (settings.MAKERANDOM <= 0 && kind_of(in.input_name, true) != file_kind::regular) {
            const char* copy = tempfile(TEMP_WIPE | TEMP_IN_TMPDIR);
            if (copy == nullptr) fail_with_usage_hint();
            if (special_file_to_file(in.input_name, copy) < 0) {
                std::fprintf(message_stream, translate("\n\aCan't open input file '%s'\n"), in.input_name);
                settings.pending_exit_code = EXIT_FILE_NOT_FOUND;
                fail_with_usage_hint();
            }
            in.working_file = copy;
        }
    }
    in.first_byte = read_first_byte(in.working_file);

    if (decode) run_decode(in);
    run_encode_pipeline(in);
}

}  // namespace vek
