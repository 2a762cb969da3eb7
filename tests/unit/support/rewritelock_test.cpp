#include "support/rewritelock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "harness/capture.h"
#include "scratch.h"

using vektest::exists;
using vektest::scratch_dir;

namespace {

const char WAITING[] = "which another run is updating...\n";
const char GAVE_UP[] = "Gave up waiting for '";

// Another run's hold on the lock of `file`: its own open of the lock file.
struct foreign_hold {
    int fd;
    explicit foreign_hold(const std::string& file) {
        fd = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~foreign_hold() { release(); }
};

bool same_file(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

TEST(RewriteLock, HeldWhileTakenThenItsFileIsRemoved) {
    scratch_dir dir;
    const std::string ring = dir / "pubring.vek";
    {
        vek::rewrite_lock lock;
        ASSERT_EQ(vek::lock_for_rewrite(lock, ring.c_str()), 0);
        EXPECT_TRUE(same_file(lock.fd, ring + ".lock"));
        EXPECT_EQ(vektest::mode_of(ring + ".lock"), 0600u);
        // Nobody else gets it meanwhile, not even another open in this process.
        int other = ::open((ring + ".lock").c_str(), O_RDONLY);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }
    EXPECT_FALSE(exists(ring + ".lock"));  // released by going out of scope
}

TEST(RewriteLock, AHoldThatLastsGivesUpAfterTheTimeoutWithAMessage) {
    scratch_dir dir;
    const std::string ring = dir / "secring.vek";
    foreign_hold other(ring);
    vektest::message_capture said;
    vek::rewrite_lock lock;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vek::lock_for_rewrite_waiting(lock, ring.c_str(), 100, 400), vek::LOCK_TIMED_OUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    EXPECT_EQ(lock.fd, -1);
    const std::string text = said.take();
    EXPECT_NE(text.find("Waiting for '" + ring + "', " + WAITING), std::string::npos) << text;
    EXPECT_NE(text.find(std::string(GAVE_UP) + ring + "', which another run is still updating.\n"), std::string::npos)
        << text;
    EXPECT_TRUE(exists(ring + ".lock"));  // the other run's file is left alone
}

TEST(RewriteLock, AShortHoldIsWaitedOutAndOnlyALongOneIsAnnounced) {
    struct {
        int hold_ms;
        bool announced;
    } cases[] = {{0, false}, {600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold_ms);
        scratch_dir dir;
        const std::string ring = dir / "pubring.vek";
        foreign_hold other(ring);
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hold_ms));
            other.release();
        });
        if (c.hold_ms == 0) releaser.join();
        vektest::message_capture said;
        vek::rewrite_lock lock;
        EXPECT_EQ(vek::lock_for_rewrite_waiting(lock, ring.c_str(), 200, 10000), 0);
        if (releaser.joinable()) releaser.join();
        EXPECT_TRUE(same_file(lock.fd, ring + ".lock"));
        EXPECT_EQ(said.take().find(WAITING) != std::string::npos, c.announced);
    }
}

TEST(RewriteLock, ALockFileRemovedByItsHolderIsOpenedAfresh) {
    // The waiter opened the file its holder then removes: a lock taken on that
    // orphan would exclude nobody, so the waiter starts again on the new name.
    scratch_dir dir;
    const std::string ring = dir / "pubring.vek";
    vek::rewrite_lock first;
    ASSERT_EQ(vek::lock_for_rewrite(first, ring.c_str()), 0);
    vek::rewrite_lock second;
    int rc = -99;
    std::thread waiter([&] { rc = vek::lock_for_rewrite_waiting(second, ring.c_str(), 5000, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vek::unlock_after_rewrite(first);
    waiter.join();
    ASSERT_EQ(rc, 0);
    EXPECT_TRUE(same_file(second.fd, ring + ".lock"));
    // And it really excludes the next one.
    vek::rewrite_lock third;
    vektest::message_capture said;
    EXPECT_EQ(vek::lock_for_rewrite_waiting(third, ring.c_str(), 5000, 100), vek::LOCK_TIMED_OUT);
}

TEST(RewriteLock, PairTakesBothOrNeitherAndOneFileOnce) {
    scratch_dir dir;
    const std::string sec = dir / "secring.vek", pub = dir / "pubring.vek";
    {
        vek::rewrite_lock a, b;
        ASSERT_EQ(vek::lock_pair_for_rewrite(a, sec.c_str(), b, pub.c_str()), 0);
        EXPECT_TRUE(same_file(a.fd, sec + ".lock"));
        EXPECT_TRUE(same_file(b.fd, pub + ".lock"));
    }
    {
        // Both names the same keyring: one lock, or the run would wait for itself.
        vek::rewrite_lock a, b;
        ASSERT_EQ(vek::lock_pair_for_rewrite(a, pub.c_str(), b, pub.c_str()), 0);
        EXPECT_TRUE(same_file(a.fd, pub + ".lock"));
        EXPECT_EQ(b.fd, -1);
    }
    {
        // The lock taken second (its name sorts last) cannot be made: the first
        // is given back.
        const std::string nowhere = dir / "zz-missing/pubring.vek";
        vek::rewrite_lock a, b;
        EXPECT_EQ(vek::lock_pair_for_rewrite(a, sec.c_str(), b, nowhere.c_str()), vek::LOCK_CANNOT_OPEN);
        EXPECT_EQ(a.fd, -1);
        EXPECT_EQ(b.fd, -1);
        EXPECT_FALSE(exists(sec + ".lock"));
    }
}

TEST(RewriteLock, APlantedSymbolicLinkIsNeverFollowed) {
    scratch_dir dir;
    const std::string ring = dir / "pubring.vek";
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (ring + ".lock").c_str()), 0);
    vek::rewrite_lock lock;
    EXPECT_EQ(vek::lock_for_rewrite(lock, ring.c_str()), vek::LOCK_CANNOT_OPEN);
    EXPECT_FALSE(exists(dir / "elsewhere"));
}

}  // namespace
