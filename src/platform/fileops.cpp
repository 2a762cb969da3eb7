/*
 * Wraps the POSIX calls for creating, opening, syncing and examining files, so that callers get a
 * stdio stream, a status or a kind. The functions that return a stream open a descriptor first,
 * since only open() takes the flags for exclusive creation, links and waiting, then hand it to
 * fdopen; from there the stream owns the descriptor, and fclose closes both. Functions that need
 * the directory of a path cut it at the last '/'. No state is kept between calls; the reason for a
 * failure travels in errno.
 */
#include "platform/fileops.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vek {

namespace {

// Opens `path` only to fsync it; the caller's flags say whether it must be a directory. A
// descriptor open for reading is enough for fsync.
int sync_fd_of(const char* path, int flags) {
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    // Directories on some file systems refuse fsync; that is not a failure of
    // ours to report.
    if (rc != 0 && (errno == EINVAL || errno == EROFS)) rc = 0;
    close(fd);
    return rc == 0 ? 0 : FILE_OP_FAILED;
}

}  // namespace

int create_private_file(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

std::FILE* create_private_stream(const char* path, const char* mode) {
    // O_RDWR lets the caller's `mode` ask for reading, writing or both, as fdopen needs a mode
    // that the descriptor's access allows.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        // close and unlink may change errno, so fdopen's reason is kept across them. O_EXCL
        // guarantees that this call made the file, so unlink removes nobody else's.
        int saved = errno;
        close(fd);
        unlink(path);
        errno = saved;
    }
    return f;
}

std::FILE* create_unique_private_stream(char* name_template, const char* mode) {
    // mkostemp opens with O_CREAT|O_EXCL and mode 0600.
    int fd = mkostemp(name_template, O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        // By now mkostemp has put the real name into the template, so this removes the file just
        // made.
        unlink(name_template);
        errno = saved;
    }
    return f;
}

std::FILE* open_for_writing(const char* path, mode_t new_mode) {
    // Truncated by hand, and only when not empty already: some file systems
    // (ext4) treat a file truncated to nothing and then closed as a file being
    // replaced and write it out at once, so every freshly made temporary file
    // of plaintext would go to the disk before it is scrubbed.
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, new_mode);
    if (fd < 0) return nullptr;
    struct stat st;
    // Asks the open descriptor, not the name, so the file examined is the one truncated. Devices
    // and FIFOs skip ftruncate, which would fail on them.
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0)) {
        int saved = errno;
        close(fd);
        errno = saved;
        return nullptr;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (f == nullptr) close(fd);
    return f;
}

int sync_stream(std::FILE* stream) {
    // The order matters: fsync sees only what the kernel already has, so bytes still in the stdio
    // buffer must be flushed first.
    if (std::fflush(stream) != 0) return FILE_OP_FAILED;
    return fsync(fileno(stream)) == 0 ? 0 : FILE_OP_FAILED;
}

int sync_path(const char* path) { return sync_fd_of(path, O_RDONLY); }

int sync_directory_of(const char* path) {
    char dir[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return sync_fd_of(".", O_RDONLY | O_DIRECTORY);
    // The directory's length without its '/', except for the root: "keys/ring" gives 4 ("keys"),
    // while "/ring" gives 1, keeping the "/" itself.
    std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    // A length equal to the buffer's size is refused too, because the terminator needs one byte.
    if (n >= sizeof dir) return FILE_OP_FAILED;
    std::memcpy(dir, path, n);
    dir[n] = '\0';
    return sync_fd_of(dir, O_RDONLY | O_DIRECTORY);
}

int check_directory_of_writable(const char* path) {
    char dir[PATH_MAX] = ".";
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr) {
        const std::size_t n = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        if (n >= sizeof dir) {
            errno = ENAMETOOLONG;
            return FILE_OP_FAILED;
        }
        std::memcpy(dir, path, n);
        dir[n] = '\0';
    }
    struct stat st;
    if (stat(dir, &st) != 0) return FILE_OP_FAILED;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return FILE_OP_FAILED;
    }
    // Making a name takes both rights: write to change the directory, search to reach entries in
    // it. access judges by the real user and group IDs, not the effective ones.
    return access(dir, W_OK | X_OK) == 0 ? 0 : FILE_OP_FAILED;
}

int file_mode(const char* path, mode_t* mode) {
    struct stat st;
    if (stat(path, &st) != 0) return FILE_OP_FAILED;
    *mode = st.st_mode & 07777;
    return 0;
}

int set_file_mode(const char* path, mode_t mode) { return chmod(path, mode) == 0 ? 0 : FILE_OP_FAILED; }

bool file_exists(const char* path) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link that leads nowhere still counts as
    // existing.
    return lstat(path, &st) == 0;
}

file_kind kind_of(const char* path, bool follow_links) {
    struct stat st;
    // Any failure to examine the entry counts as missing, not just an absent name. With
    // `follow_links` the answer is never symbolic_link, since stat looks through links.
    if ((follow_links ? stat(path, &st) : lstat(path, &st)) != 0) return file_kind::missing;
    if (S_ISREG(st.st_mode)) return file_kind::regular;
    if (S_ISDIR(st.st_mode)) return file_kind::directory;
    if (S_ISLNK(st.st_mode)) return file_kind::symbolic_link;
    if (S_ISCHR(st.st_mode)) return file_kind::character_device;
    if (S_ISBLK(st.st_mode)) return file_kind::block_device;
    if (S_ISFIFO(st.st_mode)) return file_kind::fifo;
    if (S_ISSOCK(st.st_mode)) return file_kind::socket;
    return file_kind::other;
}

const char* file_kind_name(file_kind kind) {
    switch (kind) {
        case file_kind::missing:
            return "missing file";
        case file_kind::regular:
            return "regular file";
        case file_kind::directory:
            return "directory";
        case file_kind::symbolic_link:
            return "symbolic link";
        case file_kind::character_device:
            return "character device";
        case file_kind::block_device:
            return "block device";
        case file_kind::fifo:
            return "FIFO";
        case file_kind::socket:
            return "socket";
        case file_kind::other:
            break;
    }
    // Reached for file_kind::other and for a value outside the enumeration, so the result is never
    // null.
    return "special file";
}

namespace {

// Opens `path` with `flags` (O_NONBLOCK added, so that neither a FIFO nor a
// device can make the open wait) and keeps it only when it is a regular
// file; the descriptor is then made blocking again.
std::FILE* open_regular(const char* path, int flags, const char* mode) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // The check runs on the open descriptor, so the name cannot be switched to another file
    // between check and use. errno is set after close, which could overwrite it.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    // The flags are read first so that clearing O_NONBLOCK leaves the other status flags as they
    // were.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    std::FILE* f = fdopen(fd, mode);
    if (f == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

}  // namespace

std::FILE* open_regular_for_update(const char* path) { return open_regular(path, O_RDWR | O_NOFOLLOW, "r+b"); }

std::FILE* open_regular_for_reading(const char* path) { return open_regular(path, O_RDONLY, "rb"); }

int make_private_directory(const char* path) {
    // Creating first and looking only after EEXIST leaves no gap between a check and the creation.
    // A directory that exists keeps its mode, and a symbolic link to a directory is accepted
    // because stat follows it.
    if (mkdir(path, 0700) == 0) return 0;
    if (errno != EEXIST) return FILE_OP_FAILED;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return FILE_OP_FAILED;
}

int executable_directory(char* out, std::size_t capacity) {
    if (capacity == 0) return FILE_OP_FAILED;
    out[0] = '\0';
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the one written below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return FILE_OP_FAILED;
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return FILE_OP_FAILED;
    *slash = '\0';
    // A directory name of 10 characters needs a capacity of at least 11, for the terminator.
    if (std::strlen(path) >= capacity) return FILE_OP_FAILED;
    std::memcpy(out, path, std::strlen(path) + 1);
    return 0;
}

bool descriptor_writable(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    // The access mode is a field to be masked out, not a single bit: O_RDONLY is 0 on Linux and
    // cannot be tested with & alone.
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace vek
