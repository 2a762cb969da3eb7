// The temporary-file table: at most MAX_TEMPFILES live temporary files, each
// named after the current output file with the extension "$" and two digits
// (letter.$03, or vektemp.$00 in the TMP directory). Every stage of a run
// writes one and hands it on; the table owns each file until rmtemp,
// savetemp or remove_all_temps (at exit) deals with it.
#pragma once

#include <climits>
#include <cstddef>

#include "support/ask.h"

namespace vek {

inline constexpr int MAX_TEMPFILES = 8;
inline constexpr int TEMP_FAILED = -1;                  // failure code of the operations below
inline constexpr std::size_t TEMP_PREFIX_MAX = 10;      // characters kept of a name
inline constexpr std::size_t DIRECTORY_MAX = PATH_MAX;  // tmp_directory, temp_home

// Flags of tempfile(); TEMP_IN_USE marks a live slot and is never passed.
inline constexpr unsigned TEMP_WIPE = 1;  // scrub the contents before removal
inline constexpr unsigned TEMP_IN_USE = 2;
inline constexpr unsigned TEMP_IN_TMPDIR = 4;  // create in tmp_directory, not temp_home

struct temp_slot {
    char name[PATH_MAX];  // full path, NUL-terminated
    unsigned flags;       // 0 = free, else the creation flags | TEMP_IN_USE
    int number;           // the two digits of the name, 0..99
};

// The table and the naming state, process-wide. Read them; change them only
// through the operations below.
extern temp_slot temp_slots[MAX_TEMPFILES];
extern char tmp_directory[DIRECTORY_MAX];  // empty, or ends with '/'
extern char temp_home[DIRECTORY_MAX];      // empty means the current directory
extern char temp_prefix[TEMP_PREFIX_MAX + 1];

// Sets tmp_directory from `value`: empty empties it; otherwise the value
// with a '/' appended unless it ends in one. A value too long to hold is
// refused: tmp_directory is left unchanged and TEMP_FAILED returned; else 0.
[[nodiscard]] int set_tmp_directory(const char* value);

// Start-up, after the configuration file: the TMP environment variable
// overrides the TMP setting; TMPDIR is used only when neither gave a
// directory. Leaves tmp_directory alone when nothing is set.
void set_tmp_directory_from_environment();

// Places the next temporary files beside `name` (an output, input or keyring
// path): temp_home becomes its directory part and temp_prefix its name part
// without extension, cut to 10 characters. With nullptr, temp_home becomes a
// copy of tmp_directory and temp_prefix stays.
void set_temp_home(const char* name);

// Creates a new empty temporary file (mode 0600, never opening a name that
// exists already, be it a planted file or a symbolic link: the next number is
// tried) and registers it with `flags` (TEMP_WIPE, TEMP_IN_TMPDIR). Returns
// its name, valid until the slot is freed, or nullptr after printing "Out of
// temporary files" or "tempfile: cannot find unique name". When neither
// temp_home nor tmp_directory can hold it, prints "Cannot create temporary
// file" and ends the run through fail_with_usage_hint().
[[nodiscard]] const char* tempfile(unsigned flags);

// Removes `name` when it is a live temporary file, scrubbing it first when it
// was made with TEMP_WIPE, and frees its slot. Any other name (the user's own
// input, say) is left alone. A file that cannot be deleted keeps its slot.
void rmtemp(const char* name);

// Gives the file `name` (normally a temporary file) its final name: asks about
// an existing `newname` (confirm_overwrite) unless `existing` says the caller
// has settled the name, then moves it there and frees its slot. A `newname`
// that leads to a character device (/dev/null) is written into instead, and
// the temporary file removed. Returns the name used
// (`newname` or one the user typed, valid until the next question), `name`
// itself when the two are equal, or nullptr after "Can't create output file"
// or a refusal.
[[nodiscard]] const char* savetemp(const char* name, const char* newname, existing_output existing);

// Installs `tempname` as `destname`, keeping the previous `destname` as a
// backup with the extension ".bak" (an older backup is deleted). The last step
// is always a rename in `destname`'s directory: a `tempname` kept in another
// directory (TMP, perhaps on another file system) is first moved to a new
// temporary file there, so `destname` never names a half-written file. The new
// file is synced to disk first and takes the permission bits of the file it
// replaces; `destname` exists throughout where the file system allows hard
// links; the directory is synced afterwards. A `destname` that looks like a
// temporary name is deleted, not backed up; one that is its own backup name
// (ring.bak) is replaced without a backup. Returns 0, or TEMP_FAILED with the
// old `destname` in place (the caller still removes `tempname`, when it was
// not moved). A caller that read `destname` to make `tempname` holds its lock
// (support/rewritelock.h) until this returns.
[[nodiscard]] int replace_with_backup(const char* tempname, const char* destname);

// rmtemp for every live slot. Run by exitVEK on every way out.
void remove_all_temps();

// The same from the break handler, with async-signal-safe calls only: each
// live file marked TEMP_WIPE is scrubbed through a raw descriptor, then every
// live file is unlinked. Prints nothing.
void remove_all_temps_in_signal();

}  // namespace vek
