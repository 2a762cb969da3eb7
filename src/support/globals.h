// Process-wide records that every room reads. The front end fills them.
//
// The records the rooms share beyond a call, and why each stays so:
// - `settings`: the options and configuration of the one run, fixed once
//   start-up has read them; the runs keep their own choices (literal mode,
//   recipients) in records of their own.
// - `settings.pending_exit_code`: the status the one way out of the
//   program ends with, set where a failure is seen.
// - the pass-phrase lists (passphrases.h): keys given before the run or
//   found good during it serve every later consumer of the run, and
//   exitVEK wipes them.
// - `file_args`: the command line's file arguments, read by the front end
//   only; lower rooms get what they need of them as parameters.
// - `message_stream`: where messages go, chosen once the output is known.
// - `charset_retry`: the second reading of a clear-signed text, shared by
//   the armor reader, the decode run and the signature check.
// - `settings.good_signature_seen` and `bad_signature_seen`
//   (message/sigcheck.h): the verdicts of every signature checked in the
//   run, which decide its exit status.
// Declared elsewhere, each in its own module's header: the temporary-file
// table (tempfiles.h: the exits remove what it holds), the character-set
// tables (charset.h), the random pool (crypto/random.h: its state and
// account grow over the run and go to the seed file) and the working
// precision (crypto/mpi.h: the size of every big-integer operation).
//
// `settings` holds every command-line flag and every configuration value of
// one run. Fields that a configuration keyword sets carry the keyword's name
// in upper case; the others are lower case. Text values live in fixed,
// NUL-terminated arrays whose capacities are the constants below; whoever
// writes one copies with a bound and never past the array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vek {

// Capacities (in bytes, terminator included) of the text settings.
inline constexpr std::size_t SETTING_PATH_CAPACITY = 4096;    // PATH_MAX: keyrings, seed, TMP, PAGER
inline constexpr std::size_t SETTING_USER_ID_CAPACITY = 256;  // MYNAME, MYETSID: user IDs of 255 bytes
inline constexpr std::size_t SETTING_COMMENT_CAPACITY = 256;  // COMMENT armor header
inline constexpr std::size_t SETTING_SHORT_CAPACITY = 16;     // LANGUAGE, CHARSET: 15 characters kept

struct settings_record {
    // --- Keywords of the configuration table, in its order. ---
    bool ARMOR = false;       // write output as ASCII armor (-a)
    bool COMPRESS = true;     // compress before encrypting
    bool SHOWPASS = false;    // echo pass phrases while typed
    bool KEEPBINARY = false;  // keep the de-armored binary file
    char LANGUAGE[SETTING_SHORT_CAPACITY] = "en";
    char MYNAME[SETTING_USER_ID_CAPACITY] = "";   // default user ID for signing (-u)
    char TEXTMODE = 'b';                          // literal-mode character: 't' text, 'b' binary (-t)
    char TMP[SETTING_PATH_CAPACITY] = "";         // directory for temporary files
    std::int64_t TZFIX = 0;                       // clock correction, in seconds (the keyword gives hours)
    int VERBOSE = 1;                              // 0 quiet, 1 normal, 2 or more verbose
    char BAKRING[SETTING_PATH_CAPACITY] = "";     // backup secret keyring for the maintenance pass
    int ARMORLINES = 720;                         // radix-64 lines per armor part; 0 = no splitting
    int COMPLETES_NEEDED = 1;                     // 1..4
    int MARGINALS_NEEDED = 2;                     // 1 or more
    char PAGER[SETTING_PATH_CAPACITY] = "";       // external program that shows text
    int CERT_DEPTH = 4;                           // max_cert_depth of the trust model, 0..8
    char CHARSET[SETTING_SHORT_CAPACITY] = "";    // local character set; empty = chosen at start
    bool CLEARSIG = true;                         // armored text signatures are clear-signed
    bool ENCRYPTTOSELF = false;                   // add the user's own key to the recipients
    bool INTERACTIVE = false;                     // ask before each key is added
    char PUBRING[SETTING_PATH_CAPACITY] = "";     // filled at start-up: pubring.vek in the home directory
    char SECRING[SETTING_PATH_CAPACITY] = "";     // filled at start-up: secring.vek in the home directory
    char RANDSEED[SETTING_PATH_CAPACITY] = "";    // filled at start-up: randseed.bin in the home directory
    char COMMENT[SETTING_COMMENT_CAPACITY] = "";  // "Comment:" armor header
    bool AUTOSIGN = true;                         // sign one's own keys and user IDs
    bool LEGAL_KLUDGE = true;                     // off: new packets carry version byte 2
    char MYETSID[SETTING_USER_ID_CAPACITY] = "";  // user ID of the key ENCRYPTTOSELF adds
    bool UNKNOWN_CERTS = false;                   // list certificates by unknown signers
    bool BATCHMODE = false;                       // never ask; take the defaults (command line only)
    bool FORCE = false;                           // overwrite and confirm without asking (command line only)
    int MAKERANDOM = 0;                           // create a file of that many random bytes (command line only)
    int STATUSFD = -1;                            // descriptor for verdict lines; -1 = none (command line only)

    // --- Flags of the command line and of the run. ---
    bool sign = false;                  // -s
    bool encrypt = false;               // -e: public-key encryption requested
    bool conv_encrypt = false;          // -c: conventional encryption (also counts as encryption)
    bool detached = false;              // -b: separate signature file
    bool display_only = false;          // -m
    bool filter_io = false;             // -f: standard input to standard output
    bool keep_name = false;             // -p: decode under the recorded name
    bool keep_signature = false;        // -d: leave a signature in place when decoding
    bool strip_armor_only = false;      // -d with -a: only remove the armor
    bool wipe = false;                  // -w
    bool user_given = false;            // -u was given
    bool quiet = false;                 // VERBOSE 0
    bool diagnostics = false;           // -l or VERBOSE 2 and more
    const char* output_name = nullptr;  // -o; "-" is standard output; points into argv
    int pending_exit_code = 0;          // status for fail_with_usage_hint; 0 = none set
    bool good_signature_seen = false;
    std::uint8_t packet_version = 3;  // version byte of new packets
};

// The one settings record of the process.
extern settings_record settings;

// Restores every field of `settings` to its initial value.
void reset_settings();

// The non-option arguments in command-line order, terminated by a null
// entry: the input file (or, in filter mode, the first recipient), then the
// recipients or the operands of a key command. Entries point into argv or
// into strings the front end owns for the whole run. Only the front end
// reads them.
extern char** file_args;
extern int file_arg_count;

// The second try at a clear-signed text whose armor named a character set:
// 0 off; 1 the first attempt (with the conversion) is running; 2 its
// signature did not match, so the text is to be read again without the
// conversion. The armor reader, the decode run and the signature check
// share it.
inline constexpr int RETRY_OFF = 0;
inline constexpr int RETRY_FIRST = 1;
inline constexpr int RETRY_AGAIN = 2;
extern int charset_retry;

// Where progress messages, prompts and most errors go: standard error while
// the options are read, then standard output unless the data goes there.
extern std::FILE* message_stream;

}  // namespace vek
