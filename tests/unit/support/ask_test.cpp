/*
 * Drives the yes/no, overwrite and rename questions with scripted answers, from piped standard
 * input or a fake terminal, and checks the result, the text on stderr and the files left behind.
 * The fixture gives each test fresh settings and its own scratch directory. Batch mode must not
 * consume input, so some tests check what is left in the pipe. Within the overwrite test the
 * blocks build on one another through the files they leave.
 */
#include "support/ask.h"

#include <gtest/gtest.h>

#include <string>

#include "keyboard.h"
#include "scratch.h"
#include "support/globals.h"

using vektest::exists;
using vektest::fake_terminal;
using vektest::piped_stdin;
using vektest::read_file;
using vektest::scratch_dir;
using vektest::write_file;

namespace {

// Settings and the message stream are process-wide, so they are set before each test; otherwise
// BATCHMODE or FORCE from one test would change the next. Messages go to stderr because that is
// what the tests capture.
class Questions : public ::testing::Test {
  protected:
    scratch_dir dir;
    void SetUp() override {
        vek::reset_settings();
        vek::message_stream = stderr;
    }
};

TEST_F(Questions, YesNoFromPipedAnswers) {
    // YES! and nope show that an answer counts despite extra letters after its start. An
    // unrecognised answer, an empty line and end of input all fall back to the default, so maybe
    // gives true with y and false with n.
    struct {
        std::string input;
        char default_answer;
        bool yes;
    } cases[] = {
        {"y\n", 'n', true},     {"Yes\n", 'n', true},    {"YES!\n", 'n', true}, {"n\n", 'y', false},
        {"No\n", 'y', false},   {"nope\n", 'y', false},  {"\n", 'y', true},     {"\n", 'n', false},
        {"maybe\n", 'y', true}, {"maybe\n", 'n', false}, {"", 'n', false},      {"", 'y', true},
    };
    for (const auto& c : cases) {
        piped_stdin in(c.input);
        testing::internal::CaptureStderr();
        bool yes = vek::ask_yes_no(c.default_answer);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(yes, c.yes) << c.input << " default " << c.default_answer;
    }
}

TEST_F(Questions, YesNoTypedAtTheTerminal) {
    fake_terminal tty;
    // Enter arrives as a carriage return here, not a line feed. The expected echo on stderr ends
    // in both.
    tty.type("Yes\r");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(vek::ask_yes_no('n'));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Yes\r\n");
}

TEST_F(Questions, BatchModeTakesTheDefaultWithoutReading) {
    vek::settings.BATCHMODE = true;
    piped_stdin in("y\n");
    EXPECT_FALSE(vek::ask_yes_no('n'));
    EXPECT_TRUE(vek::ask_yes_no('y'));
    // The whole answer is still in the pipe, which proves that neither call read it, even though a
    // yes was there to be taken.
    EXPECT_EQ(in.rest(), "y\n");
}

// The out.txt file carries state from block to block: the first yes deletes it, it is written
// again, and from then on it must survive each answer, so the later blocks find it taken.
TEST_F(Questions, OverwriteDialogue) {
    std::string out = dir / "out.txt";
    std::string other = dir / "other.txt";

    // Free name: returned without a question.
    EXPECT_EQ(std::string(vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING)), out);

    write_file(out, "old");
    {
        piped_stdin in("y\n");
        testing::internal::CaptureStderr();
        const char* name = vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), out);
        EXPECT_FALSE(exists(out));  // deleted on yes
        EXPECT_NE(said.find("Output file '" + out + "' already exists.  Overwrite (y/N)? "), std::string::npos);
    }
    write_file(out, "old");
    {
        piped_stdin in("y\n");
        testing::internal::CaptureStderr();
        // Without the delete flag a yes returns the name and leaves the file in place.
        EXPECT_EQ(std::string(vek::confirm_overwrite(out.c_str(), 0)), out);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read_file(out), "old");  // kept: the caller overwrites it
    }
    {
        // A no leads to the prompt for another name. The other file does not exist yet, so that
        // name is accepted without a further question, and the refused file keeps its content.
        piped_stdin in("n\n" + other + "\n");
        testing::internal::CaptureStderr();
        const char* name = vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), other);
        EXPECT_NE(said.find("\nEnter new file name: "), std::string::npos);
        EXPECT_EQ(read_file(out), "old");
    }
    {
        piped_stdin in("n\n\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING), nullptr);  // empty name: give up
        testing::internal::GetCapturedStderr();
    }
    {
        write_file(other, "taken too");
        // The input holds nothing that could answer a second question. With the ask-once flag the
        // typed name comes back although a file of that name exists.
        piped_stdin in("n\n" + other + "\n");  // the new name is taken as well, asked only once
        testing::internal::CaptureStderr();
        const unsigned once = vek::OVERWRITE_ASK_ONCE | vek::OVERWRITE_DELETE_EXISTING;
        EXPECT_EQ(std::string(vek::confirm_overwrite(out.c_str(), once)), other);
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(Questions, OverwriteInBatchModeAndWithForce) {
    std::string out = dir / "out.txt";
    write_file(out, "old");
    vek::settings.BATCHMODE = true;
    testing::internal::CaptureStderr();
    // Batch mode refuses instead of taking a name: the result is null, the message is printed
    // without a question, and the file is untouched.
    EXPECT_EQ(vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\n\aOutput file '" + out + "' already exists.\n");
    EXPECT_EQ(read_file(out), "old");

    // BATCHMODE is still on, so this also shows that FORCE outranks it. The call without the
    // delete flag comes first because the second one removes the file.
    vek::settings.FORCE = true;
    EXPECT_EQ(std::string(vek::confirm_overwrite(out.c_str(), 0)), out);
    EXPECT_TRUE(exists(out));
    EXPECT_EQ(std::string(vek::confirm_overwrite(out.c_str(), vek::OVERWRITE_DELETE_EXISTING)), out);
    EXPECT_FALSE(exists(out));
}

TEST_F(Questions, ExtensionRenameOffer) {
    std::string plain = dir / "result";
    // This file blocks the offer for taken.gz below: there the extension would be replaced, giving
    // taken.zip, not appended as it is for a name without one.
    write_file(dir / "taken.zip", "");
    {
        // An empty line takes the default, which is yes here. No file named result exists at this
        // point; the call works on the name and returns the new one.
        piped_stdin in("\n");
        testing::internal::CaptureStderr();
        const char* name = vek::offer_extension_rename(plain.c_str(), ".zip");
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(name, nullptr);
        EXPECT_EQ(std::string(name), plain + ".zip");
        EXPECT_EQ(said, "\nShould '" + plain + "' be renamed to '" + plain + ".zip' (Y/n)? ");
    }
    {
        piped_stdin in("n\n");
        testing::internal::CaptureStderr();
        EXPECT_EQ(vek::offer_extension_rename(plain.c_str(), ".zip"), nullptr);
        testing::internal::GetCapturedStderr();
    }
    // One answer is provided for three calls that must not ask. If one of them did ask, it would
    // consume the line and the final check on the pipe would fail. BATCHMODE is set last, so the
    // first two calls are refused for their own reasons.
    piped_stdin in("y\n");
    EXPECT_EQ(vek::offer_extension_rename((dir / "x.zip").c_str(), ".zip"), nullptr);     // has it
    EXPECT_EQ(vek::offer_extension_rename((dir / "taken.gz").c_str(), ".zip"), nullptr);  // exists
    vek::settings.BATCHMODE = true;
    EXPECT_EQ(vek::offer_extension_rename(plain.c_str(), ".zip"), nullptr);
    EXPECT_EQ(in.rest(), "y\n");  // no question was asked
}

}  // namespace
