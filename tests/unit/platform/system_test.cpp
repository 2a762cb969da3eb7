/*
 * Exercises the platform layer against the real system: file creation modes, random bytes, clocks
 * and break signals. The file tests work in a scratch directory that removes itself, and read
 * modes back with stat instead of trusting return values alone. The signal tests run their bodies
 * in a child process, because they change signal dispositions and end the process; the exit code
 * tells the parent how far the child came.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "platform/fileops.h"
#include "platform/osrandom.h"
#include "platform/signals.h"
#include "support/exit.h"
#include "support/globals.h"

namespace {

struct scratch {
    std::string path;
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and it creates
    // the directory with mode 0700.
    scratch() {
        std::string t = "/tmp/vekplat.XXXXXX";
        if (mkdtemp(t.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
        path = t;
    }
    ~scratch() {
        std::error_code ec;
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const char* name) const { return path + "/" + name; }
};

// Returns 0 when stat fails, so a missing file can't pass for one with mode 0600. The mask drops
// the file type and the set-ID and sticky bits.
unsigned mode_of(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777u) : 0u;
}

TEST(Files, PrivateCreationRefusesExistingNamesAndLinks) {
    scratch dir;
    // Under this umask a plain fopen would create 0644 (0666 without 022). Finding 0600 below
    // therefore shows that the mode was asked for at creation.
    umask(022);
    int fd = vek::create_private_file((dir / "new").c_str());
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    EXPECT_EQ(vek::create_private_file((dir / "new").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);

    // The link dangles: its target does not exist. An open that followed it would create the
    // target, so the test checks both the refusal and that no target appeared.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(vek::create_private_stream((dir / "link").c_str(), "w+b"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));

    std::FILE* f = vek::create_private_stream((dir / "stream").c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("data", f), 1);
    EXPECT_EQ(vek::sync_stream(f), 0);
    std::fclose(f);
    EXPECT_EQ(mode_of(dir / "stream"), 0600u);
    EXPECT_EQ(vek::sync_path((dir / "stream").c_str()), 0);
    EXPECT_EQ(vek::sync_directory_of((dir / "stream").c_str()), 0);
    EXPECT_EQ(vek::sync_directory_of("relative-name"), 0);  // the current directory
}

TEST(Files, WritingKeepsAnExistingModeAndSetsANewOne) {
    scratch dir;
    umask(022);
    std::FILE* f = vek::open_for_writing((dir / "fresh").c_str(), 0600);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);

    // The mode is widened to 0644 first, so that reopening with 0600 would show up as a change if
    // the mode argument were applied to an existing file.
    ASSERT_EQ(vek::set_file_mode((dir / "fresh").c_str(), 0644), 0);
    f = vek::open_for_writing((dir / "fresh").c_str(), 0600);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    mode_t m = 0;
    ASSERT_EQ(vek::file_mode((dir / "fresh").c_str(), &m), 0);
    EXPECT_EQ(m, 0644u);
    EXPECT_EQ(vek::file_mode((dir / "absent").c_str(), &m), -1);
    EXPECT_TRUE(vek::file_exists((dir / "fresh").c_str()));
    EXPECT_FALSE(vek::file_exists((dir / "absent").c_str()));
}

TEST(Files, PrivateDirectory) {
    scratch dir;
    EXPECT_EQ(vek::make_private_directory((dir / "d").c_str()), 0);
    EXPECT_EQ(mode_of(dir / "d"), 0700u);
    // An existing directory counts as success, so callers may repeat the call. A regular file of
    // that name or a missing parent gives -1.
    EXPECT_EQ(vek::make_private_directory((dir / "d").c_str()), 0);
    std::FILE* f = std::fopen((dir / "file").c_str(), "w");
    std::fclose(f);
    EXPECT_EQ(vek::make_private_directory((dir / "file").c_str()), -1);
    EXPECT_EQ(vek::make_private_directory((dir / "no/such").c_str()), -1);
}

// Two 64-byte fills agree with probability 2^-512, so equal buffers mean that they were not filled
// with random bytes.
TEST(OsRandom, FillsWholeBuffersDifferently) {
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(vek::os_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(vek::os_random_bytes(b, sizeof b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    unsigned char zero[32] = {};
    EXPECT_NE(std::memcmp(a + 32, zero, 32), 0);  // the tail is filled too
    EXPECT_EQ(vek::os_random_bytes(a, 0), 0);
}

TEST(Clocks, CalendarAndMonotonic) {
    std::uint32_t now = vek::calendar_time();
    EXPECT_GT(now, 1600000000u);  // after September 2020
    std::uint64_t m1 = vek::monotonic_ns();
    // The volatile sink keeps the compiler from dropping the loop, so measurable time passes
    // between the two readings.
    volatile unsigned sink = 0;
    for (unsigned i = 0; i < 2000000; ++i) sink = sink + i;
    std::uint64_t m2 = vek::monotonic_ns();
    EXPECT_GT(m2, m1);
    EXPECT_GT(vek::process_clock_ns(), 0u);
}

// Does nothing; its address serves as a recognisable earlier handler for SIGHUP.
void handler_probe(int) {}

// SIGTERM is put back to its default first, since a signal ignored on entry may stay ignored. If
// the handler returned, the child would run off the end of the block and the test would fail.
TEST(Signals, BreakEndsTheRunThroughTheUserBreak) {
    vek::message_stream = stderr;
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_DFL);
            vek::install_break_handlers(vek::on_break_signal);
            std::raise(SIGTERM);
        },
        testing::ExitedWithCode(6), "Stopped at user request");
}

// Exit code 42 needs three things: SIGINT still ignored, SIGHUP's earlier handler replaced, and
// the raised SIGINT without effect. A failed check gives 1, and a SIGINT that reached the break
// handler would end the child before _Exit.
TEST(Signals, IgnoredSignalsStayIgnored) {
    EXPECT_EXIT(
        {
            std::signal(SIGINT, SIG_IGN);
            std::signal(SIGHUP, handler_probe);
            vek::install_break_handlers(vek::on_break_signal);
            struct sigaction now = {};
            sigaction(SIGINT, nullptr, &now);
            bool int_ignored = now.sa_handler == SIG_IGN;
            sigaction(SIGHUP, nullptr, &now);
            bool hup_taken = now.sa_handler != SIG_IGN && now.sa_handler != handler_probe;
            std::raise(SIGINT);  // ignored: the run goes on
            std::_Exit(int_ignored && hup_taken ? 42 : 1);
        },
        testing::ExitedWithCode(42), "");
}

TEST(Signals, HeldSignalsWaitUntilTheEnd) {
    EXPECT_EXIT(
        {
            vek::install_break_handlers(vek::on_break_signal);
            vek::hold_break_signals();
            std::raise(SIGINT);
            std::_Exit(43);  // still here: the signal is pending, not delivered
        },
        testing::ExitedWithCode(43), "");
}

}  // namespace
