// Lock files: the exclusive flock() that keeps two runs from rewriting the
// same file at once. The waiting, the naming and the timeout are the
// caller's (support/rewritelock.h); these are the system calls alone.
#pragma once

namespace vek {

// Opens the lock file `path`, creating it with mode 0600 when it is missing.
// A symbolic link under that name is never followed. Returns a descriptor,
// closed on exec so that no child holds the lock, or -1 with errno set.
[[nodiscard]] int lock_file_open(const char* path);

// Results of lock_file_try besides 0.
inline constexpr int LOCK_FILE_BUSY = 1;     // held by another open file description
inline constexpr int LOCK_FILE_FAILED = -1;  // any other error

// Tries to take the exclusive lock on `fd` without waiting. Returns 0 when
// it is taken, LOCK_FILE_BUSY when another open file description holds it
// (another process, or another open of the same file in this one),
// LOCK_FILE_FAILED on any other error.
[[nodiscard]] int lock_file_try(int fd);

// True when `path` still names the file open as `fd`. A lock taken on a lock
// file that its previous holder has removed in the meantime protects
// nothing: the caller closes it and opens the name again.
[[nodiscard]] bool lock_file_is_current(int fd, const char* path);

// Removes the lock file `path` while its lock is still held, then closes
// `fd`, which releases the lock. A run that waited on the removed file finds
// it no longer current and starts again on a fresh one.
void lock_file_release(int fd, const char* path);

// Closes `fd` without removing anything (a lock not taken, or one found no
// longer current).
void lock_file_close(int fd);

}  // namespace vek
