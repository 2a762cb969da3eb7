/*
 * Exercises the catch of messages for paged display and the refusals of the file viewer. The first
 * test starts a catch, writes through the global message stream, and compares what reaches
 * standard output with what was written. The second checks the result code and the message for
 * files that cannot be shown.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness/capture.h"
#include "scratch.h"
#include "support/globals.h"
#include "support/pager.h"
#include "support/tempfiles.h"

namespace {

// Standard output is not a terminal here: shown text goes through whole.
TEST(PagedOutput, CatchesTheMessageStreamAndShowsItAtTheEnd) {
    vektest::scratch_dir dir;
    ASSERT_EQ(vek::set_tmp_directory(dir.path.c_str()), 0);
    vektest::message_capture before;
    testing::internal::CaptureStdout();
    ASSERT_EQ(vek::begin_paged_output(), 0);
    // The global stream pointer itself is swapped, so text is caught only when the writer reads
    // the pointer after the catch has begun.
    EXPECT_NE(vek::message_stream, before.saved);
    std::fputs("listing line 1\nlisting line 2\n", vek::message_stream);
    // Beginning again ends the first catch, which is shown at once.
    ASSERT_EQ(vek::begin_paged_output(), 0);
    std::fputs("second listing\n", vek::message_stream);
    EXPECT_EQ(vek::end_paged_output(), 0);
    EXPECT_EQ(vek::end_paged_output(), 0);  // inactive: nothing more
    const std::string shown = testing::internal::GetCapturedStdout();
    EXPECT_EQ(shown, "listing line 1\nlisting line 2\nsecond listing\n");
    EXPECT_EQ(before.take(), "Just a moment...\nJust a moment...\n");
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) ADD_FAILURE() << "left behind: " << e.path();
    ASSERT_EQ(vek::set_tmp_directory(""), 0);
}

TEST(ShowFile, MissingAndCompressedFilesFail) {
    vektest::scratch_dir dir;
    vektest::message_capture messages;
    EXPECT_EQ(vek::show_file((dir / "missing").c_str(), false), vek::SHOW_FAILED);
    EXPECT_EQ(messages.take(), "");
    // The length 8 is given because the header holds zero bytes; a plain C string would stop after
    // the first three.
    vektest::write_file(dir / "a.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "rest");
    EXPECT_EQ(vek::show_file((dir / "a.gz").c_str(), true), vek::SHOW_FAILED);
    EXPECT_EQ(messages.take(), "\n\aFile '" + (dir / "a.gz") + "' is not a text file; cannot display.\n");
}

}  // namespace
