/*
 * Tests the table of temporary files: how names are chosen and created, how files are removed or
 * scrubbed, and how a finished one is moved to its final name. The tests use real files in two
 * scratch directories and look at both the disk and the global slot table, where flags of 0 mark a
 * free slot. A file normally goes from tempfile, through a write by the test, to rmtemp, savetemp
 * or replace_with_backup, which release its slot when they succeed. The table, home, prefix and
 * TMP directory are global, so the fixture sets them anew for each test.
 */
#include "support/tempfiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/dirwatch.h"
#include "scratch.h"
#include "support/copy.h"
#include "support/globals.h"

using vektest::exists;
using vektest::mode_of;
using vektest::read_file;
using vektest::scratch_dir;
using vektest::write_file;

namespace {

// `dir` plays the directory of the user's file and `tmp` the TMP directory. They are separate so
// that a returned path shows which of the two was chosen.
class TempFiles : public ::testing::Test {
  protected:
    scratch_dir dir;
    scratch_dir tmp;

    void SetUp() override {
        vek::reset_settings();
        // Only the table entries are dropped here; files they may have named are not touched.
        for (auto& s : vek::temp_slots) s.flags = 0;
        ASSERT_EQ(vek::set_tmp_directory(tmp.path.c_str()), 0);
        vek::set_temp_home((dir / "letter.asc").c_str());
    }
    void TearDown() override {
        // The files must be removed before the flags are cleared, since a slot with flags 0 is no
        // longer known to hold a file. The scratch directories go later, when the fixture is
        // destroyed.
        vek::remove_all_temps();
        for (auto& s : vek::temp_slots) s.flags = 0;
        ASSERT_EQ(vek::set_tmp_directory(""), 0);
    }
};

TEST_F(TempFiles, EightSlotsWithPrivateNumberedFilesThenNone) {
    std::vector<std::string> names;
    for (int i = 0; i < vek::MAX_TEMPFILES; ++i) {
        const char* t = vek::tempfile(vek::TEMP_WIPE);
        ASSERT_NE(t, nullptr);
        names.emplace_back(t);
    }
    for (int i = 0; i < vek::MAX_TEMPFILES; ++i) {
        char expected[16];
        // In an empty directory the number follows the order of the calls, so the first file is
        // "letter.$00" and the next "letter.$01".
        std::snprintf(expected, sizeof expected, "letter.$%02d", i);
        EXPECT_EQ(names[i], dir / expected);
        EXPECT_EQ(mode_of(names[i]), 0600u);
        EXPECT_EQ(read_file(names[i]), "");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::tempfile(0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Out of temporary files"), std::string::npos);
    // Removing a file frees both its slot and its number, so the next request gets 03 again
    // although the table was full a moment before.
    vek::rmtemp(names[3].c_str());
    EXPECT_EQ(std::string(vek::tempfile(0)), dir / "letter.$03");
}

TEST_F(TempFiles, PlantedFileAndSymlinkAreNeverOpened) {
    write_file(dir / "letter.$00", "planted");
    write_file(tmp / "target", "victim");
    ASSERT_EQ(symlink((tmp / "target").c_str(), (dir / "letter.$01").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "nowhere").c_str(), (dir / "letter.$02").c_str()), 0);

    const char* t = vek::tempfile(vek::TEMP_WIPE);
    ASSERT_NE(t, nullptr);
    // Numbers 00 to 02 are taken by a file, a link to a file and a link to nothing, so the first
    // name that can be created is 03.
    EXPECT_EQ(std::string(t), dir / "letter.$03");
    EXPECT_EQ(read_file(dir / "letter.$00"), "planted");
    EXPECT_EQ(read_file(tmp / "target"), "victim");
    EXPECT_FALSE(exists(tmp / "nowhere"));  // a dangling link is not followed either

    // Removal goes by the table, so the planted entries survive although their names have the same
    // form as real temporary files.
    vek::rmtemp(t);
    vek::remove_all_temps();
    EXPECT_EQ(read_file(dir / "letter.$00"), "planted");
    EXPECT_EQ(read_file(tmp / "target"), "victim");
}

TEST_F(TempFiles, NumberOfALiveSlotIsSkippedEvenWhenItsFileIsGone) {
    std::string first = vek::tempfile(0);
    ASSERT_EQ(unlink(first.c_str()), 0);
    // Number 00 still belongs to the first slot. If only the disk were asked, two slots would get
    // the same name, and removing one would delete the other's file.
    EXPECT_EQ(std::string(vek::tempfile(0)), dir / "letter.$01");
}

TEST_F(TempFiles, PlacementByHomePrefixAndFlags) {
    vek::set_temp_home((dir / "averyveryverylongname.txt").c_str());
    // The prefix is the file name without its extension, cut to ten characters.
    EXPECT_STREQ(vek::temp_prefix, "averyveryv");
    EXPECT_EQ(std::string(vek::tempfile(0)), dir / "averyveryv.$00");
    // The number goes on to 01 although this directory is empty, because numbers are kept apart
    // across the live slots and not per directory.
    EXPECT_EQ(std::string(vek::tempfile(vek::TEMP_IN_TMPDIR)), tmp / "averyveryv.$01");

    vek::set_temp_home(nullptr);  // filter mode: beside nothing, in the TMP directory
    EXPECT_EQ(std::string(vek::temp_home), tmp.path + "/");
    EXPECT_EQ(std::string(vek::tempfile(0)), tmp / "averyveryv.$02");

    vek::set_temp_home("plain");  // no directory: the current one
    EXPECT_STREQ(vek::temp_home, "");
    EXPECT_STREQ(vek::temp_prefix, "plain");
}

TEST_F(TempFiles, TmpDirectoryGetsOneSeparator) {
    struct {
        const char* value;
        const char* expected;
    } cases[] = {{"/var/tmp", "/var/tmp/"}, {"/var/tmp/", "/var/tmp/"}, {"rel", "rel/"}, {"", ""}};
    for (const auto& c : cases) {
        ASSERT_EQ(vek::set_tmp_directory(c.value), 0);
        EXPECT_STREQ(vek::tmp_directory, c.expected) << c.value;
    }
    std::string huge(PATH_MAX, 'd');
    // A name of PATH_MAX characters leaves no room for the separator and the terminator, so it is
    // refused. The last row left the setting empty, and it must still be empty afterwards.
    EXPECT_EQ(vek::set_tmp_directory(huge.c_str()), -1);
    EXPECT_STREQ(vek::tmp_directory, "");
}

TEST_F(TempFiles, UnusableHomeFallsBackToTmpThenStops) {
    vek::set_temp_home((dir / "missing/letter.asc").c_str());
    // The home directory does not exist, so the file lands in the TMP directory even though the
    // flags did not ask for that.
    EXPECT_EQ(std::string(vek::tempfile(vek::TEMP_WIPE)), tmp / "letter.$00");

    ASSERT_EQ(vek::set_tmp_directory((tmp / "missing").c_str()), 0);
    // The call ends the process, so it runs in a child process; the runner survives and compares
    // the exit code and the text on standard error.
    EXPECT_EXIT((void)vek::tempfile(0), testing::ExitedWithCode(127), "Cannot create temporary file");
}

TEST_F(TempFiles, RemovalScrubsWipedFilesAndLeavesOthersAlone) {
    std::string wiped = vek::tempfile(vek::TEMP_WIPE);
    std::string plain = vek::tempfile(0);
    const std::string secret(10000, 'S');
    write_file(wiped, secret);
    write_file(plain, secret);
    // A second link to each file shows what the removal did to its contents.
    ASSERT_EQ(link(wiped.c_str(), (tmp / "wiped-view").c_str()), 0);
    ASSERT_EQ(link(plain.c_str(), (tmp / "plain-view").c_str()), 0);

    vek::rmtemp(wiped.c_str());
    vek::rmtemp(plain.c_str());
    EXPECT_FALSE(exists(wiped));
    EXPECT_FALSE(exists(plain));
    std::string after = read_file(tmp / "wiped-view");
    // The same size without any run of the old letters shows that the contents were overwritten in
    // place. Merely cutting the file to nothing would fail the size check.
    EXPECT_EQ(after.size(), secret.size());
    EXPECT_EQ(after.find("SSSS"), std::string::npos);
    EXPECT_EQ(read_file(tmp / "plain-view"), secret);

    write_file(dir / "input.txt", "mine");
    vek::rmtemp((dir / "input.txt").c_str());  // not a temporary file
    EXPECT_EQ(read_file(dir / "input.txt"), "mine");
}

TEST_F(TempFiles, RemoveAllEmptiesTheTable) {
    std::vector<std::string> names;
    // The middle file is to be wiped and its neighbours are not, so one call has to handle both
    // kinds.
    for (int i = 0; i < 3; ++i) names.emplace_back(vek::tempfile(i == 1 ? vek::TEMP_WIPE : 0));
    vek::remove_all_temps();
    for (const auto& n : names) EXPECT_FALSE(exists(n)) << n;
    for (const auto& s : vek::temp_slots) EXPECT_EQ(s.flags, 0u);
}

// The break handler's removal uses raw calls only, but must leave exactly
// what the ordinary removal leaves: the same pattern over wiped files, the
// others untouched, an empty table.
TEST_F(TempFiles, RemovalFromTheBreakHandlerScrubsTheSameWay) {
    std::string wiped = vek::tempfile(vek::TEMP_WIPE);
    std::string plain = vek::tempfile(0);
    const std::string secret(20000, 'S');
    write_file(wiped, secret);
    write_file(plain, secret);
    ASSERT_EQ(link(wiped.c_str(), (tmp / "wiped-view").c_str()), 0);
    ASSERT_EQ(link(plain.c_str(), (tmp / "plain-view").c_str()), 0);
    write_file(tmp / "reference", secret);
    // The ordinary scrub of a file with the same contents and size supplies the bytes expected
    // from the signal version.
    ASSERT_EQ(vek::scrub_file((tmp / "reference").c_str()), 0);

    vek::remove_all_temps_in_signal();
    EXPECT_FALSE(exists(wiped));
    EXPECT_FALSE(exists(plain));
    EXPECT_EQ(read_file(tmp / "wiped-view"), read_file(tmp / "reference"));
    EXPECT_EQ(read_file(tmp / "plain-view"), secret);
    for (const auto& s : vek::temp_slots) EXPECT_EQ(s.flags, 0u);
}

// TMP from the environment comes first, then the configured directory, then TMPDIR. An empty TMP
// counts as unset, as the fifth row shows.
TEST_F(TempFiles, EnvironmentOrderOfTheTemporaryDirectory) {
    struct {
        const char* configured;  // TMP from the configuration file, "" for none
        const char* tmp;         // TMP in the environment, nullptr for unset
        const char* tmpdir;      // TMPDIR in the environment
        const char* expected;
    } cases[] = {
        {"", "/env/tmp", "/env/tmpdir", "/env/tmp/"}, {"/conf/", "/env/tmp", "/env/tmpdir", "/env/tmp/"},
        {"/conf/", nullptr, "/env/tmpdir", "/conf/"}, {"", nullptr, "/env/tmpdir", "/env/tmpdir/"},
        {"", "", "/env/tmpdir", "/env/tmpdir/"},      {"", nullptr, nullptr, ""},
    };
    // The test runner's own values come back afterwards.
    const char* tmp0 = std::getenv("TMP");
    const char* tmpdir0 = std::getenv("TMPDIR");
    // The values are copied because setenv and unsetenv may invalidate what getenv returned. Later
    // the pointers are only tested for null, which tells an unset variable from an empty one.
    const std::string saved_tmp = tmp0 ? tmp0 : "", saved_tmpdir = tmpdir0 ? tmpdir0 : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + "|" + (c.tmp ? c.tmp : "unset") + "|" +
                     (c.tmpdir ? c.tmpdir : "unset"));
        // The configured value has to be set first, because the environment call decides whether
        // to replace the directory already in force.
        ASSERT_EQ(vek::set_tmp_directory(c.configured), 0);
        if (c.tmp)
            setenv("TMP", c.tmp, 1);
        else
            unsetenv("TMP");
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        vek::set_tmp_directory_from_environment();
        EXPECT_EQ(std::string(vek::tmp_directory), c.expected);
    }
    if (tmp0)
        setenv("TMP", saved_tmp.c_str(), 1);
    else
        unsetenv("TMP");
    if (tmpdir0)
        setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(TempFiles, SavetempMovesAndReleases) {
    std::string t = vek::tempfile(vek::TEMP_WIPE);
    write_file(t, "result");
    // The same name: nothing to do.
    EXPECT_EQ(vek::savetemp(t.c_str(), t.c_str(), vek::existing_output::ask), std::string(t));
    EXPECT_EQ(read_file(t), "result");

    std::string out = dir / "letter.txt";
    const char* saved = vek::savetemp(t.c_str(), out.c_str(), vek::existing_output::ask);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(std::string(saved), out);
    // The file was created with TEMP_WIPE, yet its contents arrive whole: a file moved to its
    // final name is not scrubbed.
    EXPECT_EQ(read_file(out), "result");
    EXPECT_FALSE(exists(t));
    vek::rmtemp(t.c_str());  // already moved: the table no longer knows it
    vek::remove_all_temps();
    EXPECT_EQ(read_file(out), "result");
}

TEST_F(TempFiles, SavetempOntoAnExistingFileInBatchModeKeepsBoth) {
    std::string t = vek::tempfile(0);
    write_file(t, "new");
    write_file(dir / "letter.txt", "old");
    // In batch mode nobody can be asked, so the existing file counts as a refusal: the call
    // returns null and leaves both files as they were. The next SetUp resets the setting.
    vek::settings.BATCHMODE = true;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::savetemp(t.c_str(), (dir / "letter.txt").c_str(), vek::existing_output::ask), nullptr);
    std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("already exists"), std::string::npos);
    EXPECT_EQ(read_file(dir / "letter.txt"), "old");
    EXPECT_EQ(read_file(t), "new");
    // Slot 0 is the right one to look at because the fixture emptied the table and this test
    // created a single file.
    EXPECT_NE(vek::temp_slots[0].flags, 0u);  // still registered, removed at exit

    // A name its caller has settled already is replaced without a question.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const char* placed = vek::savetemp(t.c_str(), (dir / "letter.txt").c_str(), vek::existing_output::settled);
    said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(said.find("already exists"), std::string::npos) << said;
    EXPECT_EQ(read_file(dir / "letter.txt"), "new");
}

TEST_F(TempFiles, ReplaceWithBackupKeepsOldRingAndItsMode) {
    std::string ring = dir / "pubring.vek";
    write_file(ring, "old ring");
    ASSERT_EQ(chmod(ring.c_str(), 0640), 0);
    write_file(dir / "pubring.bak", "older ring");
    // With the ring as home, the temporary file is created beside it, in the same directory.
    vek::set_temp_home(ring.c_str());
    std::string t = vek::tempfile(0);
    write_file(t, "new ring");

    EXPECT_EQ(vek::replace_with_backup(t.c_str(), ring.c_str()), 0);
    EXPECT_EQ(read_file(ring), "new ring");
    // The temporary file was created with mode 0600, so 0640 shows that the old ring's mode was
    // carried over to the new one.
    EXPECT_EQ(mode_of(ring), 0640u);
    // The previous backup, "older ring", is overwritten: one generation is kept.
    EXPECT_EQ(read_file(dir / "pubring.bak"), "old ring");
    EXPECT_FALSE(exists(t));
    for (const auto& s : vek::temp_slots) EXPECT_EQ(s.flags, 0u);
}

TEST_F(TempFiles, ReplaceWithBackupFromAnotherFileSystemEndsWithARename) {
    // A copy written straight into the keyring's name could be cut short by a
    // crash: the copy is made beside it and renamed over it, for an existing
    // ring and a new one alike.
    scratch_dir shm("/dev/shm");
    struct stat a, b;
    ASSERT_EQ(stat(shm.path.c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path.c_str(), &b), 0);
    // On a shared file system a plain rename would do, and the copy this test is about would not
    // take place.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the file system of " << dir.path;
    ASSERT_EQ(vek::set_tmp_directory(shm.path.c_str()), 0);
    std::string ring = dir / "secring.vek";
    write_file(ring, "old secret ring");
    ASSERT_EQ(chmod(ring.c_str(), 0600), 0);

    for (const char* name : {"secring.vek", "new.vek"}) {
        SCOPED_TRACE(name);
        std::string dest = dir / name;
        std::string t = vek::tempfile(vek::TEMP_IN_TMPDIR | vek::TEMP_WIPE);
        ASSERT_EQ(t.rfind(shm.path, 0), 0u);
        write_file(t, "new secret ring");
        // The watch starts after the old ring has been written, so that setup write is not
        // mistaken for a write by the replacement.
        vektest::DirWatch watch(dir.path);
        ASSERT_TRUE(watch.ok());

        EXPECT_EQ(vek::replace_with_backup(t.c_str(), dest.c_str()), 0);
        const auto seen = watch.events();
        EXPECT_TRUE(vektest::DirWatch::renamed_into_place(seen, name));
        EXPECT_FALSE(vektest::DirWatch::written_in_place(seen, name));
        EXPECT_EQ(read_file(dest), "new secret ring");
        // Both names end with 0600: "secring.vek" had that mode before, and "new.vek" did not
        // exist.
        EXPECT_EQ(mode_of(dest), 0600u);
        EXPECT_FALSE(exists(t));
        for (const auto& s : vek::temp_slots) EXPECT_EQ(s.flags, 0u);
    }
    EXPECT_EQ(read_file(dir / "secring.bak"), "old secret ring");
    EXPECT_FALSE(exists(dir / "new.bak"));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) left.push_back(e.path().filename());
    // Directory entries come in no fixed order, so they are sorted before the comparison. The
    // exact list also shows that the intermediate copy is gone.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"new.vek", "secring.bak", "secring.vek"}));
}

TEST_F(TempFiles, ReplaceWithBackupOfATemporaryNameBackupNameOrNewFile) {
    std::string t1 = vek::tempfile(0);
    write_file(t1, "first");
    std::string t2 = vek::tempfile(0);
    write_file(t2, "second");
    // The destination is itself a live temporary file, whose old contents are not worth a backup;
    // "letter.bak" would be its backup name.
    EXPECT_EQ(vek::replace_with_backup(t2.c_str(), t1.c_str()), 0);  // t1 is replaced, not backed up
    EXPECT_EQ(read_file(t1), "second");
    EXPECT_FALSE(exists(dir / "letter.bak"));

    std::string backup_ring = dir / "pubring.bak";  // a keyring that is its own backup name
    write_file(backup_ring, "restored ring");
    std::string t4 = vek::tempfile(0);
    write_file(t4, "edited ring");
    // The ring and its backup would share one name here, so backing up cannot keep the old
    // contents. The call must still succeed and leave the new contents under that name.
    EXPECT_EQ(vek::replace_with_backup(t4.c_str(), backup_ring.c_str()), 0);
    EXPECT_EQ(read_file(backup_ring), "edited ring");
    EXPECT_FALSE(exists(t4));

    std::string t3 = vek::tempfile(0);
    write_file(t3, "fresh");
    // With no old file there is nothing to back up, and the replacement is a plain move to the new
    // name.
    EXPECT_EQ(vek::replace_with_backup(t3.c_str(), (dir / "new.vek").c_str()), 0);
    EXPECT_EQ(read_file(dir / "new.vek"), "fresh");
    EXPECT_FALSE(exists(dir / "new.bak"));
}

}  // namespace
