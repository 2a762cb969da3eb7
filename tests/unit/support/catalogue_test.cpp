// The shipped language.txt has a German entry for every text the sources
// pass to translate, and each entry keeps the printf conversions of its
// English text. The texts are listed by scripts/messages.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/translate.h"

namespace {

const std::string source_dir = std::string(VEK_TEST_FIXTURES) + "/../..";

// Runs the listing script and decodes its output, one message per line as pairs of hex digits. Hex
// keeps line breaks inside a message from splitting it: 410a becomes the letter A and a line feed.
// If the command can't be started the list is empty, which the caller's size check catches.
std::vector<std::string> source_messages() {
    std::vector<std::string> messages;
    const std::string command = "python3 " + source_dir + "/scripts/messages.py --hex " + source_dir + "/src";
    std::FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return messages;
    char line[65536];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string text;
        // Stops at the line end, and also at a lone last digit, so a half pair is never decoded.
        for (const char* h = line; h[0] != '\0' && h[0] != '\n' && h[1] != '\0'; h += 2)
            text += static_cast<char>(std::stoi(std::string(h, 2), nullptr, 16));
        messages.push_back(text);
    }
    // EXPECT is used because ASSERT returns without a value and can't stand in a function that
    // returns one.
    EXPECT_EQ(pclose(p), 0) << command;
    return messages;
}

TEST(Catalogue, EveryMessageHasAGermanEntryWithTheSameConversions) {
    const std::vector<std::string> messages = source_messages();
    // Without this floor a short or empty list would let the loop below pass while checking next
    // to nothing.
    ASSERT_GT(messages.size(), 250u) << "the message list looks cut short";

    vektest::scratch_dir dir;
    vektest::write_file(dir / "language.txt", vektest::read_file(source_dir + "/docs/language.txt"));
    setenv("VEKPATH", dir.path.c_str(), 1);
    vek::reset_settings();
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "de");
    // Latin-1 maps each byte to itself in both directions. The set must be chosen before
    // charset_setup runs.
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "latin1");
    vek::charset_setup();
    vek::translate_reset();
    vek::settings.diagnostics = true;  // the index build reports its counts

    testing::internal::CaptureStderr();
    std::vector<std::string> missing;
    for (const std::string& english : messages) {
        const char* shown = vek::translate(english.c_str());
        // Compares pointers, not text: getting the argument itself back means that no translation
        // was used. A German entry spelled like the English one still counts as found.
        if (shown == english.c_str()) {
            missing.push_back(english);
        } else {
            EXPECT_TRUE(vek::same_conversions(english.c_str(), shown)) << english;
        }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    std::string list;
    for (const std::string& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "no German entry (or one not used) for:" << list;
    // The file parses cleanly: no line is reported, and every block has its
    // German line.
    EXPECT_EQ(err.find("language.txt:"), std::string::npos) << err;
    const std::size_t counts = err.find(" messages, ");
    ASSERT_NE(counts, std::string::npos) << err;
    // Steps back to the start of the line holding the counts, or to 0 if it is the first line, so
    // that sscanf begins at the number.
    const std::size_t begin = err.rfind('\n', counts) == std::string::npos ? 0 : err.rfind('\n', counts) + 1;
    int m = -1;
    int t = -2;
    ASSERT_EQ(std::sscanf(err.c_str() + begin, "%d messages, %d translations", &m, &t), 2) << err;
    EXPECT_EQ(m, t) << err;

    // Settings, character set and environment are process-wide, so they are put back for later
    // tests.
    vek::translate_reset();
    vek::reset_settings();
    vek::charset_setup();
    unsetenv("VEKPATH");
}

}  // namespace
