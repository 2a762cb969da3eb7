#include "frontend/placement.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fileops.h"
#include "support/ask.h"
#include "support/copy.h"
#include "support/exit.h"
#include "support/globals.h"
#include "support/tempfiles.h"
#include "support/translate.h"

namespace vek {

bool is_temporary_file(const char* name) {
    for (const temp_slot& s : temp_slots)
        if (s.flags != 0 && std::strcmp(s.name, name) == 0) return true;
    return false;
}

namespace {

// True when the two names lead to one and the same existing file.
bool same_file(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

const char* place_file(const char* file, const char* name, existing_output existing) {
    if (is_temporary_file(file)) return savetemp(file, name, existing);
    // The user's own file is copied. A name that leads to that very file
    // (however it is spelt) already holds it: replacing it would delete the
    // only copy before copying.
    const char* chosen = name;
    for (;;) {
        if (std::strcmp(file, chosen) == 0 || same_file(file, chosen)) return chosen;
        if (!file_exists(chosen)) break;
        if (kind_of(chosen, true) == file_kind::character_device) break;  // written in place
        const char* answer =
            existing == existing_output::settled ? chosen : confirm_overwrite(chosen, OVERWRITE_ASK_ONCE);
        if (answer == nullptr) return nullptr;
        if (std::strcmp(answer, chosen) == 0) {
            (void)unlink(chosen);  // overwrite: the old file goes first
            break;
        }
        chosen = answer;  // a new name, which may be taken too
    }
    if (copy_file(file, chosen) != 0) {
        const int reason = errno;
        std::fputs("\n", message_stream);
        print_with_reason(message_stream, translate("Can't create output file '%s'\n"), chosen, reason);
        return nullptr;
    }
    return chosen;
}

}  // namespace vek
