/*
 * Drives the option scanner over made-up command lines and compares a compact transcript of its
 * results, along with the error text. The scanner keeps its position, current value and last
 * letter in the global option_state, so it must be reset before each new command line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/options.h"

namespace {

// Scans `args` (argv[0] is "vek") until the scanner reports no more options
// and describes each result: the letter, "=value" when it has one, "!" for a
// rejected letter; then "|" and the index where the scan stopped.
std::string scan(std::vector<std::string> args, std::string* errors) {
    // The scanner takes writable char pointers with a null at the end, as main receives them; they
    // point into args, which must not change during the scan.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());
    vek::reset_option_scanner();
    testing::internal::CaptureStderr();
    std::string seen;
    // Twenty calls are more than any row needs. The bound turns a scanner that never reports the
    // end into a failed comparison instead of a hang.
    for (int guard = 0; guard < 20; ++guard) {
        const int r = vek::next_option(argc, argv.data(), vek::OPTION_LETTERS);
        if (r == vek::NO_MORE_OPTIONS) break;
        if (!seen.empty()) seen += ' ';
        // A rejected letter does not end the scan: "-anb" gives "a ! b".
        if (r == 0) {
            seen += '!';
            continue;
        }
        seen += static_cast<char>(r);
        // Relies on value being null for a letter without one; in the row "a setting is consumed
        // whole", a value left over from the setting would show up after the "a".
        if (vek::option_state.value != nullptr) (seen += '=') += vek::option_state.value;
    }
    *errors = testing::internal::GetCapturedStderr();
    // The index is that of the first argument not consumed: for vek -a -s file -e it is 3, the
    // place of "file".
    return seen + "|" + std::to_string(vek::option_state.index);
}

// The results field uses the notation of scan, so "a o=-|2" means letter a, then o with the value
// "-", stopping at index 2.
struct ScanCase {
    std::vector<std::string> args;
    const char* results;
    const char* errors;
    const char* what;
};

const ScanCase scan_cases[] = {
    {{"vek", "-ab", "file"}, "a b|2", "", "letters grouped in one argument"},
    {{"vek", "-a", "-s", "file", "-e"}, "a s|3", "", "stops at the first non-option"},
    {{"vek", "-ofile", "x"}, "o=file|2", "", "value in the same argument"},
    {{"vek", "-o", "file", "x"}, "o=file|3", "", "value as the next argument"},
    {{"vek", "-ao-", "x"}, "a o=-|2", "", "value after other letters"},
    {{"vek", "-u", "Alice Smith"}, "u=Alice Smith|3", "", "value with a space"},
    {{"vek", "-O", "out"}, "O=out|3", "", "upper-case twin takes its value too"},
    {{"vek", "-EA"}, "E A|2", "", "upper-case letters are returned as they are"},
    {{"vek", "-?"}, "?|2", "", "question mark is a letter"},
    {{"vek", "-o"}, "!|2", "vek: option requires an argument -- o\n", "missing value"},
    {{"vek", "-az"}, "a !|2", "vek: option requires an argument -- z\n", "missing value after a letter"},
    {{"vek", "-anb"}, "a ! b|2", "vek: illegal option -- n\n", "unknown letter, scan goes on"},
    {{"vek", "-:"}, "!|2", "vek: illegal option -- :\n", "colon is never a letter"},
    {{"vek", "-Z"}, "!|2", "vek: illegal option -- Z\n", "Z has no twin"},
    {{"vek", "--", "-a"}, "|2", "", "-- is consumed and ends the options"},
    {{"vek", "-", "-a"}, "|1", "", "- alone is a file argument"},
    {{"vek", "+", "-a"}, "|1", "", "+ alone is a file argument"},
    {{"vek", "+armor=on", "-a"}, "+=armor=on a|3", "", "a setting is consumed whole"},
    {{"vek", "+ver=2 x"}, "+=ver=2 x|2", "", "a setting keeps its spaces"},
    {{"vek"}, "|1", "", "no arguments"},
};

TEST(NextOption, ScansLettersValuesAndSettings) {
    for (const ScanCase& c : scan_cases) {
        SCOPED_TRACE(c.what);
        std::string errors;
        EXPECT_EQ(scan(c.args, &errors), c.results);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST(NextOption, ErrorsCanBeSilenced) {
    std::string arg0 = "vek", arg1 = "-n";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    vek::reset_option_scanner();
    // Set after the reset, so that the reset cannot undo it.
    vek::option_state.print_errors = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::next_option(2, argv, vek::OPTION_LETTERS), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The return value is 0 for any rejected letter; with the message silenced, last still tells
    // which one it was.
    EXPECT_EQ(vek::option_state.last, 'n');
    // Leaves the shared scanner state fresh for whatever test runs next.
    vek::reset_option_scanner();
}

}  // namespace
