// A reader that goes away must not kill vek with its temporary plaintext on
// disk: the failed write is reported and the run ends through the clean-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "harness/harness.h"

namespace {

using vektest::has;
using vektest::KeyDir;

TEST(ClosedReader, DecryptionToAClosedPipeEndsThroughTheCleanUp) {
    KeyDir dir;
    std::filesystem::create_directory(dir.path("tmp"));
    std::string plain;
    for (int i = 0; plain.size() < 2000000; ++i) plain += "line " + std::to_string(i * 7919 % 100003) + "\n";
    dir.write("big.txt", plain);
    vektest::Run enc = vektest::run(dir, VEK_BIN, {.args = {"-c", "-z", "pw", "big.txt"}, .terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    ASSERT_TRUE(dir.exists("big.vek"));

    // head reads one byte and leaves; vek's next writes meet a closed pipe.
    const std::string script =
        std::string("\"$1\" -f -z pw < big.vek | head -c 1 > /dev/null; ") + "echo \"vek status ${PIPESTATUS[0]}\"";
    vektest::Run r =
        vektest::run(dir, "/bin/bash",
                     {.args = {"-c", script, "bash", VEK_BIN}, .env = {{"TMP", dir.path("tmp")}}, .terminal = false});
    EXPECT_FALSE(has(r.out, "vek status 141")) << r.all();  // 128 + SIGPIPE
    EXPECT_FALSE(has(r.out, "vek status 0\n")) << r.all();
    EXPECT_TRUE(has(r.err, "Write error on stdout.")) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("tmp")));
}

}  // namespace
