#include "frontend/placement.h"

#include <cstdio>
#include <cstring>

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

const char* place_file(const char* file, const char* name) {
    if (is_temporary_file(file)) return savetemp(file, name);
    if (std::strcmp(file, name) == 0) return name;
    const char* chosen = confirm_overwrite(name, false, true);
    if (chosen == nullptr) return nullptr;
    if (copy_file(file, chosen) != 0) {
        std::fprintf(message_stream, translate("Can't create output file '%s'\n"), chosen);
        return nullptr;
    }
    return chosen;
}

void not_available_yet() {
    std::fputs(translate("\aThis function is not available yet.\n"), message_stream);
    exitVEK(127);
}

}  // namespace vek
