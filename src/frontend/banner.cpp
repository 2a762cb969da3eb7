/*
 * Prints the sign-on banner and the two help screens. Both screens go through show_help, which
 * prints the banner, looks for a help file, pages it, falls back to the built-in text and ends the
 * process. The flag banner_printed is the only state kept here, so a help request after the banner
 * does not repeat it.
 */
#include "frontend/banner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fileops.h"
#include "support/charset.h"
#include "support/copy.h"
#include "support/exit_status.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/pager.h"
#include "support/tempfiles.h"
#include "support/timefmt.h"
#include "support/translate.h"

namespace vek {

// The whole text is passed to translate as a single string when no help file can be shown.
const char BUILTIN_USAGE_SUMMARY[] =
    "\nUsage summary:\nTo encrypt a plaintext file with recipent's public key, type:\n"
    "   vek -e textfile her_userid [other userids] (produces textfile.vek)\n"
    "To sign a plaintext file with your secret key:\n"
    "   vek -s textfile [-u your_userid]           (produces textfile.vek)\n"
    "To sign a plaintext file with your secret key, and then encrypt it\n"
    "   with recipent's public key, producing a .vek file:\n"
    "   vek -es textfile her_userid [other userids] [-u your_userid]\n"
    "To encrypt with conventional encryption only:\n   vek -c textfile\n"
    "To decrypt or check a signature for a ciphertext (.vek) file:\n"
    "   vek ciphertextfile [-o plaintextfile]\n"
    "To produce output in ASCII for email, add the -a option to other options.\n"
    "To generate your own unique public/secret key pair:  vek -kg\n"
    "For help on other key management functions, type:   vek -k\n";

const char BUILTIN_KEY_SUMMARY[] =
    "\nKey management functions:\nTo generate your own unique public/secret key pair:\n"
    "   vek -kg\nTo add a key file's contents to your public or secret key ring:\n"
    "   vek -ka keyfile [keyring]\nTo remove a key or a user ID from your public or secret key ring:\n"
    "   vek -kr userid [keyring]\nTo edit your user ID or pass phrase:\n"
    "   vek -ke your_userid [keyring]\nTo extract (copy) a key from your public or secret key ring:\n"
    "   vek -kx userid keyfile [keyring]\nTo view the contents of your public key ring:\n"
    "   vek -kv[v] [userid] [keyring]\nTo check signatures on your public key ring:\n"
    "   vek -kc [userid] [keyring]\nTo sign someone else's public key on your public key ring:\n"
    "   vek -ks her_userid [-u your_userid] [keyring]\n"
    "To remove selected signatures from a userid on a keyring:\n   vek -krs userid [keyring]\n";

namespace {

constexpr int HELP_NOT_SHOWN = -1;

// Set by print_banner just before its first output and never cleared.
bool banner_printed = false;

// Shows a help file through the pager. With a to-local character table the
// file is first converted into a temporary copy; when that copy fails the
// file is shown as it is. Returns 0 when shown, HELP_NOT_SHOWN when it cannot
// be.
int show_help_file(const char* path) {
    if (!file_exists(path)) return HELP_NOT_SHOWN;
    // The copy is removed before the result is judged, so it is gone on both outcomes. If the copy
    // was made but the pager failed, the original is not tried and the caller falls back to the
    // built-in text.
    if (to_local_table != nullptr) {
        const char* copy = tempfile(TEMP_IN_TMPDIR);
        if (copy != nullptr) {
            const int copied = copy_file(path, copy, CONV_TO_LOCAL);
            int shown = -1;
            if (copied == 0) shown = show_file(copy, false);
            rmtemp(copy);
            if (copied == 0) return shown < 0 ? HELP_NOT_SHOWN : 0;
        }
    }
    return show_file(path, false) < 0 ? HELP_NOT_SHOWN : 0;
}

// The help file for `stem` ("" or "key"): LANGUAGE + stem + ".hlp" when the
// language is not English and that file exists (in the program's directory
// or the installed data directory), else "vek" + stem + ".hlp".
void help_file_path(char* out, std::size_t capacity, const char* stem) {
    // The configuration keeps at most 15 characters of LANGUAGE, so the longest name, with
    // "key.hlp", is 22 characters and its terminator.
    char name[64];
    if (std::strcmp(settings.LANGUAGE, "en") != 0) {
        std::snprintf(name, sizeof name, "%s%s.hlp", settings.LANGUAGE, stem);
        // A failed try may leave a path in `out`; the fallback below writes it afresh.
        if (data_file_path(out, capacity, name) == 0 && file_exists(out)) return;
    }
    std::snprintf(name, sizeof name, "vek%s.hlp", stem);
    // An empty path tells show_help to go straight to the built-in text. The file's existence is
    // not tested here, as show_help_file does that.
    if (data_file_path(out, capacity, name) != 0) out[0] = '\0';
}

[[noreturn]] void show_help(const char* stem, const char* builtin) {
    print_banner();
    char path[SETTING_PATH_CAPACITY];
    help_file_path(path, sizeof path, stem);
    // Pending messages are written out before the pager starts, so that the banner comes ahead of
    // the help text.
    std::fflush(message_stream);
    if (path[0] == '\0' || show_help_file(path) < 0) std::fputs(translate(builtin), message_stream);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(EXIT_INVALID_ARGUMENTS);
}

}  // namespace

void print_banner() {
    // `quiet` drops the banner only; a help screen is still shown.
    if (settings.quiet || banner_printed) return;
    banner_printed = true;
    // The translated text serves as the printf format, so a translation must keep exactly one %s
    // here, and likewise in the time line below.
    std::fprintf(stderr, translate("Vekora %s - public-key file encryption and signatures.\n"), VEK_RELEASE_STRING);
    std::fputs(translate("(c) 2026 The Vekora developers.\n"), stderr);
    std::fprintf(stderr, " %s\n", translate(VEK_RELEASE_DATE));
    std::fputs(translate("Edition for use worldwide.\n"), stderr);
    char now[TIME_TEXT_SIZE];
    std::fprintf(message_stream, translate("Current time: %s\n"), format_time(current_timestamp(), now));
}

void show_usage() { show_help("", BUILTIN_USAGE_SUMMARY); }

// The stem turns "vek.hlp" into "vekkey.hlp", or "de.hlp" into "dekey.hlp" when LANGUAGE is "de".
void show_key_usage() { show_help("key", BUILTIN_KEY_SUMMARY); }

}  // namespace vek
