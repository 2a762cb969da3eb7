// Conventional encryption as a user meets it: a file encrypted with -c comes
// back byte for byte from the decode run, whatever its contents, with the
// pass phrase given with -z or typed at the terminal, through files or as a
// filter; files written by another implementation decode too; the first
// encryption leaves a seed file that later runs rewrite.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::expect_no_temporary_files;
using vektest::give_seed;
using vektest::has;
using vektest::KeyDir;
using vektest::Options;
using vektest::random_bytes;
using vektest::Step;
using vektest::vek;

std::string text_lines(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i) + " of some text, trailing blank \n";
    return s;
}

std::string fixture(const std::string& name) {
    std::string path = std::string(VEK_TEST_FIXTURES) + "/foreign/" + name;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string bytes;
    if (f == nullptr) return bytes;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    std::fclose(f);
    return bytes;
}

// No temporary file ("name.$nn") is left in the directory.
// A seed file, so that runs at a terminal are not asked for random typing.
struct Case {
    const char* label;
    std::string bytes;
    std::vector<std::string> extra;  // more options for the encryption
    std::string decoded = "data";    // the name the decode run saves under
};

TEST(RoundTrip, EveryKindOfContentComesBackExactly) {
    const std::string gzip_like = std::string("\x1f\x8b\x08\x00", 4) + random_bytes(5000, 7);
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one byte", "x", {}},
        {"small text", "hello, world\n", {}},
        {"text", text_lines(3000), {}},
        {"binary", random_bytes(100000, 1), {}},
        {"zeros", std::string(300000, '\0'), {}},
        // Its first bytes earn it the offer of ".gz", which the empty answer
        // on standard input accepts.
        {"already compressed", gzip_like, {}, "data.gz"},
        {"uncompressed", text_lines(500), {"+COMPRESS=off"}},
        {"large", random_bytes(20 << 20, 2), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        dir.write("data.bin", c.bytes);
        std::vector<std::string> args = {"-c", "data.bin", "-z", "pw one"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        vektest::Run enc = vek(dir, args, {.terminal = false});
        ASSERT_EQ(enc.status, 0) << enc.all();
        EXPECT_TRUE(has(enc.out, "\nCiphertext file: data.vek\n")) << enc.out;
        ASSERT_TRUE(dir.exists("data.vek"));
        EXPECT_EQ(dir.read("data.bin"), c.bytes);  // the input stays as it was

        vektest::Run dec = vek(dir, {"data.vek", "-z", "pw one"}, {.terminal = false});
        ASSERT_EQ(dec.status, 0) << dec.all();
        EXPECT_TRUE(has(dec.out, "\nFile is conventionally encrypted.  ")) << dec.out;
        EXPECT_TRUE(has(dec.out, "Pass phrase appears good. ")) << dec.out;
        EXPECT_TRUE(has(dec.out, "\nPlaintext filename: data")) << dec.out;
        EXPECT_TRUE(dir.read(c.decoded) == c.bytes) << "decrypted " << dir.read(c.decoded).size() << " bytes";
        expect_no_temporary_files(dir);
    }
}

TEST(RoundTrip, TextModeComesBackWithLocalLineEnds) {
    KeyDir dir;
    const std::string text = "first line\nsecond line  \n\nlast line without end";
    dir.write("note.txt", text);
    vektest::Run enc = vek(dir, {"-ct", "note.txt", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.all();
    vektest::Run dec = vek(dir, {"note.vek", "-z", "pw", "-o", "back.txt"}, {.terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_EQ(dir.read("back.txt"), text);

    // CR LF text read in text mode travels as one CR LF per line and comes
    // back with the local line end.
    dir.write("dos.txt", "one\r\ntwo\r\n");
    ASSERT_EQ(vek(dir, {"-ct", "dos.txt", "-z", "pw"}, {.terminal = false}).status, 0);
    ASSERT_EQ(vek(dir, {"dos.vek", "-z", "pw"}, {.terminal = false}).status, 0);
    EXPECT_EQ(dir.read("dos"), "one\ntwo\n");
}

TEST(RoundTrip, PassPhrasesTypedAtTheTerminal) {
    KeyDir dir;
    give_seed(dir);
    const std::string bytes = random_bytes(3000, 3);
    dir.write("letter.bin", bytes);
    vektest::Run enc = vek(dir, {"-c", "letter.bin"},
                           {.steps = {Step{.wait_for = "\nEnter pass phrase: ", .type = "typed secret\r"},
                                      Step{.wait_for = "\nEnter same pass phrase again: ", .type = "typed secret\r"}}});
    ASSERT_EQ(enc.status, 0) << enc.all();
    EXPECT_EQ(enc.steps_done, 2u);
    EXPECT_TRUE(has(enc.out, "\nYou need a pass phrase to encrypt the file. ")) << enc.out;
    EXPECT_FALSE(has(enc.all(), "typed secret")) << "the phrase must not be echoed";

    vektest::Run dec =
        vek(dir, {"letter.vek"}, {.steps = {Step{.wait_for = "\nEnter pass phrase: ", .type = "typed secret\r"}}});
    ASSERT_EQ(dec.status, 0) << dec.all();
    EXPECT_TRUE(has(dec.out, "\nYou need a pass phrase to decrypt this file. ")) << dec.out;
    EXPECT_EQ(dir.read("letter"), bytes);
    expect_no_temporary_files(dir);

    // A -z phrase serves the encryption; decoding then asks for none.
    vektest::Run given = vek(dir, {"-c", "letter.bin", "-o", "second.vek", "-z", "other"});
    ASSERT_EQ(given.status, 0) << given.all();
    EXPECT_FALSE(has(given.all(), "Enter pass phrase")) << given.all();
}

TEST(RoundTrip, FilterModeKeepsStandardOutputForTheData) {
    KeyDir dir;
    const std::string bytes = random_bytes(70000, 4) + text_lines(100);
    vektest::Run enc = vek(dir, {"-cf", "-z", "pw"}, {.input = bytes, .terminal = false});
    ASSERT_EQ(enc.status, 0) << enc.err;
    ASSERT_GT(enc.out.size(), 15u);
    EXPECT_EQ(static_cast<unsigned char>(enc.out[0]), 0xA6);
    EXPECT_TRUE(has(enc.err, "Current time: ")) << enc.err;
    EXPECT_FALSE(has(enc.err, "Ciphertext file")) << enc.err;

    vektest::Run dec = vek(dir, {"-f", "-z", "pw"}, {.input = enc.out, .terminal = false});
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(dec.out == bytes) << "got " << dec.out.size() << " bytes";
    EXPECT_TRUE(has(dec.err, "Pass phrase appears good. ")) << dec.err;

    // Both directions with the data on the standard streams and a terminal.
    give_seed(dir);
    vektest::Run enc2 = vek(dir, {"-cf", "-z", "pw"}, {.input = bytes});
    ASSERT_EQ(enc2.status, 0) << enc2.err;
    vektest::Run dec2 =
        vek(dir, {"-f"}, {.input = enc2.out, .steps = {Step{.wait_for = "Enter pass phrase: ", .type = "pw\r"}}});
    ASSERT_EQ(dec2.status, 0) << dec2.all();
    EXPECT_TRUE(dec2.out == bytes);
    EXPECT_EQ(dir.list(), std::vector<std::string>{"randseed.bin"});
}

TEST(RoundTrip, ForeignFilesDecode) {
    struct Foreign {
        const char* file;
        const char* plain;
    };
    for (const Foreign& f : {Foreign{"conv-plain.vek", "plain.bin"}, Foreign{"conv-compressed.vek", "plain.bin"},
                             Foreign{"conv-text.vek", "plain.txt"}}) {
        SCOPED_TRACE(f.file);
        KeyDir dir;
        dir.write(f.file, fixture(f.file));
        vektest::Run r = vek(dir, {f.file, "-z", "fixture pass", "-o", "out"}, {.terminal = false});
        ASSERT_EQ(r.status, 0) << r.all();
        EXPECT_TRUE(dir.read("out") == fixture(f.plain));
        expect_no_temporary_files(dir);

        // The recorded name with -p.
        vektest::Run named = vek(dir, {f.file, "-p", "-z", "fixture pass"}, {.terminal = false});
        ASSERT_EQ(named.status, 0) << named.all();
        EXPECT_TRUE(dir.read(f.plain) == fixture(f.plain));
    }
}

TEST(SeedFile, FirstEncryptionLeavesOneAndLaterRunsRewriteIt) {
    KeyDir dir;
    dir.write("a.txt", "some text\n");
    vektest::Run first = vek(dir, {"-c", "a.txt", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(first.status, 0) << first.all();
    EXPECT_TRUE(has(first.out, "Preparing random session key...")) << first.out;
    EXPECT_FALSE(has(first.all(), "random bits")) << "no typing without a keyboard";
    const std::string seed = dir.read("randseed.bin");
    EXPECT_EQ(seed.size(), 1560u);
    EXPECT_EQ(dir.mode("randseed.bin"), 0600u);

    vektest::Run second = vek(dir, {"-c", "a.txt", "-o", "b.vek", "-z", "pw"}, {.terminal = false});
    ASSERT_EQ(second.status, 0) << second.all();
    EXPECT_FALSE(has(second.out, "Preparing random session key")) << second.out;
    EXPECT_EQ(dir.read("randseed.bin").size(), 1560u);
    EXPECT_NE(dir.read("randseed.bin"), seed);
    // The same plaintext under the same phrase never gives the same bytes.
    EXPECT_NE(dir.read("a.vek"), dir.read("b.vek"));
}

TEST(SeedFile, AtTheTerminalTheRandomnessIsTyped) {
    KeyDir dir;
    dir.write("a.txt", "some text\n");
    // Each key is typed once the dialogue is back at its counter ("\r").
    std::vector<Step> steps = {Step{.wait_for = "Please enter some random text"}};
    const std::string keys = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM";
    for (char k : keys) steps.push_back(Step{.wait_for = "\r", .type = std::string(1, k)});
    vektest::Run r = vek(dir, {"-c", "a.txt", "-z", "pw"}, {.steps = steps});
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_TRUE(has(r.all(), "\nWe need to generate ")) << r.all();
    EXPECT_TRUE(has(r.all(), "\a -Enough, thank you.\n")) << r.all();
    EXPECT_EQ(dir.read("randseed.bin").size(), 1560u);
    ASSERT_EQ(vek(dir, {"a.vek", "-z", "pw", "-o", "back"}).status, 0);
    EXPECT_EQ(dir.read("back"), "some text\n");
}

}  // namespace
