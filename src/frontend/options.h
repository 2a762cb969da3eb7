// The single-letter option scanner of the command line.
#pragma once

namespace vek {

// The option letters of vek. A letter followed by ':' takes a value; every
// upper-case letter stands for its lower-case twin.
inline constexpr const char OPTION_LETTERS[] = "abcdefghiklmo:prstu:vwxz:ABCDEFGHIKLMO:PRSTU:VWX?";

// What next_option returns when the current argument is not an option.
inline constexpr int NO_MORE_OPTIONS = -1;

// Scanner state. `index` is the argument being scanned (from 1), `position`
// the letter within it (from 1); `value` is the value of the last letter that
// takes one, or of the last "+" setting.
struct option_scanner {
    int index = 1;
    int position = 1;
    char* value = nullptr;
    int last = 0;
    bool print_errors = true;
};

extern option_scanner option_state;

// Starts a new scan at argument 1.
void reset_option_scanner();

// Returns the next option letter of argv, as it stands in `letters`:
// '+' for an argument "+text" (value = "text", the argument consumed whole);
// NO_MORE_OPTIONS at an argument that is not an option (one that begins with
// neither '-' nor '+', or "-" or "+" alone), at argc, and after consuming
// "--"; 0 after printing "<argv[0]>: illegal option -- c" or
// "<argv[0]>: option requires an argument -- c" to standard error.
[[nodiscard]] int next_option(int argc, char** argv, const char* letters);

}  // namespace vek
