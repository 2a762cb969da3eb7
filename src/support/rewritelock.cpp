/*
 * Serialises runs that rewrite the same file by locking a companion file beside it. The
 * single-file entry points share one polling loop, which opens the lock file, tries the lock,
 * sleeps briefly while it is busy, and checks that the locked file is still the one under that
 * name. The pair form sorts the two names and calls the single form for each. A lock counts as
 * held only once its descriptor is stored in the caller's object, and release depends on that.
 */
#include "support/rewritelock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/lockfile.h"
#include "platform/signals.h"
#include "support/globals.h"
#include "support/translate.h"

namespace vek {

namespace {

constexpr unsigned POLL_MS = 50;  // between two tries while another run holds the lock

// The lock file of `file`. False when the name does not fit.
bool lock_name(char* out, std::size_t capacity, const char* file) {
    // snprintf returns the length it wanted to write, so a result equal to the capacity already
    // means a cut name: the terminator needs a byte as well.
    int n = std::snprintf(out, capacity, "%s.lock", file);
    return n >= 0 && static_cast<std::size_t>(n) < capacity;
}

std::uint64_t ms_since(std::uint64_t start_ns) { return (monotonic_ns() - start_ns) / 1000000u; }

}  // namespace

rewrite_lock::~rewrite_lock() { unlock_after_rewrite(*this); }

int lock_for_rewrite(rewrite_lock& lock, const char* file) {
    return lock_for_rewrite_waiting(lock, file, LOCK_NOTICE_MS, LOCK_TIMEOUT_SECONDS * 1000u);
}

int lock_for_rewrite_waiting(rewrite_lock& lock, const char* file, unsigned notice_ms, unsigned timeout_ms) {
    if (!lock_name(lock.path, sizeof lock.path, file)) {
        lock.path[0] = '\0';
        errno = ENAMETOOLONG;
        return LOCK_CANNOT_OPEN;
    }
    // Taken once, before the outer loop, so that reopening the lock file does not start the time
    // limit afresh.
    const std::uint64_t start = monotonic_ns();
    bool told = false;
    for (;;) {
        int fd = lock_file_open(lock.path);
        if (fd < 0) return LOCK_CANNOT_OPEN;
        int taken;
        while ((taken = lock_file_try(fd)) == LOCK_FILE_BUSY) {
            const std::uint64_t waited = ms_since(start);
            if (waited >= timeout_ms) break;
            if (!told && waited >= notice_ms) {
                std::fprintf(message_stream, translate("Waiting for '%s', which another run is updating...\n"), file);
                std::fflush(message_stream);
                told = true;
            }
            break_wait waiting;
            pause_milliseconds(POLL_MS);
        }
        if (taken < 0) {
            // Closing the descriptor may overwrite errno, and the caller is promised the reason
            // the lock failed.
            int saved = errno;
            lock_file_close(fd);
            errno = saved;
            return LOCK_CANNOT_OPEN;
        }
        // A lock on a file already removed from its name excludes nobody, since another run can
        // create and lock a new file there.
        if (taken == 0 && lock_file_is_current(fd, lock.path)) {
            lock.fd = fd;
            return 0;
        }
        lock_file_close(fd);
        // Either the wait is over, or the lock was taken on a file its last
        // holder had removed already: then the name is opened afresh.
        if (taken == 1 || ms_since(start) >= timeout_ms) {
            std::fprintf(message_stream,
                         translate("\n\aGave up waiting for '%s', which another run is still updating.\n"), file);
            return LOCK_TIMED_OUT;
        }
    }
}

int lock_pair_for_rewrite(rewrite_lock& lock_a, const char* file_a, rewrite_lock& lock_b, const char* file_b) {
    char name_a[PATH_MAX], name_b[PATH_MAX];
    if (!lock_name(name_a, sizeof name_a, file_a) || !lock_name(name_b, sizeof name_b, file_b)) {
        errno = ENAMETOOLONG;
        return LOCK_CANNOT_OPEN;
    }
    const int order = std::strcmp(name_a, name_b);
    // A second flock through a separate open would conflict with the first, and this run would
    // wait for itself until the timeout. The other object stays unheld, so releasing it does
    // nothing.
    if (order == 0) return lock_for_rewrite(lock_a, file_a);
    // For pubring.vek and secring.vek the pubring lock comes first, whichever argument names it.
    rewrite_lock& first = order < 0 ? lock_a : lock_b;
    rewrite_lock& second = order < 0 ? lock_b : lock_a;
    int rc = lock_for_rewrite(first, order < 0 ? file_a : file_b);
    if (rc != 0) return rc;
    rc = lock_for_rewrite(second, order < 0 ? file_b : file_a);
    if (rc != 0) unlock_after_rewrite(first);
    return rc;
}

void unlock_after_rewrite(rewrite_lock& lock) {
    // Makes a second release harmless, as when the destructor runs after an explicit unlock.
    if (lock.fd < 0) return;
    lock_file_release(lock.fd, lock.path);
    lock.fd = -1;
}

}  // namespace vek
