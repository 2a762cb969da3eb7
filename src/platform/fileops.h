// File creation modes, durability, kinds of files and directories.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

namespace vek {

// Failure code of the operations below that return a status (errno says why).
inline constexpr int FILE_OP_FAILED = -1;

// Creates `path` as a new file with mode 0600, failing when any file or
// symbolic link of that name exists already (O_CREAT|O_EXCL|O_NOFOLLOW).
// Returns a descriptor open for writing, or -1 with errno set (EEXIST when
// the name is taken).
[[nodiscard]] int create_private_file(const char* path);

// As create_private_file, but returns a stdio stream opened with `mode`
// ("wb", "w+b", ...; the file is new, so truncation does not matter), or
// nullptr with errno set.
[[nodiscard]] std::FILE* create_private_stream(const char* path, const char* mode);

// Creates a new file with mode 0600 under a name made from `name_template`,
// which ends in "XXXXXX": those six characters are replaced in place by ones
// that give a name no file has (O_EXCL; another run making its own file in
// the same directory at the same moment gets another name). Returns a stdio
// stream opened with `mode`, or nullptr with errno set.
[[nodiscard]] std::FILE* create_unique_private_stream(char* name_template, const char* mode);

// Opens `path` for binary writing, truncating it when it exists (its mode is
// kept) and creating it with `new_mode` when it does not. nullptr on failure.
[[nodiscard]] std::FILE* open_for_writing(const char* path, mode_t new_mode);

// Flushes `stream` and forces its data to the disk. Returns 0 or
// FILE_OP_FAILED.
[[nodiscard]] int sync_stream(std::FILE* stream);

// Forces the data of the file `path` to the disk. Returns 0 or FILE_OP_FAILED.
[[nodiscard]] int sync_path(const char* path);

// Forces the directory that holds `path` to the disk, so that renames and
// new names in it survive a crash. Returns 0 or FILE_OP_FAILED.
[[nodiscard]] int sync_directory_of(const char* path);

// Whether new names can be made in the directory that holds `path` (the
// current directory for a bare name): 0 when it is a directory that may be
// written and searched (access W_OK|X_OK, so a read-only file system
// counts as unwritable), else FILE_OP_FAILED with errno set.
[[nodiscard]] int check_directory_of_writable(const char* path);

// Stores the permission bits of `path` (following symbolic links) in *mode.
// Returns 0, or FILE_OP_FAILED when the file does not exist or cannot be
// examined.
[[nodiscard]] int file_mode(const char* path, mode_t* mode);

// Sets the permission bits of `path`. Returns 0 or FILE_OP_FAILED.
[[nodiscard]] int set_file_mode(const char* path, mode_t mode);

// True when a file (or any directory entry) called `path` exists.
[[nodiscard]] bool file_exists(const char* path);

// What a directory entry is.
enum class file_kind {
    missing,
    regular,
    directory,
    symbolic_link,
    character_device,
    block_device,
    fifo,
    socket,
    other
};

// The kind of `path`; with `follow_links` that of what a symbolic link leads
// to (missing when it leads nowhere), else that of the entry itself.
[[nodiscard]] file_kind kind_of(const char* path, bool follow_links);

// The kind in words, for messages ("directory", "symbolic link", ...); a
// translation of it fits KIND_NAME_MAX bytes or is cut.
[[nodiscard]] const char* file_kind_name(file_kind kind);
inline constexpr std::size_t KIND_NAME_MAX = 64;

// Opens `path` for reading and writing ("r+b") only when it is a regular
// file and not a symbolic link; the open itself neither follows a link nor
// waits on a FIFO or a device. nullptr otherwise, with errno set (ELOOP for
// a link, EINVAL for another kind).
[[nodiscard]] std::FILE* open_regular_for_update(const char* path);

// Opens `path` for binary reading only when it is a regular file, without
// waiting on a FIFO or a device to open; links are followed. nullptr
// otherwise, with errno set (EINVAL for another kind).
[[nodiscard]] std::FILE* open_regular_for_reading(const char* path);

// Creates the directory `path` with mode 0700 unless it exists already.
// Returns 0 (made or already there) or FILE_OP_FAILED with errno set.
[[nodiscard]] int make_private_directory(const char* path);

// Writes into `out` (`capacity` bytes) the directory of the running
// program's executable, without a trailing '/'. Returns 0, or
// FILE_OP_FAILED (out empty) when it cannot be found or does not fit.
[[nodiscard]] int executable_directory(char* out, std::size_t capacity);

// True when the descriptor `fd` is open for writing.
[[nodiscard]] bool descriptor_writable(int fd);

}  // namespace vek
