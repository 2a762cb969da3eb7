/*
 * Checks that control characters in a text are replaced by question marks, both in place and while
 * copying into a bounded buffer. A table covers typical names and escape sequences, a sweep
 * compares the functions with the C library's own classification, and the last two tests pin down
 * how a copy is cut and terminated. A replacement is one byte for one byte, so a text keeps its
 * length unless the capacity cuts it.
 */
#include "support/printable.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <string>

namespace {

TEST(Printable, ControlCharactersBecomeQuestionMarks) {
    struct text_case {
        std::string in;
        std::string out;
    };
    const text_case cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
        {"a\tb\nc\rd\x7f"
         "e\x01",
         "a?b?c?d?e?"},
        {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},  // bytes from 0x80 up are kept
        {"", ""},
    };
    for (const text_case& c : cases) {
        char buffer[64];
        EXPECT_EQ(std::string(vek::printable_copy(buffer, sizeof buffer, c.in.c_str())), c.out) << c.in;
        std::string copy = c.in;
        vek::make_printable(copy.data());
        EXPECT_EQ(copy, c.out) << c.in;
    }
}

// The bytes the C library calls control characters in the "C" locale.
char expected_shown(unsigned char c) { return std::iscntrl(c) != 0 ? '?' : static_cast<char>(c); }

TEST(Printable, EveryByteValueAtEveryPlaceOfAText) {
    // The expected values come from iscntrl, whose answer for bytes from 0x80 up depends on the
    // locale.
    ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
    // Each byte value in texts long and short, at each place, so that the
    // steps over whole words and the bytes left over at either end all see it.
    for (int value = 1; value < 256; ++value) {
        // Value 0 is left out of the sweep because it would end the text.
        const auto c = static_cast<unsigned char>(value);
        EXPECT_EQ(vek::is_control_character(c), std::iscntrl(c) != 0) << value;
        for (const std::size_t length : {1u, 7u, 16u, 33u, 70u, 255u}) {
            // Long texts are sampled every 13 bytes to save time. As 13 is odd, the places still
            // fall at different offsets within a word: 0, 13, 26 and 39 are offsets 0, 5, 2 and 7
            // of eight.
            for (std::size_t at = 0; at < length; at += (length > 40 ? 13 : 1)) {
                std::string text(length, 'a');
                text[at] = static_cast<char>(c);
                std::string want = text;
                want[at] = expected_shown(c);
                std::string in_place = text;
                EXPECT_EQ(vek::make_printable(in_place.data()), length);
                EXPECT_EQ(in_place, want) << value << " at " << at << " of " << length;
                char copy[300];
                EXPECT_EQ(vek::printable_copy_length(copy, sizeof copy, text.c_str()), length);
                EXPECT_EQ(std::string(copy), want) << value << " at " << at << " of " << length;
            }
        }
    }
}

TEST(Printable, CopyLengthAtEveryCapacity) {
    const std::string text =
        "0123456789\x1b"
        "abcdefghijklmnopqrstuvwxyz\x7f"
        "ABCDEFGHIJ";
    const std::string shown = "0123456789?abcdefghijklmnopqrstuvwxyz?ABCDEFGHIJ";
    for (std::size_t capacity = 1; capacity <= text.size() + 3; ++capacity) {
        std::string buffer(capacity + 1, '#');  // one guard byte after the capacity
        const std::size_t n = vek::printable_copy_length(buffer.data(), capacity, text.c_str());
        // One byte goes to the terminator. The text has 48 bytes, so capacity 1 keeps none, 12
        // keeps 11 and ends with the first question mark, and 49 or more keeps the whole text.
        const std::size_t kept = capacity - 1 < text.size() ? capacity - 1 : text.size();
        EXPECT_EQ(n, kept) << capacity;
        EXPECT_EQ(std::string(buffer.c_str()), shown.substr(0, kept)) << capacity;
        EXPECT_EQ(buffer[capacity], '#') << "written past the capacity " << capacity;
    }
}

TEST(Printable, CopyIsCutToItsCapacity) {
    char buffer[4];
    // The literal is split because c, d, e and f are hex digits and would otherwise be read as
    // part of the escape.
    EXPECT_EQ(std::string(vek::printable_copy(buffer, sizeof buffer,
                                              "ab\x1b"
                                              "cdef")),
              "ab?");
    char one[1];
    EXPECT_EQ(std::string(vek::printable_copy(one, sizeof one, "abc")), "");
}

}  // namespace
