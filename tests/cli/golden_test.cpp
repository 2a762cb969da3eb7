// The whole program against checked-in transcripts: the key directory and
// messages of tests/fixtures/golden, made by its script with the test build
// (whose clocks and random source VEK_TEST_CLOCK fixes), decode to what the
// table `cases` and the files of expected/ say, byte for byte, with a
// unified diff on a mismatch. The script makes the same bytes when run
// again, and the shipped program ignores the variable.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/vek_run.h"

namespace {

using vektest::has;
using vektest::KeyDir;

const std::string GOLDEN = std::string(VEK_TEST_FIXTURES) + "/golden";

bool file_exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
}

// The names of the files in `dir`, sorted, without . and ..
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// "diff -u" of the file `expected` against the bytes `actual`, for the
// failure message.
std::string unified_diff(const std::string& expected, const std::string& actual) {
    KeyDir scratch;
    scratch.write("actual", actual);
    const std::string command =
        "diff -u --label '" + expected + "' --label actual '" + expected + "' '" + scratch.path("actual") + "' 2>&1";
    std::string text;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
        ::pclose(p);
    }
    return text;
}

// `actual` equals the file `expected`; otherwise the failure shows their diff.
void expect_same(const std::string& expected, const std::string& actual) {
    EXPECT_TRUE(file_exists(expected)) << expected << " is missing";
    if (vektest::file_bytes(expected) != actual) ADD_FAILURE() << unified_diff(expected, actual);
}

// One line of the table `cases`.
struct Case {
    std::string name;
    int status = 0;
    std::string output;  // the file the run writes, or empty
    std::string equals;  // the file of messages/ it must equal
    std::vector<std::string> args;
};

struct Table {
    std::string clock;  // the VEK_TEST_CLOCK of the runs
    std::vector<Case> cases;
};

std::vector<std::string> split(const std::string& line, char at) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t bar; (bar = line.find(at, from)) != std::string::npos; from = bar + 1)
        fields.push_back(line.substr(from, bar - from));
    fields.push_back(line.substr(from));
    return fields;
}

Table read_cases() {
    Table table;
    const std::string text = vektest::file_bytes(GOLDEN + "/cases");
    for (const std::string& line : split(text, '\n')) {
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> f = split(line, '|');
        if (f[0] == "clock" && f.size() == 2) {
            table.clock = f[1];
            continue;
        }
        if (f.size() < 3) {
            ADD_FAILURE() << "cases: malformed line: " << line;
            continue;
        }
        Case c{.name = f[0], .status = std::stoi(f[1]), .args = {f.begin() + 3, f.end()}};
        if (f[2] != "-") {
            const std::size_t eq = f[2].find('=');
            c.output = f[2].substr(0, eq);
            c.equals = eq == std::string::npos ? "" : f[2].substr(eq + 1);
        }
        table.cases.push_back(c);
    }
    return table;
}

// A fresh key directory holding the golden keys and messages; returns the
// names it holds.
std::set<std::string> golden_key_dir(const KeyDir& dir) {
    std::set<std::string> names;
    for (const char* room : {"keys", "messages"}) {
        for (const std::string& name : names_in(GOLDEN + "/" + room)) {
            dir.write(name, vektest::file_bytes(GOLDEN + "/" + room + "/" + name), 0600);
            names.insert(name);
        }
    }
    return names;
}

// `text` with every occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

vektest::Run testclock_vek(const KeyDir& dir, const std::string& clock, std::vector<std::string> args) {
    return vektest::run(dir, VEK_TESTCLOCK_BIN,
                        {.args = std::move(args), .env = {{"VEK_TEST_CLOCK", clock}}, .terminal = false});
}

TEST(GoldenCli, EveryRunPrintsItsTranscript) {
    const Table table = read_cases();
    ASSERT_FALSE(table.clock.empty()) << "cases: no clock line";
    ASSERT_GE(table.cases.size(), 8u);
    for (const Case& c : table.cases) {
        SCOPED_TRACE(c.name);
        KeyDir dir;
        const std::set<std::string> before = golden_key_dir(dir);
        const vektest::Run r = testclock_vek(dir, table.clock, c.args);
        EXPECT_EQ(r.status, c.status) << r.all();
        // The key directory's name differs at every run.
        expect_same(GOLDEN + "/expected/" + c.name + ".out", replaced(r.out, dir.dir, "@KEYDIR@"));
        expect_same(GOLDEN + "/expected/" + c.name + ".err", replaced(r.err, dir.dir, "@KEYDIR@"));
        std::set<std::string> after(before);
        if (!c.output.empty()) {
            after.insert(c.output);
            EXPECT_TRUE(dir.read(c.output) == vektest::file_bytes(GOLDEN + "/messages/" + c.equals)) << c.output;
        }
        const std::vector<std::string> left = dir.list();
        EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), after);
    }
}

// The forgery differs from a message signed by the golden key in one byte of
// its text: with that byte put back, the signature is good.
TEST(GoldenCli, ForgeryIsOneByteAwayFromAGoodSignature) {
    const Table table = read_cases();
    KeyDir dir;
    golden_key_dir(dir);
    std::string forged = dir.read("forged.vek");
    const std::size_t at = forged.find("folden message");
    ASSERT_NE(at, std::string::npos);
    const vektest::Run bad = testclock_vek(dir, table.clock, {"forged.vek", "-o", "bad"});
    EXPECT_EQ(bad.status, 1) << bad.all();
    EXPECT_TRUE(has(bad.out, "WARNING: Bad signature, doesn't match file contents!")) << bad.out;

    forged[at] = 'g';
    dir.write("mended.vek", forged);
    const vektest::Run good = testclock_vek(dir, table.clock, {"mended.vek", "-o", "good"});
    EXPECT_EQ(good.status, 0) << good.all();
    EXPECT_TRUE(has(good.out, "Good signature from user \"Golden Test <golden@example.org>\".\n")) << good.out;
    EXPECT_TRUE(dir.read("good") == vektest::file_bytes(GOLDEN + "/messages/msg.txt"));
}

// The script, run again with the test build, writes every checked-in file
// with the same bytes, and no other file.
TEST(GoldenCli, TheScriptMakesTheSameBytesAgain) {
    KeyDir dir;
    const vektest::Run r =
        vektest::run(dir, GOLDEN + "/make.sh", {.args = {VEK_TESTCLOCK_BIN, dir.path("made")}, .terminal = false});
    ASSERT_EQ(r.status, 0) << r.all();
    for (const char* room : {"keys", "messages", "expected"}) {
        SCOPED_TRACE(room);
        const std::string checked_in = GOLDEN + "/" + room;
        const std::string made = dir.path("made") + "/" + room;
        EXPECT_EQ(names_in(made), names_in(checked_in));
        for (const std::string& name : names_in(made)) {
            SCOPED_TRACE(name);
            const std::string bytes = vektest::file_bytes(made + "/" + name);
            if (std::string(room) == "expected") {
                expect_same(checked_in + "/" + name, bytes);
            } else {
                EXPECT_TRUE(bytes == vektest::file_bytes(checked_in + "/" + name)) << "the bytes differ";
            }
        }
    }
}

// "Current time: ..." as the banner shows it for the calendar second `t`.
std::string banner_time(std::time_t t) {
    t = (t / 60 * 60) + ((t % 60) >= 30 ? 60 : 0);  // rounded to the nearest minute
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, "Current time: %Y/%m/%d %H:%M GMT\n", &tm);
    return text;
}

// The shipped program has no test clock: it reads the real clock and the
// real random source whatever VEK_TEST_CLOCK says, so the same encryption
// from the same seed file differs from run to run; the test build repeats it.
TEST(GoldenCli, ShippedProgramIgnoresTheTestClock) {
    const std::string shipped = vektest::file_bytes(VEK_BIN);
    ASSERT_FALSE(shipped.empty());
    EXPECT_FALSE(has(shipped, "VEK_TEST_CLOCK"));
    EXPECT_TRUE(has(vektest::file_bytes(VEK_TESTCLOCK_BIN), "VEK_TEST_CLOCK"));

    const std::string fixed = "1798000000";  // 2026/12/23 04:27 GMT
    struct Build {
        const char* binary;
        bool repeats;
    };
    for (const Build& b : {Build{VEK_BIN, false}, Build{VEK_TESTCLOCK_BIN, true}}) {
        SCOPED_TRACE(b.binary);
        std::string made[2];
        for (std::string& bytes : made) {
            KeyDir dir;
            vektest::give_seed(dir);
            dir.write("letter.txt", "the same letter\n");
            const std::time_t start = std::time(nullptr);
            const vektest::Run r = vektest::run(dir, b.binary,
                                                {.args = {"-c", "letter.txt", "-z", "same pass"},
                                                 .env = {{"VEK_TEST_CLOCK", fixed}},
                                                 .terminal = false});
            const std::time_t end = std::time(nullptr);
            ASSERT_EQ(r.status, 0) << r.all();
            if (b.repeats) {
                EXPECT_TRUE(has(r.err, "Current time: 2026/12/23 04:27 GMT\n")) << r.err;
            } else {
                EXPECT_TRUE(has(r.err, banner_time(start)) || has(r.err, banner_time(end))) << r.err;
            }
            bytes = dir.read("letter.vek");
            ASSERT_FALSE(bytes.empty());
        }
        EXPECT_EQ(made[0] == made[1], b.repeats);
    }
}

}  // namespace
