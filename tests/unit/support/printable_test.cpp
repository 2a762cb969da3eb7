#include "support/printable.h"

#include <gtest/gtest.h>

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

TEST(Printable, CopyIsCutToItsCapacity) {
    char buffer[4];
    EXPECT_EQ(std::string(vek::printable_copy(buffer, sizeof buffer,
                                              "ab\x1b"
                                              "cdef")),
              "ab?");
    char one[1];
    EXPECT_EQ(std::string(vek::printable_copy(one, sizeof one, "abc")), "");
}

}  // namespace
