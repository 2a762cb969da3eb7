// File creation modes, durability and directories.
#pragma once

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

// Stores the permission bits of `path` (following symbolic links) in *mode.
// Returns 0, or FILE_OP_FAILED when the file does not exist or cannot be
// examined.
[[nodiscard]] int file_mode(const char* path, mode_t* mode);

// Sets the permission bits of `path`. Returns 0 or FILE_OP_FAILED.
[[nodiscard]] int set_file_mode(const char* path, mode_t mode);

// True when a file (or any directory entry) called `path` exists.
[[nodiscard]] bool file_exists(const char* path);

// Creates the directory `path` with mode 0700 unless it exists already.
// Returns 0 (made or already there) or FILE_OP_FAILED with errno set.
[[nodiscard]] int make_private_directory(const char* path);

}  // namespace vek
