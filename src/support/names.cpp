/*
 * Builds paths in the caller's buffers and takes file names apart in place. The lookups read
 * VEKPATH and HOME afresh on each call; data_file_path starts from the answer of home_path and
 * replaces it only when another candidate exists and fits. The extension helpers look only at what
 * name_part returns, so a dot in a directory name is not taken for an extension. Nothing is
 * allocated or remembered between calls.
 */
#include "support/names.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/fileops.h"

namespace vek {

namespace {

constexpr const char* HOME_SUBDIRECTORY = ".vek";

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Writes "<dir>/<name>" (no '/' added after a '/'), or fails when it does
// not fit.
bool join(char* result, std::size_t capacity, const char* dir, const char* name) {
    std::size_t d = std::strlen(dir);
    // An empty `dir` gets no '/', so the result stays relative to the current directory instead of
    // pointing at the root.
    const char* sep = (d > 0 && dir[d - 1] != '/') ? "/" : "";
    int n = std::snprintf(result, capacity, "%s%s%s", dir, sep, name);
    // snprintf returns the length it wanted, without the terminator, so n == capacity is already
    // cut: "ab" and "c" give "ab/c", n is 4, and 5 bytes are needed.
    return n >= 0 && static_cast<std::size_t>(n) < capacity;
}

// The program's directory when it is $HOME/.vek, written into `out`; false
// when VEKPATH decides or HOME is not usable.
bool home_subdirectory(char* out, std::size_t capacity) {
    if (nonempty_env("VEKPATH") != nullptr) return false;
    const char* home = nonempty_env("HOME");
    return home != nullptr && join(out, capacity, home, HOME_SUBDIRECTORY);
}

}  // namespace

const char* installed_data_directory() {
#ifdef VEK_DATADIR
    return VEK_DATADIR;
#else
    return "";
#endif
}

namespace {

// The data directory relative to the directory of the installed executable
// ("../share/vek"), empty when not known at build time.
const char* installed_data_directory_from_bin() {
#ifdef VEK_DATADIR_FROM_BIN
    return VEK_DATADIR_FROM_BIN;
#else
    return "";
#endif
}

}  // namespace

int data_file_path(char* result, std::size_t capacity, const char* file_name) {
    if (home_path(result, capacity, file_name) != 0) return NAME_FAILED;
    if (file_exists(result)) return 0;
    // The data directory beside the executable's (an installed tree moved
    // elsewhere, or staged under DESTDIR), then the one it was built for.
    char candidate[PATH_MAX];
    char directory[PATH_MAX];
    const char* installed = installed_data_directory();
    const char* relative = installed_data_directory_from_bin();
    // Candidates are built in a separate buffer, because `result` must keep the home path in case
    // none of them exists.
    if (*relative != '\0' && executable_directory(directory, sizeof directory) == 0) {
        char dir_relative[PATH_MAX];
        if (join(dir_relative, sizeof dir_relative, directory, relative) &&
            join(candidate, sizeof candidate, dir_relative, file_name) && file_exists(candidate) &&
            std::strlen(candidate) < capacity) {
            std::snprintf(result, capacity, "%s", candidate);
            return 0;
        }
    }
    // `result` may be smaller than PATH_MAX, so a candidate that exists but does not fit is passed
    // over rather than cut.
    if (*installed != '\0' && join(candidate, sizeof candidate, installed, file_name) && file_exists(candidate) &&
        std::strlen(candidate) < capacity)
        std::snprintf(result, capacity, "%s", candidate);
    // Success is returned even when no file was found; the caller learns that only on opening the
    // path.
    return 0;
}

int home_path(char* result, std::size_t capacity, const char* file_name) {
    // The failure path below stores a terminator in result[0], which needs at least one byte.
    if (capacity == 0) return NAME_FAILED;
    char dir[PATH_MAX] = "";
    const char* vekpath = nonempty_env("VEKPATH");
    if (vekpath != nullptr) {
        // A VEKPATH that is too long leaves `dir` empty; HOME is not tried in its place.
        if (std::strlen(vekpath) < sizeof dir) std::strcpy(dir, vekpath);
    } else if (home_subdirectory(dir, sizeof dir)) {
        std::size_t d = std::strlen(dir);
        // The '/' and the terminator need two bytes after the name, so a directory of PATH_MAX - 1
        // bytes is dropped here.
        if (d + 1 < sizeof dir) {
            dir[d] = '/';
            dir[d + 1] = '\0';
        } else {
            dir[0] = '\0';
        }
    }
    if (!join(result, capacity, dir, file_name)) {
        result[0] = '\0';
        return NAME_FAILED;
    }
    return 0;
}

int ensure_home_directory() {
    char dir[PATH_MAX];
    if (!home_subdirectory(dir, sizeof dir)) return 0;
    return make_private_directory(dir);
}

const char* name_part(const char* path) {
    const char* p = path;
    for (const char* s = path; *s != '\0'; ++s)
        if (is_separator(*s)) p = s + 1;
    return p;
}

// Applies the offset found by the const overload to the writable pointer, which avoids casting
// const away.
char* name_part(char* path) { return path + (name_part(static_cast<const char*>(path)) - path); }

bool lacks_extension(const char* path) { return std::strchr(name_part(path), '.') == nullptr; }

void cut_extension(char* path) {
    // Only the last dot counts: "a.tar.gz" becomes "a.tar", and a name such as ".profile" becomes
    // empty.
    char* dot = std::strrchr(name_part(path), '.');
    if (dot != nullptr) *dot = '\0';
}

namespace {

int append(char* path, std::size_t capacity, const char* extension) {
    std::size_t n = std::strlen(path);
    std::size_t e = std::strlen(extension);
    // The terminator is counted and copied too: 5 bytes of path and 4 of extension need a capacity
    // of 10. No dot is added, so `extension` must bring its own.
    if (n + e + 1 > capacity) return NAME_FAILED;
    std::memcpy(path + n, extension, e + 1);
    return 0;
}

}  // namespace

int add_extension_if_none(char* path, std::size_t capacity, const char* extension) {
    return lacks_extension(path) ? append(path, capacity, extension) : 0;
}

int replace_extension(char* path, std::size_t capacity, const char* extension) {
    cut_extension(path);
    return append(path, capacity, extension);
}

bool ends_with(const char* name, const char* suffix) {
    std::size_t n = std::strlen(name);
    std::size_t s = std::strlen(suffix);
    // The length test comes first because name + n - s would otherwise point before the start of
    // `name`.
    return s < n && std::strcmp(name + n - s, suffix) == 0;
}

bool looks_like_temp_name(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return false;
    const char* t = dot + 1;
    // Each test stops the chain at a terminator, so a short tail is not read past its end: "x.$07"
    // matches, while "x.$7" stops at t[2].
    return t[0] == '$' && t[1] >= '0' && t[1] <= '9' && t[2] >= '0' && t[2] <= '9' && t[3] == '\0';
}

void to_forward_slashes(char* s) {
    for (; *s != '\0'; ++s)
        if (*s == '\\') *s = '/';
}

}  // namespace vek
