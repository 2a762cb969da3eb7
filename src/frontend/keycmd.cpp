/*
 * Carries out the key commands. run_key_command checks the letter and passes control to one
 * handler, which turns the operands into a user ID, a keyring name and sometimes a key file, then
 * calls the key management code. Missing operands are filled from the settings or by a question on
 * the message stream. A handler here that fails returns -1, and failed() leaves the exit status in
 * settings.pending_exit_code for the end of the run. Revoking, editing and signing finish with
 * update_trust, so that the maintenance pass sees the changed ring.
 */
#include "frontend/keycmd.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "armor/writer.h"
#include "keymgmt/certify.h"
#include "keymgmt/keyadd.h"
#include "keymgmt/keycheck.h"
#include "keymgmt/keyedit.h"
#include "keymgmt/keyextract.h"
#include "keymgmt/keygen.h"
#include "keymgmt/keylist.h"
#include "keymgmt/keyremove.h"
#include "packet/framing.h"
#include "packet/keys.h"
#include "platform/fileops.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/exit_status.h"
#include "support/globals.h"
#include "support/line.h"
#include "support/names.h"
#include "support/tempfiles.h"
#include "support/translate.h"
#include "trust/keymaint.h"

namespace vek {

namespace {

constexpr std::size_t NAME_CAPACITY = SETTING_PATH_CAPACITY;

// The n-th operand (from 1), or nullptr.
const char* operand(int n) { return n <= file_arg_count ? file_args[n - 1] : nullptr; }

// `name`, or the setting when it is absent, copied into `out`.
void choose(char (&out)[NAME_CAPACITY], const char* name, const char* fallback) {
    // Only a null name selects the fallback; an empty operand is copied as it is.
    std::snprintf(out, sizeof out, "%s", name != nullptr ? name : fallback);
}

// The keyring name as the key commands take it: kept as given (file names
// are case-sensitive here), with ".vek" added when no file of that name
// exists and it has no extension.
void normalise_keyring(char (&ring)[NAME_CAPACITY]) {
    if (!file_exists(ring)) (void)add_extension_if_none(ring, sizeof ring, ".vek");
}

// A user ID from the operand, or asked for after `why`. False in BATCHMODE
// when none was given.
bool user_id_operand(const char* given, const char* why, const char* prompt, char (&uid)[USER_ID_BUFFER]) {
    // An operand that is present but empty counts as given and leads to no question.
    if (given != nullptr) {
        std::snprintf(uid, sizeof uid, "%s", given);
        return true;
    }
    std::fputs(translate(why), message_stream);
    // The reason is printed before this test, so a batch run still shows why it stopped.
    if (settings.BATCHMODE) return false;
    std::fputs(translate(prompt), message_stream);
    std::fflush(message_stream);
    (void)read_line(uid, USER_ID_MAX, true);
    // True means that the question was put, not that the reply names a key; finding the key is
    // left to the caller's next step.
    return true;
}

// Returns -1 so that a handler can report and leave in one statement. It does not end the run:
// fail_with_usage_hint later reads the pending status, and a handler must release its own
// temporary files.
int failed(const char* message, int status) {
    std::fputs(translate(message), message_stream);
    settings.pending_exit_code = status;
    return -1;
}

int view_keys(bool signatures) {
    const char* op1 = operand(1);
    const char* op2 = operand(2);
    char ring[NAME_CAPACITY];
    choose(ring, op2, settings.PUBRING);
    const char* search = op1 != nullptr && std::strcmp(op1, "*") != 0 ? op1 : "";
    // A single operand ending in ".vek" is taken as the ring, not as a search string:
    // "friends.vek" alone lists that ring, while "alice friends.vek" searches it for "alice". An
    // operand "*" gives the same empty search as none at all.
    if (op1 != nullptr && op2 == nullptr && ends_with(op1, ".vek")) {
        choose(ring, op1, settings.PUBRING);
        search = "";
    }
    normalise_keyring(ring);
    const int result = list_keyring(search, ring, signatures, settings.conv_encrypt);
    if (result < 0) return failed("\aKeyring view error. ", EXIT_KEYRING_VIEW_ERROR);
    return result;
}

// In filter mode the keys arrive on standard input and are copied to a temporary file, because
// add_keys_from_file works on a named file. No key file operand is then expected, so the ring
// moves from the second operand to the first.
int add_keys() {
    char keyfile[NAME_CAPACITY];
    char ring[NAME_CAPACITY] = "";
    const char* ring_operand;
    const char* copy = nullptr;
    if (settings.filter_io) {
        set_temp_home(nullptr);
        copy = tempfile(TEMP_IN_TMPDIR);
        if (copy == nullptr || stdin_to_file(copy) != 0) return failed("\aKeyring add error. ", EXIT_KEYRING_ADD_ERROR);
        choose(keyfile, copy, "");
        ring_operand = operand(1);
    } else {
        if (file_arg_count == 0) fail_invalid_arguments();
        choose(keyfile, operand(1), "");
        if (!file_exists(keyfile)) (void)add_extension_if_none(keyfile, sizeof keyfile, ".vek");
        // Reached with the name as given or, if that did not exist, with ".vek" tried: "friend"
        // becomes "friend.vek". Only when this second look fails too is the file reported missing.
        if (!file_exists(keyfile)) {
            std::fprintf(message_stream, translate("\n\aKey file '%s' does not exist.\n"), keyfile);
            settings.pending_exit_code = EXIT_KEY_FILE_MISSING;
            return -1;
        }
        ring_operand = operand(2);
    }
    if (ring_operand != nullptr) {
        // Unlike normalise_keyring, this does not look for an existing file first: "friends"
        // becomes "friends.vek" even when a file "friends" exists.
        choose(ring, ring_operand, "");
        (void)add_extension_if_none(ring, sizeof ring, ".vek");
    } else {
        std::uint8_t first = 0;
        // With no ring named, the first byte of the key file picks the default ring. An empty file
        // gives no byte to test and so selects PUBRING.
        const bool secret = read_file_head(keyfile, &first, 1) == 1 && first == CTB_SECRET_KEY_BYTE;
        choose(ring, nullptr, secret ? settings.SECRING : settings.PUBRING);
    }
    const int result = add_keys_from_file(keyfile, ring);
    // Removed before the result is judged, so that success and failure both clear the copy.
    if (copy != nullptr) rmtemp(copy);
    if (result < 0) return failed("\aKeyring add error. ", EXIT_KEYRING_ADD_ERROR);
    return result;
}

int remove_keys() {
    const char* op2 = operand(2);
    char ring[NAME_CAPACITY];
    choose(ring, op2, settings.PUBRING);
    normalise_keyring(ring);
    char uid[USER_ID_BUFFER];
    const char* why = settings.sign ? "\nA user ID is required to select the public key you want to\n"
                                      "remove certifying signatures from. "
                                    : "\nA user ID is required to select the key you want to remove. ";
    if (!user_id_operand(operand(1), why, "\nEnter the key's user ID: ", uid)) return -1;
    // The sign setting turns removal of a key into removal of certifying signatures; the prompt
    // chosen above follows the same setting.
    if (settings.sign) {
        if (prune_signatures(uid, ring, sizeof ring) != 0)
            return failed("\aKey signature remove error. ", EXIT_SIGNATURE_REMOVE_ERROR);
        return EXIT_OK;
    }
    // The last argument tells the callee whether the ring is the default one or was named by the
    // user.
    if (remove_key_or_user_id(uid, ring, sizeof ring, op2 == nullptr) != 0)
        return failed("\aKeyring remove error. ", EXIT_KEYRING_REMOVE_ERROR);
    return EXIT_OK;
}

int extract() {
    const bool filter = settings.filter_io;
    char ring[NAME_CAPACITY];
    // Operands are user ID, key file, ring; in filter mode the key file drops out, since the
    // result goes to standard output, and the ring becomes the second.
    choose(ring, operand(filter ? 2 : 3), settings.PUBRING);
    (void)add_extension_if_none(ring, sizeof ring, ".vek");
    char uid[USER_ID_BUFFER] = "";
    if (operand(1) != nullptr) {
        // In filter mode a missing user ID stays empty and no question is asked.
        std::snprintf(uid, sizeof uid, "%s", operand(1));
    } else if (!filter && !user_id_operand(nullptr, "\nA user ID is required to select the key you want to extract. ",
                                           "\nEnter the key's user ID: ", uid)) {
        return -1;
    }
    if (!filter) {
        const char* keyfile = operand(2);
        if (extract_keys(uid, keyfile != nullptr ? keyfile : "", ring, sizeof ring, settings.ARMOR) != 0)
            return failed("\aKeyring extract error. ", EXIT_KEYRING_EXTRACT_ERROR);
        return EXIT_OK;
    }
    set_temp_home(nullptr);
    const char* made = tempfile(TEMP_IN_TMPDIR);
    if (made == nullptr) return failed("\aKeyring extract error. ", EXIT_KEYRING_EXTRACT_ERROR);
    char temp[PATH_MAX];
    std::snprintf(temp, sizeof temp, "%s", made);
    if (extract_keys_to_temp(uid, temp, ring, sizeof ring) != 0) {
        rmtemp(temp);
        return failed("\aKeyring extract error. ", EXIT_KEYRING_EXTRACT_ERROR);
    }
    // An empty user ID or "*" does not single out a key; any other text does. Only the armor
    // writer uses this.
    const bool one_key = uid[0] != '\0' && std::strcmp(uid, "*") != 0;
    const int written = settings.ARMOR ? armor_file(temp, nullptr, 0, ring, nullptr, one_key) : file_to_stdout(temp);
    // The temporary file goes before the write result is examined, so a failed write does not
    // leave it behind.
    rmtemp(temp);
    if (written != 0) {
        settings.pending_exit_code = EXIT_FILE_ERROR;
        return -1;
    }
    return EXIT_OK;
}

// The maintenance pass after a change to `ring`: its count, 0 when `ring`
// is not a public keyring, or -1 after "Maintenance pass error." with
// `status` pending.
int update_trust(const char* ring, int status, bool warn_not_public) {
    const int result = maint_update(ring, nullptr);
    // This must come before the test for negative results: MAINT_MISSING_TRUST is one of them, as
    // maintain shows, and would otherwise be reported as a failed pass.
    if (result == MAINT_MISSING_TRUST) {
        if (warn_not_public) std::fprintf(message_stream, "Warning: '%s' is not a public keyring\n", ring);
        return EXIT_OK;
    }
    if (result < 0) return failed("\aMaintenance pass error. ", status);
    return result;
}

int check_keys() {
    const char* op1 = operand(1);
    const char* op2 = operand(2);
    char ring[NAME_CAPACITY];
    choose(ring, op2, settings.PUBRING);
    const char* search = op1 != nullptr && std::strcmp(op1, "*") != 0 ? op1 : "";
    if (op1 != nullptr && op2 == nullptr && ends_with(op1, ".vek")) {
        choose(ring, op1, settings.PUBRING);
        search = "";
    }
    if (dokeycheck(search, ring, KEYCHECK_LIST) != 0)
        return failed("\aKeyring check error.\n", EXIT_KEYRING_CHECK_ERROR);
    // The maintenance pass covers the whole ring, so it runs only when the check was not narrowed
    // to a search string.
    if (search[0] != '\0') return EXIT_OK;
    const int result = check_and_update_trust(ring, 0);
    // A ring without trust data still counts as checked here, whereas maintain treats the same
    // result as a failure.
    if (result == MAINT_MISSING_TRUST) return EXIT_OK;
    if (result < 0) return failed("\aMaintenance pass error. ", EXIT_KEYRING_CHECK_ERROR);
    return result;
}

int maintain() {
    char ring[NAME_CAPACITY];
    choose(ring, operand(1), settings.PUBRING);
    normalise_keyring(ring);
    // With conv_encrypt set the pass is asked for TRUST_CHECK_ONLY as well; the setting serves as
    // a mere option letter here.
    const int result =
        check_and_update_trust(ring, settings.conv_encrypt ? TRUST_CHECK_ONLY | TRUST_SHOW_PASSES : TRUST_SHOW_PASSES);
    if (result < 0) {
        // This explains the cause first; the general error message and the pending status follow
        // in either case.
        if (result == MAINT_MISSING_TRUST)
            std::fprintf(message_stream, translate("File '%s' is not a public keyring\n"), ring);
        return failed("\aMaintenance pass error. ", EXIT_KEYRING_CHECK_ERROR);
    }
    return result;
}

int revoke_or_disable() {
    char ring[NAME_CAPACITY];
    choose(ring, operand(2), settings.PUBRING);
    normalise_keyring(ring);
    char uid[USER_ID_BUFFER];
    if (!user_id_operand(operand(1), "\nA user ID is required to select the key you want to revoke or disable. ",
                         "\nEnter user ID: ", uid)) {
        // user_id_operand sets no status itself, so without this a batch run would end with
        // whatever status was pending before.
        settings.pending_exit_code = EXIT_KEY_SIGN_ERROR;
        return -1;
    }
    // With sign set, the certification made under MYNAME is withdrawn from the key; otherwise the
    // key itself is disabled or revoked.
    const int rc = settings.sign ? revoke_certification(uid, settings.MYNAME, ring) : disable_or_revoke_key(uid, ring);
    if (rc != 0) {
        settings.pending_exit_code = EXIT_KEY_SIGN_ERROR;
        return -1;
    }
    return update_trust(ring, EXIT_KEY_SIGN_ERROR, true);
}

int edit() {
    char ring[NAME_CAPACITY];
    choose(ring, operand(2), settings.PUBRING);
    char uid[USER_ID_BUFFER];
    if (!user_id_operand(operand(1), "\nA user ID is required to select the key you want to edit. ",
                         "\nEnter the key's user ID: ", uid))
        return failed("\aKeyring edit error. ", EXIT_KEYRING_EDIT_ERROR);
    if (edit_key(uid, ring, sizeof ring) != 0) return failed("\aKeyring edit error. ", EXIT_KEYRING_EDIT_ERROR);
    const int result = update_trust(ring, EXIT_KEYRING_EDIT_ERROR, false);
    // update_trust has already printed its own message, so a failed pass shows both errors. By
    // then edit_key has succeeded, and the edit is not undone here.
    if (result < 0) return failed("\aKeyring edit error. ", EXIT_KEYRING_EDIT_ERROR);
    return result;
}

int sign_key() {
    char ring[NAME_CAPACITY];
    choose(ring, operand(2), settings.PUBRING);
    normalise_keyring(ring);
    char uid[USER_ID_BUFFER];
    if (!user_id_operand(operand(1), "\nA user ID is required to select the public key you want to sign. ",
                         "\nEnter the public key's user ID: ", uid))
        return -1;
    // An empty MYNAME is no error: the user is told of the default, and the empty name goes on to
    // certify_key.
    if (settings.MYNAME[0] == '\0') {
        std::fputs(translate("\nA secret key is required to make a signature. "), message_stream);
        std::fputs(translate("\nYou specified no user ID to select your secret key,\nso the default user ID and key "
                             "will be the most recently\nadded key on your secret keyring.\n"),
                   message_stream);
    }
    if (certify_key(uid, settings.MYNAME, ring) != 0) return failed("\aKey signature error. ", EXIT_KEY_SIGN_ERROR);
    return update_trust(ring, EXIT_KEY_SIGN_ERROR, true);
}

}  // namespace

int run_key_command(char letter) {
    // The null letter needs its own test, because strchr finds the terminator of the string and
    // would accept it. A new command must be added both to this string and to the switch.
    if (letter == '\0' || std::strchr("vVacmdegrxs", letter) == nullptr) fail_invalid_arguments();
    if ((letter == 'g' || letter == 'e') && (settings.filter_io || settings.BATCHMODE)) fail_invalid_arguments();
    // Outside filter mode messages share standard output with the listings. In filter mode
    // standard output may carry key data, as in extract, so the stream is left as it was.
    if (!settings.filter_io) message_stream = stdout;
    switch (letter) {
        case 'g':
            return key_command_generate(file_args, file_arg_count);
        case 'v':
            return view_keys(false);
        case 'V':
            return view_keys(true);
        case 'a':
            return add_keys();
        case 'r':
            return remove_keys();
        case 'x':
            return extract();
        case 'c':
            return check_keys();
        case 'm':
            return maintain();
        case 'd':
            return revoke_or_disable();
        case 'e':
            return edit();
        case 's':
            return sign_key();
        default:
            break;
    }
    // Each letter let through above has its case, so this is not reached in normal use; the call
    // does not return, which is why no value follows.
    fail_invalid_arguments();
}

}  // namespace vek
