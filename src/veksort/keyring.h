// Reading, sorting and rewriting one keyring.
//
// A keyring is read whole, its keys are listed in a key table (with the
// removal questions asked on the way), the table is sorted, and the kept keys
// are written in table order into a new file that replaces the keyring; the
// previous keyring stays beside it under its ".bak" name.
#pragma once

#include <cstdio>
#include <string>

#include "ask.h"
#include "keytable.h"

namespace veksort {

// Results of process_keyring. The program's exit status is the negated code.
inline constexpr int SORT_OK = 0;
inline constexpr int ERR_CANNOT_OPEN = -2;  // the keyring cannot be opened or read
inline constexpr int ERR_NOT_KEYRING = -3;  // first packet not a key, or a foreign packet type
inline constexpr int ERR_BACKUP = -4;       // no backup made, or the new keyring not written
inline constexpr int ERR_CORRUPT = -5;      // broken packet framing, or a cut keyring to sort
inline constexpr int ERR_TOO_BIG = -6;      // more than MAX_KEYS keys, or out of memory

// How one run treats its keyring.
struct sort_run {
    sort_mode mode = SORT_NONE;
    bool descending = false;
    bool remove_bad = false;  // ask about keys without user ID, bogus user IDs, secret keys
    answer_source answers;    // where the answers to those questions come from
    FILE* out = stdout;       // questions and the final report
    FILE* err = stderr;       // error messages
};

// The backup name of a keyring: its name with the extension of its last path
// component (from the last '.' there) replaced by ".bak", or ".bak" appended
// when that component has no '.'. A '.' in a directory name is never taken.
[[nodiscard]] std::string backup_name_of(const std::string& keyring);

// Sorts the keyring file `keyring` as `run` says and reports the result on
// run.out. Returns SORT_OK or one of the ERR_ codes above after printing its
// message on run.err. On every failure the keyring file is left as it was;
// on success it holds the kept keys in order, with the same permission bits
// (and, where allowed, owner) as before, and the previous file is its backup.
[[nodiscard]] int process_keyring(const std::string& keyring, const sort_run& run);

}  // namespace veksort
