/*
 * Checks how gather_pass_phrases turns VEKPASS, -z options and the descriptor named by VEKPASSFD
 * into lists of 16-byte MD5 keys, and how it blanks the phrases where they stood. The tests build
 * a writable argv over std::string storage, make the call, then compare env_pass_phrases and
 * given_pass_phrases, in order, with digests computed by OpenSSL. Both lists are global and
 * outlive a call, so the fixture frees them after each test, and a test that reuses a filled list
 * frees it first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/passphrases.h"
#include "support/globals.h"
#include "support/passphrases.h"

namespace {

// Returns the raw digest bytes, not hex, so that they compare directly with the keys in the lists.
std::string md5_of(const std::string& phrase) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(phrase.data(), phrase.size(), digest, &length, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

std::vector<std::string> keys_of(const vek::passphrase_node* list) {
    std::vector<std::string> keys;
    // The explicit length of 16 matters: a digest may hold zero bytes, where a C-string copy would
    // stop. A null list gives an empty vector.
    for (; list != nullptr; list = list->next) keys.emplace_back(reinterpret_cast<const char*>(list->key), 16);
    return keys;
}

struct PassPhrases : testing::Test {
    // Variables set in the shell that runs the tests would add keys of their own, so both are
    // removed before a test as well as after it.
    void SetUp() override {
        unsetenv("VEKPASS");
        unsetenv("VEKPASSFD");
    }
    void TearDown() override {
        unsetenv("VEKPASS");
        unsetenv("VEKPASSFD");
        vek::passphrase_free_all(&vek::env_pass_phrases);
        vek::passphrase_free_all(&vek::given_pass_phrases);
    }
};

TEST_F(PassPhrases, EnvironmentOptionsAndDescriptorInOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string piped = "from the descriptor\nnext line";
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    ::close(fds[1]);
    setenv("VEKPASS", " env phrase ", 1);
    setenv("VEKPASSFD", std::to_string(fds[0]).c_str(), 1);

    // The last -z has no argument after it, so it must add no key; the third key expected below
    // comes from the descriptor instead.
    std::vector<std::string> args = {"vek", "-zfirst one", "-e", "-z", "second", "file", "-z"};
    std::vector<char*> argv;
    // argv points into the strings themselves, so blanking done through argv changes args too.
    // args must not grow after this, or the pointers would dangle.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    vek::gather_pass_phrases(static_cast<int>(args.size()), argv.data());

    EXPECT_EQ(keys_of(vek::env_pass_phrases), std::vector<std::string>{md5_of(" env phrase ")});
    EXPECT_EQ(keys_of(vek::given_pass_phrases),
              (std::vector<std::string>{md5_of("first one"), md5_of("second"), md5_of("from the descriptor")}));
    // The phrases are gone from the argument memory; the options stay.
    EXPECT_STREQ(argv[1], "-z         ");
    EXPECT_STREQ(argv[3], "-z");
    EXPECT_STREQ(argv[4], "      ");
    EXPECT_STREQ(argv[5], "file");
    EXPECT_STREQ(argv[6], "-z");
    // Only the first line was taken from the descriptor.
    char rest[32] = {};
    // The pipe held 29 bytes and the first line with its newline takes 20, so 9 must remain. A
    // pipe cannot be rewound, so a reader that fetched a whole block would lose them.
    EXPECT_EQ(::read(fds[0], rest, sizeof rest - 1), 9);
    EXPECT_STREQ(rest, "next line");
    ::close(fds[0]);
}

// Only a real -z gives a phrase: the value of -o or -u, or of -z itself,
// is never taken for one, and nothing after "--" is looked at.
TEST_F(PassPhrases, OnlyRealZOptionsAreTaken) {
    // Each row lists the arguments after the program name, the phrases expected in order, and the
    // arguments as they must look afterwards. For "-cza", "-z", "b", the phrases are a and b, and
    // the arguments become "-cz ", "-z" and " ": each phrase character turns into one space, so
    // lengths stay the same.
    struct {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> phrases;
        std::vector<std::string> after;  // the arguments afterwards
    } cases[] = {
        {"-o value", {"-c", "a.txt", "-z", "pw", "-o", "-zout"}, {"pw"}, {"-c", "a.txt", "-z", "  ", "-o", "-zout"}},
        {"-u value", {"-s", "-u", "-zed", "a.txt"}, {}, {"-s", "-u", "-zed", "a.txt"}},
        {"grouped -u", {"-su", "-zed", "-zpw"}, {"pw"}, {"-su", "-zed", "-z  "}},
        {"grouped -o", {"-co", "-zout", "a.txt"}, {}, {"-co", "-zout", "a.txt"}},
        {"value in the same argument", {"-o-zout", "-zpw"}, {"pw"}, {"-o-zout", "-z  "}},
        {"-z value", {"-z", "-zpw"}, {"-zpw"}, {"-z", "    "}},
        {"grouped -z, in order", {"-cza", "-z", "b", "-cz", "c"}, {"a", "b", "c"}, {"-cz ", "-z", " ", "-cz", " "}},
        {"uppercase -O", {"-O", "-zout"}, {}, {"-O", "-zout"}},
        {"after --", {"-zpw", "--", "-zfile", "-z", "x"}, {"pw"}, {"-z  ", "--", "-zfile", "-z", "x"}},
        {"an include file", {"-@-zlist", "-zpw"}, {"pw"}, {"-@-zlist", "-z  "}},
        {"a setting", {"+-zx", "-zpw"}, {"pw"}, {"+-zx", "-z  "}},
        {"-z at the end", {"a.txt", "-z"}, {}, {"a.txt", "-z"}},
        {"empty phrase", {"-z", ""}, {""}, {"-z", ""}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"vek"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        vek::gather_pass_phrases(static_cast<int>(args.size()), argv.data());
        std::vector<std::string> expected;
        for (const std::string& p : c.phrases) expected.push_back(md5_of(p));
        EXPECT_EQ(keys_of(vek::given_pass_phrases), expected);
        std::vector<std::string> after;
        // Copied up to the terminating zero, so a phrase blanked with zero bytes instead of spaces
        // would come out shorter and fail the comparison.
        for (std::size_t i = 1; i < args.size(); ++i) after.emplace_back(argv[i]);
        EXPECT_EQ(after, c.after);
        // TearDown runs once, after the last row, so without this the keys of one row would be
        // counted in the next.
        vek::passphrase_free_all(&vek::given_pass_phrases);
    }
}

// Once its key is made, VEKPASS is blanked where the environment holds it
// (what /proc shows of the process) and no child can inherit it.
TEST_F(PassPhrases, VekpassIsBlankedAndRemoved) {
    // putenv stores this very array in the environment instead of a copy, which lets the test see
    // the blanking in entry. It is static because the environment may refer to it beyond the
    // function's end.
    static char entry[] = "VEKPASS=env secret";
    ASSERT_EQ(putenv(entry), 0);
    std::vector<std::string> args = {"vek"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    vek::gather_pass_phrases(1, argv.data());
    EXPECT_EQ(keys_of(vek::env_pass_phrases), std::vector<std::string>{md5_of("env secret")});
    EXPECT_STREQ(entry, "VEKPASS=          ");
    EXPECT_EQ(std::getenv("VEKPASS"), nullptr);
}

TEST_F(PassPhrases, OverlongDescriptorLineIsRefused) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string exact(256, 'a');
    // 256 characters are the longest line accepted. The write end is still open during the first
    // call, so the reader has to stop at the newline; waiting for end of input would hang.
    const std::string piped = exact + "\n";
    ASSERT_EQ(::write(fds[1], piped.data(), piped.size()), static_cast<ssize_t>(piped.size()));
    const std::string overlong = std::string(257, 'b') + "\n";
    std::vector<std::string> args = {"vek"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    setenv("VEKPASSFD", std::to_string(fds[0]).c_str(), 1);

    vek::gather_pass_phrases(1, argv.data());
    EXPECT_EQ(keys_of(vek::given_pass_phrases), std::vector<std::string>{md5_of(exact)});

    vek::passphrase_free_all(&vek::given_pass_phrases);
    // Goes into the same pipe, and VEKPASSFD is still set from before. The first call must have
    // consumed its newline, or this one would read an empty line.
    ASSERT_EQ(::write(fds[1], overlong.data(), overlong.size()), static_cast<ssize_t>(overlong.size()));
    ::close(fds[1]);
    testing::internal::CaptureStderr();
    vek::gather_pass_phrases(1, argv.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 256 bytes"), std::string::npos);
    EXPECT_EQ(vek::given_pass_phrases, nullptr);
    ::close(fds[0]);
}

// A descriptor that cannot be read gives no key at all, where an empty
// pass phrase would encrypt under a phrase nobody chose.
TEST_F(PassPhrases, UnreadableDescriptorIsIgnored) {
    const int closed = 987;
    // Confirms that the number really is not open in this process; otherwise the test would read
    // from some unrelated descriptor.
    ASSERT_EQ(::fcntl(closed, F_GETFD), -1);
    setenv("VEKPASSFD", std::to_string(closed).c_str(), 1);
    std::vector<std::string> args = {"vek"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    testing::internal::CaptureStderr();
    vek::gather_pass_phrases(1, argv.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not be read from VEKPASSFD"), std::string::npos);
    EXPECT_EQ(vek::given_pass_phrases, nullptr);

    // End of input at once is an empty line: the empty pass phrase.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    setenv("VEKPASSFD", std::to_string(fds[0]).c_str(), 1);
    vek::gather_pass_phrases(1, argv.data());
    EXPECT_EQ(keys_of(vek::given_pass_phrases), std::vector<std::string>{md5_of("")});
    ::close(fds[0]);
}

TEST_F(PassPhrases, DescriptorThatIsNoNumberIsIgnored) {
    // A lax conversion such as atoi would make this 0, which is standard input.
    setenv("VEKPASSFD", "abc", 1);
    std::vector<std::string> args = {"vek"};
    std::vector<char*> argv = {args[0].data(), nullptr};
    vek::gather_pass_phrases(1, argv.data());
    EXPECT_EQ(vek::given_pass_phrases, nullptr);
}

}  // namespace

namespace {

TEST_F(PassPhrases, GroupedZOptionIsTakenAndBlankedByTheOptionLoop) {
    std::string grouped = "late phrase";
    std::string blanked = "      ";
    // A string of spaces only adds no key: the list checked below holds just the key of the second
    // call.
    vek::take_grouped_pass_phrase(blanked.data());  // the pre-scan had it
    vek::take_grouped_pass_phrase(grouped.data());
    EXPECT_EQ(keys_of(vek::given_pass_phrases), std::vector<std::string>{md5_of("late phrase")});
    EXPECT_EQ(grouped, std::string(11, ' '));
}

}  // namespace
