/*
 * Walks argv one letter at a time and keeps its place between calls in the shared option_state. A
 * caller may move `index` and `position` itself to step over an argument that is not an option.
 * Once the last letter or the value of an argument is consumed, the scan stands at the first
 * letter of the next one.
 */
#include "frontend/options.h"

#include <cstdio>
#include <cstring>

namespace vek {

option_scanner option_state;

void reset_option_scanner() { option_state = option_scanner{}; }

namespace {

void next_argument() {
    ++option_state.index;
    option_state.position = 1;
}

void report(const char* program, const char* what, int letter) {
    if (option_state.print_errors) std::fprintf(stderr, "%s%s%c\n", program, what, letter);
}

}  // namespace

int next_option(int argc, char** argv, const char* letters) {
    option_scanner& s = option_state;
    s.value = nullptr;
    if (s.position == 1) {
        if (s.index >= argc) return NO_MORE_OPTIONS;
        char* arg = argv[s.index];
        if ((arg[0] != '-' && arg[0] != '+') || arg[1] == '\0') return NO_MORE_OPTIONS;
        if (std::strcmp(arg, "--") == 0) {
            next_argument();
            return NO_MORE_OPTIONS;
        }
        if (arg[0] == '+') {
            s.value = arg + 1;
            s.last = '+';
            next_argument();
            return '+';
        }
    }
    char* arg = argv[s.index];
    const int letter = static_cast<unsigned char>(arg[s.position]);
    s.last = letter;
    // strchr also finds the terminator of `letters`, hence the separate test for a zero letter.
    const char* found = letter == ':' ? nullptr : std::strchr(letters, letter);
    if (found == nullptr || letter == '\0') {
        report(argv[0], ": illegal option -- ", letter);
        if (arg[++s.position] == '\0') next_argument();
        return 0;
    }
    if (found[1] == ':') {
        if (arg[s.position + 1] != '\0') {
            s.value = arg + s.position + 1;
            next_argument();
        } else if (s.index + 1 < argc) {
            // With "o:", "-ofile" gives "file"; "-o -x" gives "-x", since the next argument is
            // taken whatever it begins with.
            s.value = argv[s.index + 1];
            s.index += 2;
            s.position = 1;
        } else {
            report(argv[0], ": option requires an argument -- ", letter);
            next_argument();
            return 0;
        }
        return letter;
    }
    if (arg[++s.position] == '\0') next_argument();
    return letter;
}

}  // namespace vek
