#include "platform/lockfile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

int lock_file_open(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // flock() needs no write access: a lock file made by another user of a
    // shared key directory can still be locked through a read-only open.
    if (fd < 0 && errno == EACCES) fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd;
}

int lock_file_try(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LOCK_FILE_BUSY : LOCK_FILE_FAILED;
    }
}

bool lock_file_is_current(int fd, const char* path) {
    struct stat held, named;
    if (fstat(fd, &held) != 0 || lstat(path, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void lock_file_release(int fd, const char* path) {
    (void)unlink(path);
    close(fd);
}

void lock_file_close(int fd) { close(fd); }

}  // namespace vek
