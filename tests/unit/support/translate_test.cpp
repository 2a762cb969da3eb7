/*
 * Checks the message catalogue: looking up translations in language.txt, the index language.idx
 * built from it, and the reports about faulty entries. Most tests create a catalogue_dir, which
 * writes the catalogue, points VEKPATH at it and sets language and character set, and then look
 * texts up through tr. The index is built on a lookup, so tests that expect messages start
 * capturing stderr before the first one. Settings, environment and the loaded catalogue are global
 * state, so each test has to put them back.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/byteorder.h"
#include "support/charset.h"
#include "support/globals.h"
#include "support/translate.h"

namespace {

using vektest::read_file;
using vektest::scratch_dir;
using vektest::write_file;

// A program directory holding `catalogue` as language.txt, with LANGUAGE set.
struct catalogue_dir {
    scratch_dir dir;
    // The settings are reset before language and character set are filled in, since a later reset
    // would undo them. charset_setup follows the new CHARSET, and translate_reset drops what an
    // earlier test had loaded, so the first lookup reads this catalogue.
    explicit catalogue_dir(const std::string& catalogue, const char* language = "de") {
        write_file(dir / "language.txt", catalogue);
        setenv("VEKPATH", dir.path.c_str(), 1);
        vek::reset_settings();
        std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "%s", language);
        std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "latin1");
        vek::charset_setup();
        vek::translate_reset();
    }
    // This body runs before the member dir is destroyed, so the catalogue is dropped while its
    // directory still exists. charset_setup comes after reset_settings so that it works from the
    // restored CHARSET.
    ~catalogue_dir() {
        vek::translate_reset();
        vek::reset_settings();
        vek::charset_setup();
        unsetenv("VEKPATH");
    }
};

// Copies the result into a string, because the next lookup may overwrite the buffer that translate
// returns.
std::string tr(const char* english) { return vek::translate(english); }

// These keys are stored in language.idx, so a change to the function would make existing index
// files miss their entries.
TEST(MessageKey, PublishedValues) {
    EXPECT_EQ(vek::message_key("abc", 3), 0x9FF359u);
    EXPECT_EQ(vek::message_key("", 0), 0u);
}

// Two texts match when they read the same arguments in the same order. A translation that fails
// this would make printf read arguments of the wrong type or number.
TEST(Conversions, KindsAndOrderDecide) {
    struct row {
        const char* a;
        const char* b;
        bool same;
    } rows[] = {
        {"File %s has %d lines", "Datei %s hat %d Zeilen", true},
        {"%-20s|%5d", "%s|%d", true},        // widths and flags do not change what is read
        {"100%% of %s", "%s: 100%%", true},  // %% reads nothing
        {"%s and %d", "%d and %s", false},   // order
        {"%d", "%s", false},                 // kind
        {"%d", "%ld", false},                // length modifier
        {"%.*s", "%s", false},               // a '*' reads an int
        {"%s", "%s %s", false},              // count
        {"no conversions", "keine %n", false},
    };
    for (const row& r : rows) EXPECT_EQ(vek::same_conversions(r.a, r.b), r.same) << r.a << " / " << r.b;
}

// The English line is the key, and its escapes are decoded before the comparison, so the \n in the
// file matches a real newline. In the translation \101 is octal for A, and a backslash at the end
// of a line joins the next line to it. A line without a language, as under "Skipped", does not
// hide the de line after it.
TEST(Translate, FindsTheLanguageLineAndDecodesEscapes) {
    catalogue_dir c(
        "# comment line\n"
        "\"Hello\\n\"\n"
        "fr: \"Bonjour\\n\"\n"
        "# a comment inside the block does not end it\n"
        "de: \"\\e[1mHallo\\a \\101\\\"\\\\\\# \\\n"
        "weiter\\n\"\n"
        "\n"
        "\"Only French\"\n"
        "fr: \"Seulement\"\n"
        "\n"
        "\"Skipped\"\n"
        "No translation\n"
        "de: \"Uebersprungen\"\n");
    EXPECT_EQ(tr("Hello\n"), "\x1b[1mHallo\a A\"\\# weiter\n");
    EXPECT_EQ(tr("Only French"), "Only French");
    EXPECT_EQ(tr("Not in the file"), "Not in the file");
    EXPECT_EQ(tr("Skipped"), "Uebersprungen");
    // The result buffer is shared: a second lookup overwrites the first.
    const char* first = vek::translate("Hello\n");
    (void)vek::translate("Skipped");
    EXPECT_STREQ(first, "Uebersprungen");
}

// The catalogue has an en line with another text, so the unchanged "Hello" shows that it was not
// consulted.
TEST(Translate, EnglishNeverOpensTheFiles) {
    catalogue_dir c("\"Hello\"\nen: \"Howdy\"\n", "en");
    EXPECT_EQ(tr("Hello"), "Hello");
    EXPECT_FALSE(vektest::exists(c.dir / "language.idx"));
}

TEST(Translate, MissingCatalogueIsSilent) {
    // There is no catalogue_dir here, as it would write a language.txt, so the test sets up and
    // restores the global state itself.
    scratch_dir empty;
    setenv("VEKPATH", empty.path.c_str(), 1);
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "de");
    vek::translate_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tr("Hello"), "Hello");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    vek::translate_reset();
    vek::reset_settings();
    unsetenv("VEKPATH");
}

TEST(Translate, IndexIsWrittenAndRebuiltWhenStale) {
    const std::string text = "\"One\"\nde: \"Eins\"\n\n\"Two\"\nfr: \"Deux\"\nde: \"Zwei\"\n";
    catalogue_dir c(text);
    EXPECT_EQ(tr("Two"), "Zwei");
    const std::string idx = read_file(c.dir / "language.idx");
    // The index is a header of 24 bytes, followed by 8 bytes for each of the two messages: the key
    // and then an offset, both little-endian.
    ASSERT_EQ(idx.size(), 24u + 2 * 8);
    const auto* b = reinterpret_cast<const std::uint8_t*>(idx.data());
    // The header starts with the size of the catalogue, here 46. The language follows at byte 4
    // and the number of entries at byte 20.
    EXPECT_EQ(vek::get_le32(b), text.size());
    EXPECT_STREQ(idx.c_str() + 4, "de");
    EXPECT_EQ(vek::get_le32(b + 20), 2u);
    EXPECT_EQ(vek::get_le32(b + 24), vek::message_key("One", 3));
    // The offset leads to the line in the chosen language, not to the English one. It is 6 for
    // "One" and 35 for "Two", whose fr line is passed over.
    EXPECT_EQ(vek::get_le32(b + 28), text.find("de: \"Eins\""));
    EXPECT_EQ(vek::get_le32(b + 36), text.find("de: \"Zwei\""));

    // A stale index with the right size would point elsewhere: an index whose
    // size field matches is used as it is, so change the size to force a rebuild.
    const std::string edited = "\"One\"\nde: \"Eins!\"\n\n\"Two\"\nde: \"Zwei!\"\n";
    // The edited text has 37 bytes where the index says 46, so the index no longer matches.
    write_file(c.dir / "language.txt", edited);
    vek::translate_reset();
    EXPECT_EQ(tr("One"), "Eins!");
    EXPECT_EQ(tr("Two"), "Zwei!");
    // The string from read_file lives until the end of the full expression, so the pointer into it
    // is valid while get_le32 reads.
    EXPECT_EQ(vek::get_le32(reinterpret_cast<const std::uint8_t*>(read_file(c.dir / "language.idx").data())),
              edited.size());

    // Another language rebuilds it for that language.
    std::snprintf(vek::settings.LANGUAGE, sizeof vek::settings.LANGUAGE, "fr");
    write_file(c.dir / "language.txt", text);
    vek::translate_reset();
    EXPECT_EQ(tr("Two"), "Deux");
    // "One" has no fr line, so the English text comes back.
    EXPECT_EQ(tr("One"), "One");
    EXPECT_STREQ(read_file(c.dir / "language.idx").c_str() + 4, "fr");
}

TEST(Translate, IndexWhoseCountDisagreesWithItsSizeIsRebuilt) {
    // A count far beyond what the file holds (it would ask for gigabytes of
    // table), and one below it: neither index is used; the catalogue is read
    // again and the index written anew with its two entries.
    const std::string text = "\"One\"\nde: \"Eins\"\n\n\"Two\"\nde: \"Zwei\"\n";
    for (std::uint32_t count : {0x10000000u, 1u}) {
        SCOPED_TRACE(count);
        catalogue_dir c(text);
        EXPECT_EQ(tr("Two"), "Zwei");
        std::string idx = read_file(c.dir / "language.idx");
        ASSERT_EQ(idx.size(), 24u + 2 * 8);
        // Overwrites the count at byte 20, low byte first. The catalogue size and language in the
        // header stay right, so only the count can give the index away.
        for (int i = 0; i < 4; ++i) idx[20 + i] = static_cast<char>(count >> (8 * i));
        // Entries that point at the wrong texts show whether the index is used.
        const std::string swapped =
            idx.substr(0, 24) + idx.substr(24, 4) + idx.substr(36, 4) + idx.substr(32, 4) + idx.substr(28, 4);
        write_file(c.dir / "language.idx", swapped);
        vek::translate_reset();
        EXPECT_EQ(tr("One"), "Eins");
        EXPECT_EQ(tr("Two"), "Zwei");
        EXPECT_EQ(read_file(c.dir / "language.idx").size(), 24u + 2 * 8);
        EXPECT_EQ(vek::get_le32(reinterpret_cast<const std::uint8_t*>(read_file(c.dir / "language.idx").data()) + 20),
                  2u);
    }
}

TEST(Translate, SyntaxErrorsSkipTheirBlockAndNameTheLine) {
    struct row {
        const char* block;
        const char* message;
    } rows[] = {
        {"\"Bad\"\nde: \"Schlecht\" x\n", "language.txt:5: extra characters after '\"'\n"},
        {"\"Bad\"\nde-AT: \"Schlecht\"\n", "language.txt:5: bad language identifier: 'de'\n"},
        {"\"Bad\"\n!de: \"Schlecht\"\n", "language.txt:5: syntax error\n"},
        {"\"Bad\"\nabcdefghijklmnop: \"x\"\n", "language.txt:5: bad language identifier: 'abcdefghijklmn'\n"},
    };
    for (const row& r : rows) {
        const std::string text = std::string("\"Good\"\nde: \"Gut\"\n\n") + r.block + "\n\"After\"\nde: \"Danach\"\n";
        catalogue_dir c(text);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tr("Bad"), "Bad") << r.block;
        EXPECT_EQ(tr("Good"), "Gut") << r.block;
        EXPECT_EQ(tr("After"), "Danach") << r.block;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
    }
}

// Both the backslash and the q are dropped, and the rest of the translation is still used.
TEST(Translate, UnknownEscapeIsDroppedAndReported) {
    catalogue_dir c("\"Esc\"\nde: \"a\\qb\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tr("Esc"), "ab");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("illegal escape sequence: '\\q'"), std::string::npos);
}

// The last block has no closing quote. Entries read before it stay usable.
TEST(Translate, UnexpectedEndOfFileIsReported) {
    catalogue_dir c("\"Good\"\nde: \"Gut\"\n\n\"Open\nde: x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tr("Good"), "Gut");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("language.txt: unexpected EOF\n"), std::string::npos);
}

TEST(Translate, DifferentConversionsKeepTheEnglishAndWarnOnce) {
    catalogue_dir c("\"Count: %d\\n\"\nde: \"Anzahl: %s\\n\"\n\n\"Name: %s\\n\"\nde: \"Name: %s\\n\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tr("Count: %d\n"), "Count: %d\n");
    EXPECT_EQ(tr("Count: %d\n"), "Count: %d\n");
    EXPECT_EQ(tr("Name: %s\n"), "Name: %s\n");  // the same text, but the translation's
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "language.txt:2: translation not used";
    // This has to be an ASSERT: with npos the search below would start at npos + 1, which wraps to
    // 0.
    ASSERT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << "warned twice: " << err;
}

// The line reported is that of the second "Same", while the first block supplies the translation.
TEST(Translate, DuplicateKeyWarnsOnceAndUsesTheFirst) {
    catalogue_dir c("\"Same\"\nde: \"Erste\"\n\n\"Same\"\nde: \"Zweite\"\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tr("Same"), "Erste");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("language.txt:4: Message CRC not unique: \"Same\""), std::string::npos) << err;
}

TEST(Translate, EmptyTranslationEndsItsBlock) {
    // The empty string reads like an empty line: the next line starts a block.
    catalogue_dir c("\"First\"\nde: \"\"\n\"Second\"\nde: \"Zweite\"\n");
    EXPECT_EQ(tr("First"), "First");
    EXPECT_EQ(tr("Second"), "Zweite");
}

// Octal 351 is 0xE9, an accented e in Latin-1, and the same letter is 0x82 in cp850. charset_setup
// has to run again because the fixture had set up latin1.
TEST(Translate, TranslationsConvertToTheLocalSet) {
    catalogue_dir c("\"Cafe\"\nde: \"Caf\\351\"\n");
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "cp850");
    vek::charset_setup();
    EXPECT_EQ(tr("Cafe"), "Caf\x82");
}

}  // namespace
