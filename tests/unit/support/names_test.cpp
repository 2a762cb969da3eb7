/*
 * Checks how file names are built and taken apart: the home directory lookup, extensions,
 * suffixes, temporary names and slashes. The home path tests depend on VEKPATH and HOME, so they
 * change the process environment through env_var objects, which put the old values back when their
 * scope ends. The name functions edit the caller's buffer in place, so those tests use writable
 * arrays and also check what is left when a result does not fit.
 */
#include "support/names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "scratch.h"

using vektest::exists;
using vektest::mode_of;
using vektest::scratch_dir;

namespace {

// Sets or clears one environment variable for the life of the object.
struct env_var {
    std::string name;
    // The old value is copied because the pointer from getenv may not survive the setenv that
    // follows.
    std::string old;
    // Keeps a variable that was unset apart from one that was empty, so that the destructor
    // restores the right state.
    bool had;
    env_var(const char* n, const char* value) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        if (had) old = v;
        if (value != nullptr)
            setenv(n, value, 1);
        else
            unsetenv(n);
    }
    ~env_var() {
        if (had)
            setenv(name.c_str(), old.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

std::string home_of(const char* file) {
    char result[PATH_MAX];
    EXPECT_EQ(vek::home_path(result, sizeof result, file), 0);
    return result;
}

TEST(HomePath, VekpathThenHomeThenCurrentDirectory) {
    std::string too_long(PATH_MAX, 'k');
    // VEKPATH is used as it stands, while HOME gets .vek added; a slash already at the end is not
    // doubled. The overlong VEKPATH leads to the bare file name, not back to HOME.
    struct {
        const char* vekpath;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/keys", "/home/u", "/keys/pubring.vek"},
        {"/keys/", "/home/u", "/keys/pubring.vek"},
        {"rel", nullptr, "rel/pubring.vek"},
        {nullptr, "/home/u", "/home/u/.vek/pubring.vek"},
        {nullptr, "/home/u/", "/home/u/.vek/pubring.vek"},
        {"", "/home/u", "/home/u/.vek/pubring.vek"},  // empty counts as unset
        {nullptr, nullptr, "pubring.vek"},
        {too_long.c_str(), "/home/u", "pubring.vek"},  // a value that cannot fit is ignored
    };
    for (const auto& c : cases) {
        env_var v("VEKPATH", c.vekpath);
        env_var h("HOME", c.home);
        EXPECT_EQ(home_of("pubring.vek"), c.expected)
            << (c.vekpath ? c.vekpath : "(unset)") << " " << (c.home ? c.home : "(unset)");
    }
}

TEST(HomePath, ResultThatDoesNotFitIsRefused) {
    env_var v("VEKPATH", "/keys");
    char small[12];
    EXPECT_EQ(vek::home_path(small, sizeof small, "pubring.vek"), -1);
    // A refused path leaves an empty string, not a cut-off name that might point to some other
    // file.
    EXPECT_STREQ(small, "");
    char exact[17];  // "/keys/pubring.vek" is 17 characters: one too many
    EXPECT_EQ(vek::home_path(exact, sizeof exact, "pubring.vek"), -1);
    char fits[18];
    EXPECT_EQ(vek::home_path(fits, sizeof fits, "pubring.vek"), 0);
}

TEST(HomePath, HomeDirectoryIsMadePrivateWhenFirstNeeded) {
    scratch_dir dir;
    // HOME points into the scratch directory, so the real home directory is not touched.
    env_var h("HOME", dir.path.c_str());
    {
        env_var v("VEKPATH", (dir / "elsewhere").c_str());
        EXPECT_EQ(vek::ensure_home_directory(), 0);  // VEKPATH decides: nothing to make
        EXPECT_FALSE(exists(dir / ".vek"));
        EXPECT_FALSE(exists(dir / "elsewhere"));
    }
    // The inner VEKPATH has been restored by now, so it must be cleared here for HOME to decide.
    env_var v("VEKPATH", nullptr);
    EXPECT_EQ(vek::ensure_home_directory(), 0);
    EXPECT_EQ(mode_of(dir / ".vek"), 0700u);
    EXPECT_EQ(vek::ensure_home_directory(), 0);  // already there
}

TEST(Names, NamePartAndExtensions) {
    // Slash, backslash and drive colon all end the directory part, and a path ending in a slash
    // has an empty name.
    EXPECT_STREQ(vek::name_part("dir/sub/file.txt"), "file.txt");
    EXPECT_STREQ(vek::name_part("C:\\KEYS\\pubring.vek"), "pubring.vek");
    EXPECT_STREQ(vek::name_part("A:name"), "name");
    EXPECT_STREQ(vek::name_part("plain"), "plain");
    EXPECT_STREQ(vek::name_part("dir/"), "");

    // Only a dot after the last separator counts, so dir.d does not give the file an extension.
    EXPECT_TRUE(vek::lacks_extension("dir.d/file"));
    EXPECT_FALSE(vek::lacks_extension("dir/file.txt"));

    // Adding leaves a name that has an extension alone; replacing changes only what follows the
    // last dot, so a.b.c becomes a.b.bak. The leading dot of .hidden counts as the start of an
    // extension.
    struct {
        const char* path;
        const char* ext;
        const char* added;
        const char* replaced;
    } cases[] = {
        {"letter", ".asc", "letter.asc", "letter.asc"}, {"letter.txt", ".asc", "letter.txt", "letter.asc"},
        {"a.b.c", ".bak", "a.b.c", "a.b.bak"},          {"dir.d/file", ".vek", "dir.d/file.vek", "dir.d/file.vek"},
        {"x/.hidden", ".bak", "x/.hidden", "x/.bak"},
    };
    for (const auto& c : cases) {
        char a[64], r[64];
        std::snprintf(a, sizeof a, "%s", c.path);
        std::snprintf(r, sizeof r, "%s", c.path);
        EXPECT_EQ(vek::add_extension_if_none(a, sizeof a, c.ext), 0);
        EXPECT_EQ(vek::replace_extension(r, sizeof r, c.ext), 0);
        EXPECT_STREQ(a, c.added) << c.path;
        EXPECT_STREQ(r, c.replaced) << c.path;
    }
    // The result "letter.asc" needs 11 bytes with its NUL and only 8 are there, so the call must
    // fail and leave the name unchanged.
    char tight[8] = "letter";
    EXPECT_EQ(vek::add_extension_if_none(tight, sizeof tight, ".asc"), -1);
    EXPECT_STREQ(tight, "letter");

    char cut[] = "dir.d/file.tar.gz";
    vek::cut_extension(cut);
    EXPECT_STREQ(cut, "dir.d/file.tar");
    char none[] = "dir.d/file";
    vek::cut_extension(none);
    EXPECT_STREQ(none, "dir.d/file");
}

TEST(Names, SuffixesAndTemporaryNames) {
    EXPECT_TRUE(vek::ends_with("file.zip", ".zip"));
    EXPECT_FALSE(vek::ends_with(".zip", ".zip"));  // strictly shorter only
    EXPECT_FALSE(vek::ends_with("file.ZIP", ".zip"));
    EXPECT_FALSE(vek::ends_with("ip", ".zip"));

    // A temporary name ends in a dot, a dollar sign and exactly two digits; one digit, three
    // digits or a letter among them rule it out.
    const char* temp[] = {"letter.$00", "dir.x/vektemp.$99"};
    for (const char* t : temp) EXPECT_TRUE(vek::looks_like_temp_name(t)) << t;
    const char* not_temp[] = {"letter.$0", "letter.$001", "letter.x00", "letter.$0a", "letter", "$00"};
    for (const char* t : not_temp) EXPECT_FALSE(vek::looks_like_temp_name(t)) << t;

    char s[] = "C:\\dir\\file";
    vek::to_forward_slashes(s);
    EXPECT_STREQ(s, "C:/dir/file");
}

}  // namespace
