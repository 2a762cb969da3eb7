/*
 * Turns the sorter's arguments into settings: the option string becomes fields of a sort_run, and
 * two directory strings become a keyring path. The functions share no state, and both parsers
 * report failure by returning -1.
 */
#include "cmdline.h"

#include <climits>
#include <cstring>

namespace veksort {

int parse_option(const char* option, sort_run& run) {
    const size_t n = std::strlen(option);
    if (n < 2 || n > 3) return -1;
    if (option[0] != '+' && option[0] != '-') return -1;
    sort_mode mode = SORT_NONE;
    switch (option[1]) {
        case 'u':
            mode = SORT_USERID;
            break;
        case 'k':
            mode = SORT_KEYID;
            break;
        case 's':
            mode = SORT_SIZE;
            break;
        case 'd':
            mode = SORT_DATE;
            break;
        case 'r':
            mode = SORT_NONE;
            break;
        default:
            return -1;
    }
    // A third character must be 'r', and "r" takes none: "+ur" passes, "+ux" and "-rr" fail.
    if (n == 3 && (option[2] != 'r' || option[1] == 'r')) return -1;
    // Written only after every check has passed, so a rejected option leaves `run` untouched.
    run.mode = mode;
    run.descending = option[0] == '-';
    run.remove_bad = option[1] == 'r' || n == 3;
    return 0;
}

int default_keyring_path(const char* vekpath, const char* home, std::string& path) {
    std::string dir;
    if (vekpath != nullptr) {
        dir = vekpath;
    } else if (home != nullptr && std::strchr(home, '/') != nullptr) {
        // The '/' found in `home` proves it is not empty, which back() requires.
        dir = home;
        if (dir.back() != '/') dir += '/';
        dir += ".vek/";
    }
    // An empty `dir` must stay empty: a '/' added here would name the root directory.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    path = dir + DEFAULT_KEYRING;
    // size() leaves out the terminating null, so PATH_MAX - 1 characters still fit. `path` is
    // overwritten even on -1.
    return path.size() < PATH_MAX ? 0 : -1;
}

void print_usage(FILE* err) {
    std::fputs(
        "\n"
        "VEKSort v1.01 - sorts the keyrings of vek; by the Vekora developers.\n"
        "\n"
        "Synopsis: Sorts VEK 2.x keyrings\n\n"
        "Usage   : veksort +u[r] [keyring] - sort on user ID\n"
        "          veksort +k[r] [keyring] - sort on key ID\n"
        "          veksort +s[r] [keyring] - sort on key size\n"
        "          veksort +d[r] [keyring] - sort on date of creation\n"
        "          veksort -r    [keyring] - remove keys (no sorting)\n\n"
        "          Use 'r' to remove bad keys\n"
        "          Use '-' instead of '+' to sort in descending order\n\n",
        err);
}

}  // namespace veksort
