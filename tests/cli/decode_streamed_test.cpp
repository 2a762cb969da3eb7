// Decoding an encrypted message, compressed or not, writes its plaintext nowhere but
// into the file that becomes the output: traced with strace, every file the
// run writes in the key directory is the output, a file renamed to it, or
// the random seed. A run with diagnostics (-l) takes the staged decoding,
// whose layer files the same check catches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::KeyDir;
using vektest::random_bytes;
using vektest::vek;

constexpr const char* STRACE = "/usr/bin/strace";

std::string text_of(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i) s += "line " + std::to_string(i * 7919 % 100003) + " of the text\n";
    return s;
}

struct traced_writes {
    std::map<std::string, long long> bytes;      // bytes asked to be written, per file
    std::map<std::string, std::string> renamed;  // file name -> the name it was renamed to
};

// The writes to files and the renames of a trace made with -f -y.
traced_writes read_trace(const std::string& log, const std::string& dir) {
    traced_writes t;
    std::ifstream in(log);
    const std::regex write_call(R"re(write\(\d+<([^>]*)>, .*, (\d+)(\) = | <unfinished))re");
    const std::regex rename_call(R"re(rename\("([^"]*)", "([^"]*)"\))re");
    const auto absolute = [&](const std::string& name) { return name[0] == '/' ? name : dir + "/" + name; };
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, write_call)) {
            t.bytes[m[1]] += std::stoll(m[2]);
        } else if (std::regex_search(line, m, rename_call)) {
            t.renamed[absolute(m[1])] = absolute(m[2]);
        }
    }
    return t;
}

// Files of `dir` that received more than `limit` bytes and were neither the
// output nor renamed to it nor the seed file.
std::set<std::string> stray_files(const traced_writes& t, const std::string& dir, const std::string& output,
                                  long long limit) {
    std::set<std::string> stray;
    for (const auto& [path, n] : t.bytes) {
        if (path.rfind(dir + "/", 0) != 0 || n <= limit) continue;
        const auto r = t.renamed.find(path);
        const std::string final_name = r == t.renamed.end() ? path : r->second;
        if (final_name != dir + "/" + output && final_name != dir + "/randseed.bin") stray.insert(path);
    }
    return stray;
}

TEST(StreamedDecode, PlaintextGoesOnlyToTheOutput) {
    if (access(STRACE, X_OK) != 0) GTEST_SKIP() << "strace is not installed: the write trace cannot be taken";
    struct content {
        const char* label;
        std::string bytes;
        std::vector<std::string> extra;
    };
    const content cases[] = {
        {"binary", random_bytes(3 << 20, 5), {}},
        {"text", text_of(200000), {"-t"}},
        {"uncompressed", random_bytes(1 << 20, 6), {"+COMPRESS=off"}},
    };
    for (const content& c : cases) {
        SCOPED_TRACE(c.label);
        KeyDir dir;
        vektest::give_seed(dir);
        dir.write("data.bin", c.bytes);
        std::vector<std::string> args = {"-c", "data.bin", "-z", "pw one"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        vektest::Run enc = vek(dir, args, {.terminal = false});
        ASSERT_EQ(enc.status, 0) << enc.all();
        const std::string log = dir.path("trace.log");
        for (bool staged : {false, true}) {
            SCOPED_TRACE(staged ? "staged (-l)" : "streamed");
            std::remove(dir.path("data").c_str());
            vektest::Options opt{.terminal = false};
            opt.args = {"-f", "-qq", "-y", "-o", log, "-e", "trace=write,rename", VEK_BIN, "data.vek", "-z", "pw one"};
            if (staged) opt.args.push_back("-l");
            vektest::Run dec = vektest::run(dir, STRACE, opt);
            if (!staged && dec.status != 0 && vektest::has(dec.err, "ptrace"))
                GTEST_SKIP() << "strace cannot trace here: " << dec.err;
            ASSERT_EQ(dec.status, 0) << dec.all();
            ASSERT_EQ(dir.read("data"), c.bytes);
            const traced_writes t = read_trace(log, dir.dir);
            ASSERT_FALSE(t.bytes.empty()) << "the trace shows no writes at all";
            const auto stray = stray_files(t, dir.dir, "data", 4096);
            if (staged) {
                EXPECT_FALSE(stray.empty()) << "the staged decoding writes its layers to files of their own";
            } else {
                EXPECT_TRUE(stray.empty()) << *stray.begin();
            }
        }
    }
}

}  // namespace
