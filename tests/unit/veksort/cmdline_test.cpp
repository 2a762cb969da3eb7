/*
 * Checks the command line side of veksort without sorting a keyring: option strings become a
 * sort_run, two directory strings become the default keyring path, and the usage text is printed
 * to a stream. The parser and path tests walk tables of cases, tracing the current one so a
 * failure names it. Results come back through a reference argument, with 0 for success and -1 for
 * refusal.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

using namespace veksort;

TEST(ParseOption, AcceptsTheOptionTable) {
    struct Case {
        const char* option;
        sort_mode mode;
        bool descending;
        bool remove;
    };
    // The sign sets descending even when nothing is sorted: "-r" gives SORT_NONE with descending
    // true, "+r" the same with false.
    const Case cases[] = {
        {"+u", SORT_USERID, false, false}, {"-u", SORT_USERID, true, false}, {"+k", SORT_KEYID, false, false},
        {"-k", SORT_KEYID, true, false},   {"+s", SORT_SIZE, false, false},  {"-s", SORT_SIZE, true, false},
        {"+d", SORT_DATE, false, false},   {"-d", SORT_DATE, true, false},   {"+ur", SORT_USERID, false, true},
        {"-kr", SORT_KEYID, true, true},   {"+sr", SORT_SIZE, false, true},  {"-dr", SORT_DATE, true, true},
        {"-r", SORT_NONE, true, true},     {"+r", SORT_NONE, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        // A fresh run for each case, so no field can pass on a value left by the one before.
        sort_run run;
        ASSERT_EQ(parse_option(c.option, run), 0);
        EXPECT_EQ(run.mode, c.mode);
        EXPECT_EQ(run.descending, c.descending);
        EXPECT_EQ(run.remove_bad, c.remove);
    }
}

TEST(ParseOption, RefusesEverythingElse) {
    for (const char* bad : {"", "+", "u", "+x", "*u", "+uu", "+rr", "-ru", "+u r", "+urr", "uk", "pubring.vek", "--"}) {
        SCOPED_TRACE(bad);
        sort_run run;
        // Set beforehand to show that a refusal leaves the mode alone, even for "+urr", which
        // starts like a valid option.
        run.mode = SORT_DATE;
        EXPECT_EQ(parse_option(bad, run), -1);
        EXPECT_EQ(run.mode, SORT_DATE);
        EXPECT_FALSE(run.remove_bad);
    }
}

TEST(DefaultKeyring, VekpathThenHomeThenCurrentDirectory) {
    struct Case {
        const char* vekpath;
        const char* home;
        std::string expected;
    };
    // An empty first argument still counts as given and yields the bare file name, while null
    // falls through to home. A home without a leading slash, "jane", is passed over, yet a
    // relative "keys" is accepted.
    const Case cases[] = {
        {"/keys", "/home/jane", "/keys/pubring.vek"},
        {"/keys/", nullptr, "/keys/pubring.vek"},
        {"keys", nullptr, "keys/pubring.vek"},
        {"", "/home/jane", "pubring.vek"},
        {nullptr, "/home/jane", "/home/jane/.vek/pubring.vek"},
        {nullptr, "/home/jane/", "/home/jane/.vek/pubring.vek"},
        {nullptr, "/", "/.vek/pubring.vek"},
        {nullptr, "jane", "pubring.vek"},
        {nullptr, nullptr, "pubring.vek"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string path;
        ASSERT_EQ(default_keyring_path(c.vekpath, c.home, path), 0);
        EXPECT_EQ(path, c.expected);
    }
    std::string path;
    const std::string long_dir(PATH_MAX, 'k');
    EXPECT_EQ(default_keyring_path(long_dir.c_str(), nullptr, path), -1);
    // With a PATH_MAX of 4096 this is 4083 characters; the slash and file name add 12, and the NUL
    // fills the last byte.
    const std::string fits(PATH_MAX - 1 - 12, 'k');  // dir + "/" + "pubring.vek" + NUL
    EXPECT_EQ(default_keyring_path(fits.c_str(), nullptr, path), 0);
}

TEST(Usage, ExactText) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    ASSERT_NE(f, nullptr);
    print_usage(f);
    // Closing flushes the stream and makes text and size final; the buffer then belongs to the
    // caller, who must free it.
    std::fclose(f);
    const std::string got(text, size);
    std::free(text);
    EXPECT_EQ(got,
              "\nVEKSort v1.01 - sorts the keyrings of vek; by the Vekora developers.\n\n"
              "Synopsis: Sorts VEK 2.x keyrings\n\n"
              "Usage   : veksort +u[r] [keyring] - sort on user ID\n"
              "          veksort +k[r] [keyring] - sort on key ID\n"
              "          veksort +s[r] [keyring] - sort on key size\n"
              "          veksort +d[r] [keyring] - sort on date of creation\n"
              "          veksort -r    [keyring] - remove keys (no sorting)\n\n"
              "          Use 'r' to remove bad keys\n"
              "          Use '-' instead of '+' to sort in descending order\n\n");
}

}  // namespace
