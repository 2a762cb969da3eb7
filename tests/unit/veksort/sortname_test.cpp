/*
 * Checks the two functions that judge a user ID's text: sort_name_of, which turns it into the
 * upper-case key for sorting by name, and is_bogus_user_id, which picks out suspicious ones. Both
 * tests are tables, so a new rule needs only a new row.
 */
#include "sortname.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using veksort::is_bogus_user_id;
using veksort::sort_name_of;

TEST(SortName, NormalisesNames) {
    struct Case {
        std::string user_id;
        std::string expected;
        const char* what;
    };
    // "Jane Doe III II" loses only "II"; the last remaining word, "III", then moves to the front
    // and gives "IIIJANE DOE". The row with the NUL passes its length, 8, because the constructor
    // would otherwise stop at the NUL itself.
    const Case cases[] = {
        {"Jane Doe", "DOEJANE", "plain name"},
        {"jane doe", "DOEJANE", "lower case"},
        {"Jane Doe Jr.", "DOEJANE", "Jr. suffix"},
        {"John Q. Public <jqp@example.org>", "PUBLICJOHN Q.", "address cut, last word first"},
        {"Jane Doe II", "DOEJANE", "II suffix"},
        {"Jane Doe III", "DOEJANE", "III suffix"},
        {"Jane Doe I", "DOEJANE", "I suffix"},
        {"Jane Doe M.D.", "DOEJANE", "M.D. suffix"},
        {"Jane Doe III II", "IIIJANE DOE", "only one suffix is cut"},
        {"Ian", "IAN", "no space, no suffix"},
        {" I", "", "suffix as the whole text"},
        {"<jqp@example.org>", "JQP@EXAMPLE.ORG", "bare address: '<' and '>' dropped"},
        {"Jane Doe - <j@d>", "DOEJANE", "trailing dash and blank removed"},
        {"M\xC3\xBCller Hans", "M", "byte above 127 ends the name"},
        {"0x1234 test", "TEST0X1234", "no leading name: the text stays whole"},
        {std::string("Jane\0Doe", 8), "JANE", "text ends at NUL"},
        {"", "", "empty user ID"},
        {"Jane\tDoe", "JANE\tDOE", "a tab is kept but does not split"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sort_name_of(c.user_id), c.expected);
    }
}

TEST(SortName, BogusUserIds) {
    struct Case {
        std::string user_id;
        bool bogus;
    };
    // The length limit lies between 150 and 151 characters. "@example.invalid" also matches as the
    // beginning of a longer domain.
    const Case cases[] = {
        {"Jane Doe <jane@example.org>", false},
        {"Mr *** <x@y>", true},
        {"-----BEGIN KEY-----", true},
        {"SHIT happens", true},
        {"shit happens", false},  // case-sensitive
        {"DICKens", true},
        {"FUCK", true},
        {"Jane <jane@example.invalid>", true},
        {"Jane <jane@example.invalidated.org>", true},
        {"Jane <jane@EXAMPLE.INVALID>", false},
        {"example.invalid", false},  // the domain only counts after '@'
        {std::string(150, 'a'), false},
        {std::string(151, 'a'), true},
        {"**", false},
    };
    for (const Case& c : cases) {
        // The user ID labels a failure, since these rows have no description.
        SCOPED_TRACE(c.user_id);
        EXPECT_EQ(is_bogus_user_id(c.user_id), c.bogus);
    }
}

}  // namespace
