// The manual pages render without warnings and leave nothing out: every
// option and key command the help screens show, and every exit status of
// the README's table, has its entry in vek.1.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::has;
using vektest::KeyDir;

// Paths are taken from the source tree, so the tests read the manual pages as they stand there,
// not an installed copy.
std::string read_source(const std::string& name) {
    return vektest::file_bytes(std::string(VEK_SOURCE_DIR) + "/" + name);
}

// The part of a manual page from section `name` to the next section.
std::string section(const std::string& page, const std::string& name) {
    // The heading must fill its whole line and follow a newline, so "OPTIONS" does not match a
    // longer heading that starts with that word.
    const std::size_t at = page.find("\n.SH " + name + "\n");
    if (at == std::string::npos) return "";
    // Searching from `at + 1` steps over the section's own heading; from `at` it would find itself
    // and return an empty string.
    const std::size_t end = page.find("\n.SH ", at + 1);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// True when `text` holds an entry line (.B, .BI, .BR) that names `item`
// first, as in ".B \-a" or ".BI + KEYWORD".
bool has_entry(const std::string& text, const std::string& item) {
    // The item must be followed by a newline, a space or a closing quote, so an entry for "\-kg"
    // does not count as one for "\-k".
    for (const char* macro : {"\n.B ", "\n.BI ", "\n.BR ", "\n.BR \"vek "})
        if (has(text, macro + item + "\n") || has(text, macro + item + " ") || has(text, macro + item + "\""))
            return true;
    return false;
}

// Writes an option as the page spells it, each hyphen escaped: "-kg" becomes "\-kg".
std::string roff(const std::string& option) {
    std::string out;
    for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(Manual, PagesRenderWithoutWarnings) {
    for (const char* page : {"docs/vek.1", "docs/veksort.1"}) {
        SCOPED_TRACE(page);
        ASSERT_FALSE(read_source(page).empty());
        std::string out;
        // With -z groff formats but prints no page, and stderr is joined to stdout, so whatever
        // arrives in `out` is a diagnostic.
        std::FILE* p =
            ::popen(("groff -ww -z -man -t '" + std::string(VEK_SOURCE_DIR) + "/" + page + "' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        const int status = ::pclose(p);
        // The shell returns 127 when it cannot find a command. This comes before the checks on
        // `out`, which then holds the shell's own complaint, and the skip ends the whole test.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no groff here";
        EXPECT_EQ(out, "");
        EXPECT_EQ(status, 0);
    }
}

// Gathers the option-like words from the real help output, then looks each one up in the section
// that fits its kind.
TEST(Manual, EveryOptionOfTheHelpScreensHasAnEntry) {
    const std::string page = read_source("docs/vek.1");
    const std::string options = section(page, "OPTIONS");
    const std::string key_commands = section(page, "KEY COMMANDS");
    const std::string settings = section(page, "SETTINGS");
    ASSERT_FALSE(options.empty());
    ASSERT_FALSE(key_commands.empty());
    // The help files as installed, and the built-in summaries without them.
    KeyDir with_files, without;
    with_files.write("vek.hlp", read_source("docs/vek.hlp"));
    with_files.write("vekkey.hlp", read_source("docs/vekkey.hlp"));
    std::string help;
    for (const KeyDir* dir : {&with_files, &without})
        for (const char* arg : {"-h", "-k"}) help += vektest::vek(*dir, {arg}, {.terminal = false}).all();
    // Shows that the key command help really arrived; without it the loop below would have little
    // to check.
    ASSERT_TRUE(has(help, "-kg")) << help;

    // A token counts only at the start or after a space, "[" or "(", so the hyphen in a word like
    // "built-in" is passed over.
    static const std::regex token("(^|[ \\[(])(-[-a-zA-Z?@]+|\\+[a-z]+)");
    std::set<std::string> seen;
    // Group 2 leaves out the character before the token, and the set drops repeats from the four
    // runs.
    for (std::sregex_iterator it(help.begin(), help.end(), token), end; it != end; ++it) seen.insert((*it)[2]);
    int checked = 0;
    for (const std::string& t : seen) {
        SCOPED_TRACE(t);
        if (t == "--") {
            EXPECT_TRUE(has_entry(options, "\\-\\-"));
        } else if (t[0] == '+') {
            std::string keyword = t.substr(1);
            // Settings are listed in upper case, so "+batchmode" is looked up as "BATCHMODE".
            for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_TRUE(has(settings, "\n.BR " + keyword + " ") || has(settings, "\n.B " + keyword + "\n"));
        } else if (t.rfind("-k", 0) == 0 && t.size() > 2) {
            // A key command and its variants (-kvv, -kxa, ...): listed there.
            EXPECT_TRUE(has(key_commands, roff(t))) << t;
        } else if (t.rfind("-@", 0) == 0) {
            // What follows "-@" is an argument, not more grouped letters.
            EXPECT_TRUE(has_entry(options, "\\-@"));
        } else {
            // Grouped letters are separate options.
            for (std::size_t i = 1; i < t.size(); ++i)
                EXPECT_TRUE(has_entry(options, roff(std::string("-") + t[i]))) << t[i];
        }
        ++checked;
    }
    // Fails if the pattern or the help text yields almost nothing, when the loop would pass
    // without testing much.
    EXPECT_GT(checked, 20);
}

TEST(Manual, EveryExitStatusOfTheReadmeHasAnEntry) {
    const std::string readme = read_source("README.md");
    const std::size_t at = readme.find("## Exit status");
    ASSERT_NE(at, std::string::npos);
    // When no later heading exists, find gives npos and the oversized length makes substr run to
    // the end of the file.
    const std::string table = readme.substr(at, readme.find("\n## ", at + 1) - at);
    const std::string statuses = section(read_source("docs/vek.1"), "EXIT STATUS");
    ASSERT_FALSE(statuses.empty());
    // Matches a first cell such as "| 5 |" or "| 10-13 |"; header and ruler rows have no digits
    // there and are skipped.
    static const std::regex row("\n\\| ([0-9]+)(-([0-9]+))? \\|");
    int checked = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), row), end; it != end; ++it) {
        const int first = std::stoi((*it)[1]);
        // A single status is a range of one, while "10-13" gives four checks, 10 to 13.
        const int last = (*it)[3].matched ? std::stoi((*it)[3]) : first;
        for (int status = first; status <= last; ++status) {
            EXPECT_TRUE(has(statuses, "\n.B " + std::to_string(status) + "\n")) << status;
            ++checked;
        }
    }
    // Counts statuses, not table rows, so a range adds each of its members.
    EXPECT_GE(checked, 27);
}

TEST(Manual, VeksortPageNamesEveryOrder) {
    const std::string page = read_source("docs/veksort.1");
    const vektest::Run usage = vektest::run(KeyDir{}, VEKSORT_BIN, {.args = {"-x"}, .terminal = false});
    for (const char* order : {"+u", "+k", "+s", "+d", "-r"}) {
        SCOPED_TRACE(order);
        EXPECT_TRUE(has(usage.all(), std::string("veksort ") + order)) << usage.all();
        // The page lists the bare letter: `order[1]` drops the sign, so "+u" is sought as ".B u".
        EXPECT_TRUE(has(page, std::string("\n.B ") + order[1] + "\n")) << order;
    }
}

}  // namespace
