// Locks that keep concurrent runs from losing each other's changes to a file
// they both rewrite: a keyring, the seed file.
//
// The contract, for every operation that rewrites such a file through a
// temporary copy:
//   1. take the file's lock (lock_for_rewrite, or lock_pair_for_rewrite for
//      two files) before reading the file, or before testing whether it
//      exists;
//   2. read it, write the new copy, install it (replace_with_backup, or a
//      rename);
//   3. release the lock (unlock_after_rewrite, or let the rewrite_lock go out
//      of scope) only after the rename.
// A run that holds a keyring's lock may go on to take the seed file's; the
// seed file's lock is never held while another is taken. Failing to take the
// lock means the file must not be rewritten.
//
// The lock is an exclusive flock() on the lock file beside the file: its
// name with ".lock" appended (pubring.vek.lock). The lock file is removed
// when the lock is released; the operating system drops the lock itself when
// the process ends, however it ends, so a lock is never left stale.
#pragma once

#include <climits>

namespace vek {

// A run that has waited this long for a lock says so; one that has waited
// LOCK_TIMEOUT_SECONDS gives up.
inline constexpr unsigned LOCK_NOTICE_MS = 1000;
inline constexpr unsigned LOCK_TIMEOUT_SECONDS = 30;

// Result codes of the lock operations.
inline constexpr int LOCK_CANNOT_OPEN = -1;  // the lock file cannot be made or opened
inline constexpr int LOCK_TIMED_OUT = -2;    // another run held it throughout

// A held lock. Releases itself when it goes out of scope; exitVEK's _exit
// skips that, and the process's end drops the lock all the same.
struct rewrite_lock {
    int fd = -1;               // -1 when not held
    char path[PATH_MAX] = "";  // the lock file

    rewrite_lock() = default;
    ~rewrite_lock();
    rewrite_lock(const rewrite_lock&) = delete;
    rewrite_lock& operator=(const rewrite_lock&) = delete;
};

// Takes the lock of `file` into `lock` (which must not hold one), waiting
// while another run holds it: after LOCK_NOTICE_MS it prints "Waiting for
// '<file>', which another run is updating..." once, and after
// LOCK_TIMEOUT_SECONDS it prints "Gave up waiting for '<file>' ..." and
// returns LOCK_TIMED_OUT. LOCK_CANNOT_OPEN (errno set, nothing printed) when
// the lock file cannot be made, for instance in a directory that cannot be
// written; the caller reports the failed update as it would any other.
// Returns 0 when the lock is held.
[[nodiscard]] int lock_for_rewrite(rewrite_lock& lock, const char* file);

// The same with the two waits given in milliseconds (tests use short ones).
[[nodiscard]] int lock_for_rewrite_waiting(rewrite_lock& lock, const char* file, unsigned notice_ms,
                                           unsigned timeout_ms);

// Takes the locks of two files that one operation rewrites together (the
// secret and the public keyring), always in the order of their lock-file
// names, so that two runs naming the same files never wait for each other
// in a circle. When both names give the same lock file it is taken once,
// into `lock_a`. On failure neither lock is held. Returns 0 or a code of
// lock_for_rewrite.
[[nodiscard]] int lock_pair_for_rewrite(rewrite_lock& lock_a, const char* file_a, rewrite_lock& lock_b,
                                        const char* file_b);

// Removes the lock file and releases the lock; nothing when none is held.
void unlock_after_rewrite(rewrite_lock& lock);

}  // namespace vek
