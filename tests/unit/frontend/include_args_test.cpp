/*
 * Checks how a list of arguments is expanded when some entries name files whose lines are to take
 * their place. The expand helper builds the null-terminated pointer array the function expects,
 * copies the result into strings, and frees whatever a new list owns. Without such entries the
 * original array itself must come back, so ownership hangs on comparing the two pointers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "frontend/include_args.h"
#include "support/globals.h"

namespace {

// Taken by value: the pointers in list refer to these strings, which must stay alive and unchanged
// until the result has been copied.
std::vector<std::string> expand(std::vector<std::string> entries, bool* same_list) {
    std::vector<char*> list;
    for (std::string& e : entries) list.push_back(e.data());
    list.push_back(nullptr);
    vek::message_stream = stderr;
    testing::internal::CaptureStderr();
    char** result = vek::expand_include_arguments(list.data());
    testing::internal::GetCapturedStderr();
    *same_list = result == list.data();
    // Copied before anything is freed, since the result points into memory released below.
    std::vector<std::string> out;
    for (char** p = result; *p != nullptr; ++p) out.emplace_back(*p);
    if (!*same_list) {
        // A new list owns the lines it read; the other entries are ours.
        for (char** p = result; *p != nullptr; ++p)
            if (std::find(list.begin(), list.end(), *p) == list.end()) std::free(*p);
        // The array is freed only when it is a new one; otherwise it is the vector's own storage.
        std::free(result);
    }
    return out;
}

TEST(IncludeArguments, ListWithoutIncludesIsReturnedAsItIs) {
    bool same = false;
    EXPECT_EQ(expand({"alice", "bob"}, &same), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(same);
}

TEST(IncludeArguments, FilesAreReadLineByLineInPlace) {
    char pattern[] = "/tmp/vek-include-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string a = dir + "/a", b = dir + "/b";
    std::FILE* f = std::fopen(a.c_str(), "w");
    std::fputs("# friends\n\nalice  \t\r\n  bob smith\nlast without line end", f);
    std::fclose(f);
    f = std::fopen(b.c_str(), "w");
    std::string many;
    for (int i = 0; i < 300; ++i) many.append("k").append(std::to_string(i)).append("\n");  // several growth steps
    std::fputs(many.c_str(), f);
    std::fclose(f);

    // Starts as true, so the check below proves that expand changed it.
    bool same = true;
    std::string include_a = "-@";
    include_a.append(a);
    // Covers both spellings: the file name joined to "-@", and the name as the next argument.
    const std::vector<std::string> got = expand({"first", include_a, "middle", "-@", b, "end"}, &same);
    EXPECT_FALSE(same);
    ASSERT_EQ(got.size(), 1u + 3u + 1u + 300u + 1u);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6),
              (std::vector<std::string>{"first", "alice", "  bob smith", "last without line end", "middle", "k0"}));
    // k0 stands at index 5, after "first", three lines from a and "middle".
    EXPECT_EQ(got[5 + 299], "k299");
    EXPECT_EQ(got.back(), "end");
    std::remove(a.c_str());
    std::remove(b.c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
