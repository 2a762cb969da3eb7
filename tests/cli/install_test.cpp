// What an installed vek looks like: make install's tree (staged with
// DESTDIR) holds the programs, manual pages, help and translation files and
// the bash completion, and the installed vek finds its help files there with
// no copy in its key directory; the Debian package installs and removes
// cleanly (into a scratch root, never the machine's own).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::has;
using vektest::KeyDir;

// Runs `command` through the shell; its exit status and what it printed.
int shell(const std::string& command, std::string* output = nullptr) {
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = ::pclose(p);
    if (output != nullptr) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string first_line(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    char line[512] = "";
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// The help files of docs/ other than the English ones: (language, stem).
std::vector<std::pair<std::string, std::string>> translated_help_files() {
    std::vector<std::pair<std::string, std::string>> found;
    DIR* d = ::opendir((std::string(VEK_SOURCE_DIR) + "/docs").c_str());
    if (d == nullptr) return found;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".hlp") continue;
        std::string base = name.substr(0, name.size() - 4);
        if (base == "vek" || base == "vekkey") continue;
        const bool key = base.size() > 3 && base.substr(base.size() - 3) == "key";
        found.emplace_back(key ? base.substr(0, base.size() - 3) : base, key ? "key" : "");
    }
    ::closedir(d);
    return found;
}

// Checks that the vek of the tree at `root` (PREFIX under it) shows its help
// files from the installed data directory, in every language docs/ has.
void expect_installed_help(const std::string& root) {
    const std::string bin = root + VEK_INSTALL_PREFIX + "/bin/vek";
    KeyDir keys;  // empty: no help file of its own
    const vektest::Run help = vektest::run(keys, bin, {.args = {"-h"}, .terminal = false});
    EXPECT_TRUE(has(help.all(), first_line(std::string(VEK_SOURCE_DIR) + "/docs/vek.hlp"))) << help.all();
    EXPECT_FALSE(has(help.all(), "Usage summary:")) << "the built-in summary instead of the file";
    const vektest::Run key_help = vektest::run(keys, bin, {.args = {"-k"}, .terminal = false});
    EXPECT_TRUE(has(key_help.all(), first_line(std::string(VEK_SOURCE_DIR) + "/docs/vekkey.hlp"))) << key_help.all();
    for (const auto& [language, stem] : translated_help_files()) {
        SCOPED_TRACE(language + stem);
        const vektest::Run r =
            vektest::run(keys, bin, {.args = {"+language=" + language, stem.empty() ? "-h" : "-k"}, .terminal = false});
        const std::string expected = first_line(std::string(VEK_SOURCE_DIR) + "/docs/" + language + stem + ".hlp");
        EXPECT_TRUE(has(r.all(), expected)) << r.all();
    }
    if (exists(std::string(VEK_SOURCE_DIR) + "/docs/language.txt")) {
        // German messages from the installed translation file; its index is
        // kept in the key directory.
        const vektest::Run de = vektest::run(keys, bin, {.args = {"+language=de", "-h"}, .terminal = false});
        EXPECT_TRUE(has(de.all(), "Dateiverschluesselung")) << de.all();
        EXPECT_TRUE(keys.exists("language.idx"));
        // Without a directory of its own the index lives for the run only,
        // without a complaint.
        KeyDir home;
        const vektest::Run homeless =
            vektest::run(home, bin, {.args = {"+language=de", "-h"}, .unset = {"VEKPATH"}, .terminal = false});
        EXPECT_TRUE(has(homeless.all(), "Dateiverschluesselung")) << homeless.all();
        EXPECT_FALSE(has(homeless.all(), "Cannot create")) << homeless.all();
        EXPECT_FALSE(home.exists(".vek"));
    }
}

TEST(Install, StagedTreeHoldsEverythingAndItsVekFindsItsHelp) {
    KeyDir stage;
    std::string log;
    ASSERT_EQ(shell("DESTDIR=" + shell_quoted(stage.dir) + " " + shell_quoted(VEK_CMAKE) + " --install " +
                        shell_quoted(VEK_BUILD_DIR),
                    &log),
              0)
        << log;
    const std::string prefix = stage.dir + VEK_INSTALL_PREFIX;
    for (const char* file : {"/bin/vek", "/bin/veksort", "/share/man/man1/vek.1", "/share/man/man1/veksort.1",
                             "/share/vek/vek.hlp", "/share/vek/vekkey.hlp", "/share/bash-completion/completions/vek",
                             "/share/bash-completion/completions/veksort"})
        EXPECT_TRUE(exists(prefix + file)) << file;
    if (exists(std::string(VEK_SOURCE_DIR) + "/docs/language.txt")) {
        EXPECT_TRUE(exists(prefix + "/share/vek/language.txt"));
    }
    for (const auto& [language, stem] : translated_help_files())
        EXPECT_TRUE(exists(prefix + "/share/vek/" + language + stem + ".hlp")) << language << stem;
    expect_installed_help(stage.dir);

    // A help file in the key directory still comes first.
    KeyDir keys;
    keys.write("vek.hlp", "my own help\n");
    const vektest::Run own = vektest::run(keys, prefix + "/bin/vek", {.args = {"-h"}, .terminal = false});
    EXPECT_TRUE(has(own.all(), "my own help")) << own.all();
}

TEST(Install, DebianPackageInstallsAndRemovesCleanly) {
    if (shell("command -v dpkg && command -v dpkg-deb") != 0 || std::string(VEK_CPACK).empty())
        GTEST_SKIP() << "no dpkg or cpack here";
    KeyDir work;
    std::string log;
    ASSERT_EQ(shell("cd " + shell_quoted(work.dir) + " && " + shell_quoted(VEK_CPACK) + " -G DEB --config " +
                        shell_quoted(std::string(VEK_BUILD_DIR) + "/CPackConfig.cmake") + " -B " +
                        shell_quoted(work.dir + "/out"),
                    &log),
              0)
        << log;
    std::string deb;
    ASSERT_EQ(shell("ls " + shell_quoted(work.dir + "/out") + "/*.deb", &deb), 0) << deb;
    deb.erase(deb.find('\n'));
    std::string contents;
    ASSERT_EQ(shell("dpkg-deb -c " + shell_quoted(deb), &contents), 0) << contents;
    EXPECT_TRUE(has(contents, std::string(".") + VEK_INSTALL_PREFIX + "/bin/vek\n")) << contents;
    EXPECT_TRUE(has(contents, "/share/vek/vek.hlp\n")) << contents;

    // A scratch root with a database of its own; the log stays there too.
    const std::string root = work.dir + "/root";
    ASSERT_EQ(
        shell("mkdir -p " + shell_quoted(root + "/var/lib/dpkg/updates") + " " +
              shell_quoted(root + "/var/lib/dpkg/info") + " && touch " + shell_quoted(root + "/var/lib/dpkg/status")),
        0);
    const std::string dpkg = "dpkg --instdir=" + shell_quoted(root) +
                             " --admindir=" + shell_quoted(root + "/var/lib/dpkg") +
                             " --log=" + shell_quoted(root + "/dpkg.log") + " --force-not-root --force-depends";
    ASSERT_EQ(shell(dpkg + " -i " + shell_quoted(deb), &log), 0) << log;
    EXPECT_TRUE(exists(root + VEK_INSTALL_PREFIX + "/bin/vek"));
    EXPECT_TRUE(exists(root + VEK_INSTALL_PREFIX + "/share/man/man1/vek.1"));
    expect_installed_help(root);
    ASSERT_EQ(shell(dpkg + " -r vek", &log), 0) << log;
    EXPECT_FALSE(exists(root + VEK_INSTALL_PREFIX + "/bin/vek"));
    EXPECT_FALSE(exists(root + VEK_INSTALL_PREFIX + "/share/vek/vek.hlp"));
    std::string status;
    (void)shell("grep -A1 '^Package: vek$' " + shell_quoted(root + "/var/lib/dpkg/status"), &status);
    EXPECT_FALSE(has(status, "install ok installed")) << status;
}

}  // namespace
