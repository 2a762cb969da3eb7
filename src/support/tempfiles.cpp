#include "support/tempfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/names.h"
#include "support/translate.h"

namespace vek {

temp_slot temp_slots[MAX_TEMPFILES];
char tmp_directory[DIRECTORY_MAX] = "";
char temp_home[DIRECTORY_MAX] = "";
char temp_prefix[TEMP_PREFIX_MAX + 1] = "vektemp";

namespace {

constexpr int TEMP_NUMBERS = 100;

bool temp_home_too_long = false;

bool number_in_use(int j) {
    for (const temp_slot& s : temp_slots)
        if (s.flags != 0 && s.number == j) return true;
    return false;
}

temp_slot* slot_named(const char* name) {
    for (temp_slot& s : temp_slots)
        if (s.flags != 0 && std::strcmp(s.name, name) == 0) return &s;
    return nullptr;
}

enum class make_result { made, names_taken, cannot_create };

// Creates the first free name of `dir` in `slot`. A name that exists in any
// form (file, directory, symbolic link, dangling or not) is skipped: the
// exclusive creation refuses it and the next number is tried.
make_result make_file(temp_slot& slot, const char* dir) {
    slot.name[0] = '\0';
    if (dir == temp_home && temp_home_too_long) {
        errno = ENAMETOOLONG;
        return make_result::cannot_create;
    }
    for (int j = 0; j < TEMP_NUMBERS; ++j) {
        if (number_in_use(j)) continue;
        int n = std::snprintf(slot.name, sizeof slot.name, "%s%s.%c%02d", dir, temp_prefix, '$', j);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof slot.name) {
            errno = ENAMETOOLONG;
            return make_result::cannot_create;
        }
        int fd = create_private_file(slot.name);
        if (fd >= 0) {
            close(fd);
            slot.number = j;
            return make_result::made;
        }
        if (errno != EEXIST) return make_result::cannot_create;
    }
    return make_result::names_taken;
}

bool copy_bounded(char* to, std::size_t capacity, const char* from, std::size_t length) {
    if (length >= capacity) return false;
    std::memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

// Moves `name` to `newname` and frees its slot; the common end of savetemp
// and replace_with_backup.
const char* install(const char* name, const char* newname) {
    if (settings.diagnostics) std::fprintf(message_stream, "savetemp: renaming '%s' to '%s'\n", name, newname);
    if (move_file(name, newname) != 0) {
        const int reason = errno;
        // On a line of its own: the caller may have left one open.
        std::fputs("\n", message_stream);
        print_with_reason(message_stream, translate("Can't create output file '%s'\n"), newname, reason);
        return nullptr;
    }
    if (temp_slot* s = slot_named(name)) s->flags = 0;
    return newname;
}

}  // namespace

int set_tmp_directory(const char* value) {
    std::size_t n = std::strlen(value);
    if (n == 0) {
        tmp_directory[0] = '\0';
        return 0;
    }
    bool needs_separator = value[n - 1] != '/';
    if (n + (needs_separator ? 1 : 0) >= sizeof tmp_directory) return TEMP_FAILED;
    std::memcpy(tmp_directory, value, n);
    if (needs_separator) tmp_directory[n++] = '/';
    tmp_directory[n] = '\0';
    return 0;
}

void set_tmp_directory_from_environment() {
    const char* v = std::getenv("TMP");
    if (v != nullptr && *v != '\0') {
        (void)set_tmp_directory(v);
        return;
    }
    // TMPDIR is the system-wide fallback: it must not override a TMP the
    // configuration file chose.
    v = std::getenv("TMPDIR");
    if (tmp_directory[0] == '\0' && v != nullptr && *v != '\0') (void)set_tmp_directory(v);
}

void set_temp_home(const char* name) {
    temp_home_too_long = false;
    if (name == nullptr) {
        std::strcpy(temp_home, tmp_directory);  // same capacity
        return;
    }
    const char* base = name_part(name);
    const char* dot = std::strrchr(base, '.');
    std::size_t stem = dot != nullptr ? static_cast<std::size_t>(dot - base) : std::strlen(base);
    if (stem > TEMP_PREFIX_MAX) stem = TEMP_PREFIX_MAX;
    (void)copy_bounded(temp_prefix, sizeof temp_prefix, base, stem);
    // A directory too long to hold cannot hold a temporary name either:
    // tempfile then falls back to tmp_directory.
    temp_home_too_long = !copy_bounded(temp_home, sizeof temp_home, name, static_cast<std::size_t>(base - name));
    if (temp_home_too_long) temp_home[0] = '\0';
}

namespace {

// The first free slot of the table, or nullptr after "Out of temporary
// files" when all are in use.
temp_slot* free_slot() {
    for (temp_slot& s : temp_slots)
        if (s.flags == 0) return &s;
    std::fputs("\n\aOut of temporary files\n", stderr);
    return nullptr;
}

}  // namespace

const char* tempfile(unsigned flags) {
    temp_slot* slot = free_slot();
    if (slot == nullptr) return nullptr;
    for (;;) {
        bool in_tmp = (flags & TEMP_IN_TMPDIR) != 0 && tmp_directory[0] != '\0';
        make_result r = make_file(*slot, in_tmp ? tmp_directory : temp_home);
        if (r == make_result::made) break;
        if (r == make_result::names_taken) {
            std::fputs("\n\atempfile: cannot find unique name\n", message_stream);
            slot->name[0] = '\0';
            return nullptr;
        }
        if ((flags & TEMP_IN_TMPDIR) == 0) {
            flags |= TEMP_IN_TMPDIR;
            continue;
        }
        print_with_reason(message_stream, translate("\n\aCannot create temporary file '%s'\n"), slot->name, errno);
        fail_with_usage_hint();
    }
    slot->flags = flags | TEMP_IN_USE;
    if (settings.diagnostics) std::fprintf(message_stream, "tempfile: created '%s'\n", slot->name);
    return slot->name;
}

void rmtemp(const char* name) {
    temp_slot* s = slot_named(name);
    if (s == nullptr) return;
    if (settings.diagnostics) std::fprintf(message_stream, "rmtemp: removing '%s'\n", s->name);
    if ((s->flags & TEMP_WIPE) != 0) (void)scrub_file(s->name);
    if (unlink(s->name) == 0) {
        s->flags = 0;
        return;
    }
    if (settings.diagnostics) {
        int saved = errno;
        std::fprintf(stderr, "\nrmtemp: Failed to remove %s", s->name);
        std::fprintf(stderr, "\nError: %s\n", std::strerror(saved));
    }
}

void remove_all_temps() {
    for (temp_slot& s : temp_slots)
        if (s.flags != 0) rmtemp(s.name);
}

void remove_all_temps_in_signal() {
    for (temp_slot& s : temp_slots) {
        if (s.flags == 0) continue;
        if ((s.flags & TEMP_WIPE) != 0) {
            int fd = open(s.name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                struct stat st;
                if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) scrub_descriptor(fd);
                close(fd);
            }
        }
        if (unlink(s.name) == 0) s.flags = 0;
    }
}

const char* savetemp(const char* name, const char* newname, existing_output existing) {
    if (std::strcmp(name, newname) == 0) return name;
    if (existing == existing_output::ask) newname = confirm_overwrite(newname, OVERWRITE_DELETE_EXISTING);
    if (newname == nullptr) return nullptr;
    if (kind_of(newname, true) == file_kind::character_device) {
        // A device is written into, never renamed over; the temporary file then
        // goes as any other does.
        if (copy_file(name, newname) != 0) {
            const int reason = errno;
            std::fputs("\n", message_stream);
            print_with_reason(message_stream, translate("Can't create output file '%s'\n"), newname, reason);
            return nullptr;
        }
        rmtemp(name);
        return newname;
    }
    return install(name, newname);
}

namespace {

// True when `a` and `b` are in the same directory by name (both without a
// directory part, or with the same one).
bool same_directory(const char* a, const char* b) {
    std::size_t da = static_cast<std::size_t>(name_part(a) - a);
    std::size_t db = static_cast<std::size_t>(name_part(b) - b);
    return da == db && std::strncmp(a, b, da) == 0;
}

// Moves `tempname` to a new temporary file in the directory of `destname`
// (a rename when the two share a file system, else a copy that is synced
// before the source is scrubbed and removed), registered as a TEMP_WIPE
// slot. Returns that slot's name, or nullptr with `tempname` left as it was.
const char* move_beside(const char* tempname, const char* destname) {
    temp_slot* slot = free_slot();
    if (slot == nullptr) return nullptr;
    char dir[DIRECTORY_MAX];
    std::size_t n = static_cast<std::size_t>(name_part(destname) - destname);
    if (!copy_bounded(dir, sizeof dir, destname, n) || make_file(*slot, dir) != make_result::made) return nullptr;
    // Registered before the move: a break during a copy then removes it.
    slot->flags = TEMP_WIPE | TEMP_IN_USE;
    if (settings.diagnostics) std::fprintf(message_stream, "tempfile: created '%s'\n", slot->name);
    if (move_file(tempname, slot->name) != 0) {
        // move_file has removed a partial copy already.
        if (file_exists(slot->name))
            rmtemp(slot->name);
        else
            slot->flags = 0;
        return nullptr;
    }
    if (temp_slot* s = slot_named(tempname)) s->flags = 0;
    return slot->name;
}

}  // namespace

int replace_with_backup(const char* tempname, const char* destname) {
    // The last step must be a rename, so that destname never names a file
    // half written: a copy kept elsewhere (TMP on another file system) is
    // brought into destname's directory first.
    const bool staged = !same_directory(tempname, destname);
    if (staged) {
        tempname = move_beside(tempname, destname);
        if (tempname == nullptr) return TEMP_FAILED;
    }
    char source[PATH_MAX];
    std::snprintf(source, sizeof source, "%s", tempname);
    // A copy made here is removed here when it cannot be installed; the
    // caller's own file is left to the caller.
    auto fail = [&]() {
        if (staged) rmtemp(source);
        return TEMP_FAILED;
    };

    // The new file goes to the disk before any name changes, with the mode of
    // the file it replaces (a secret keyring stays private).
    mode_t mode;
    bool dest_exists = file_exists(destname);
    if (dest_exists && file_mode(destname, &mode) == 0) (void)set_file_mode(source, mode);
    (void)sync_path(source);

    bool dest_kept = true;  // destname still names the old file, or none
    char backup[PATH_MAX] = "";
    if (looks_like_temp_name(destname)) {
        (void)unlink(destname);
    } else if (dest_exists) {
        if (std::snprintf(backup, sizeof backup, "%s", destname) >= static_cast<int>(sizeof backup) ||
            replace_extension(backup, sizeof backup, ".bak") != 0)
            return fail();
        // A file that is itself named as its backup would be (ring.bak) is
        // replaced without one: deleting "the old backup" would delete it.
        if (std::strcmp(backup, destname) != 0) {
            (void)unlink(backup);
            // A hard link keeps destname in place until the rename below replaces
            // it in one step; where links are not possible the old file is renamed.
            if (link(destname, backup) != 0) {
                if (std::rename(destname, backup) != 0) return fail();
                dest_kept = false;
            }
        }
    }

    if (settings.diagnostics) std::fprintf(message_stream, "savetemp: renaming '%s' to '%s'\n", source, destname);
    int result = 0;
    if (std::rename(source, destname) == 0) {
        if (temp_slot* s = slot_named(source)) s->flags = 0;
    } else {
        std::fprintf(message_stream, translate("Can't create output file '%s'\n"), destname);
        // The old file goes back under its name.
        if (!dest_kept) (void)std::rename(backup, destname);
        result = fail();
    }
    (void)sync_directory_of(destname);
    return result;
}

}  // namespace vek
