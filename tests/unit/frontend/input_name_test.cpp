#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "frontend/run.h"

namespace {

// Creates `files` in a fresh directory and returns the name a decode run
// reads for `given` there, relative to that directory.
std::string decode_name(const std::vector<std::string>& files, const std::string& given) {
    char pattern[] = "/tmp/vek-input-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    for (const std::string& f : files) {
        std::FILE* out = std::fopen((dir + "/" + f).c_str(), "wb");
        std::fclose(out);
    }
    char name[256];
    std::snprintf(name, sizeof name, "%s/%s", dir.c_str(), given.c_str());
    vek::try_cipher_extensions(name, sizeof name);
    for (const std::string& f : files) std::remove((dir + "/" + f).c_str());
    ::rmdir(dir.c_str());
    return std::string(name).substr(dir.size() + 1);
}

TEST(DecodeInputName, ExtensionsTriedInOrder) {
    struct Case {
        std::vector<std::string> files;
        const char* given;
        const char* read;
    };
    const Case cases[] = {
        {{"letter.sig", "letter.vek", "letter.asc"}, "letter", "letter.asc"},
        {{"letter.sig", "letter.vek"}, "letter", "letter.vek"},
        {{"letter.sig"}, "letter", "letter.sig"},
        {{}, "letter", "letter"},                            // none: reported missing under its own name
        {{"letter", "letter.asc"}, "letter", "letter.asc"},  // the plaintext beside it is not read
        {{"letter"}, "letter", "letter"},
        {{"letter.txt", "letter.txt.asc"}, "letter.txt", "letter.txt"},  // has an extension
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read);
        EXPECT_EQ(decode_name(c.files, c.given), c.read);
    }
}

}  // namespace
