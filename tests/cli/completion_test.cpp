// The bash completion offers vek's options, key commands and settings, and
// the user IDs and key IDs of the public keyring where a user ID is wanted.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::has;
using vektest::KeyDir;

// The completions bash offers for `words` (the last one being completed),
// run in `dir` with the built vek first on PATH.
std::string complete(const KeyDir& dir, const std::vector<std::string>& words) {
    std::string bin = VEK_BIN;
    bin.erase(bin.rfind('/'));
    std::string script = "cd '" + dir.dir + "' && export VEKPATH='" + dir.dir + "' PATH='" + bin +
                         "':\"$PATH\"; source '" + VEK_SOURCE_DIR + "/scripts/completion/vek.bash'; COMP_WORDS=(";
    for (const std::string& w : words) script += " '" + w + "'";
    script +=
        "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _" + words[0] + "; printf '%s\\n' \"${COMPREPLY[@]}\"";
    std::string quoted = "'";
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    std::FILE* p = ::popen(("bash --norc -c " + quoted + " 2>&1").c_str(), "r");
    std::string out;
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
}

TEST(Completion, OptionsKeyCommandsSettingsAndUserIds) {
    KeyDir dir;
    dir.write("letter.txt", "hi\n");
    dir.write("pubring.vek", vektest::fixture("keyring-both.vek"));
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> offered;
        std::vector<std::string> not_offered;
    };
    const Case cases[] = {
        {{"vek", "-"}, {"-a\n", "-e\n", "-o\n", "-kg\n", "-@\n"}, {}},
        {{"vek", "-kv"}, {"-kv\n", "-kvv\n", "-kvc\n"}, {"-kg\n", "-e\n"}},
        // Keywords in the case they are typed in.
        {{"vek", "+STA"}, {"+STATUSFD=\n"}, {"+ARMOR=\n"}},
        {{"vek", "+arm"}, {"+armor=\n", "+armorlines=\n"}, {"+ARMOR=\n", "+statusfd=\n"}},
        {{"vek", "-e", "let"}, {"letter.txt\n"}, {}},
        {{"veksort", "+"}, {"+u\n", "+kr\n"}, {}},
        // User IDs (quoted for the shell) and key IDs from the keyring.
        {{"vek", "-kv", "Al"}, {"Alice\\ Fixture\\ \\<alice@example.org\\>\n"}, {"Bob"}},
        {{"vek", "-e", "letter.txt", ""},
         {"0x758654F9\n", "Bob\\ Fixture\\ \\<bob@example.org\\>\n", "0x090AC5ED\n"},
         {"letter.txt"}},
        {{"vek", "-s", "letter.txt", "-u", "0x09"}, {"0x090AC5ED\n"}, {"0x758654F9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.back());
        const std::string out = complete(dir, c.words);
        for (const std::string& w : c.offered) EXPECT_TRUE(has(out, w)) << w << " in\n" << out;
        for (const std::string& w : c.not_offered) EXPECT_FALSE(has(out, w)) << w << " in\n" << out;
    }
}

}  // namespace
