// The exit statuses of vek: every status the program ends with is one of
// these names. exitVEK, pending_exit_code and the direct exits take them;
// a key command's result (a count of 0 or more) is passed on as it is.
#pragma once

namespace vek {

enum exit_status : int {
    EXIT_OK = 0,
    // Input name too long, display-only input not text, random file not
    // written, a general allocation failure, a write error while inflating,
    // a key listing that matched more than one key, and in BATCHMODE a
    // decode run that saw no good signature.
    EXIT_GENERAL_ERROR = 1,
    EXIT_FILE_NOT_FOUND = 2,  // input missing, or the file to decode unreadable
    // Wiping failed, the output could not be written, the input is not
    // something vek reads, an -@ file could not be read, extracted keys not
    // written.
    EXIT_FILE_ERROR = 3,
    // Invalid arguments or settings, a help screen shown, no file given, an
    // unreadable configuration file.
    EXIT_INVALID_ARGUMENTS = 5,
    EXIT_USER_BREAK = 6,     // console interrupt, or Ctrl-C at a prompt
    EXIT_OUT_OF_MEMORY = 7,  // building the argument list or expanding -@
    EXIT_KEYGEN_ERROR = 10,
    EXIT_KEY_FILE_MISSING = 11,
    EXIT_KEYRING_ADD_ERROR = 12,
    EXIT_KEYRING_EXTRACT_ERROR = 13,
    EXIT_KEYRING_EDIT_ERROR = 14,
    EXIT_KEYRING_VIEW_ERROR = 15,
    EXIT_KEYRING_REMOVE_ERROR = 16,
    EXIT_KEYRING_CHECK_ERROR = 17,
    EXIT_KEY_SIGN_ERROR = 18,  // certifying, revoking or disabling a key
    EXIT_SIGNATURE_REMOVE_ERROR = 19,
    EXIT_SIGN_ERROR = 20,
    EXIT_PUBLIC_ENCRYPT_ERROR = 21,
    EXIT_CONVENTIONAL_ENCRYPT_ERROR = 22,
    EXIT_COMPRESS_ERROR = 23,  // a read or write error while compressing
    EXIT_SIGNATURE_CHECK_ERROR = 30,
    EXIT_PUBLIC_DECRYPT_ERROR = 31,
    EXIT_CONVENTIONAL_DECRYPT_ERROR = 32,
    EXIT_DECOMPRESS_ERROR = 33,
    EXIT_NO_KEY_MATCHED = 67,  // a key listing found no key for its search
    EXIT_UNSPECIFIED = 127,    // a failure that set no status of its own
};

}  // namespace vek
