/*
 * Drives vek::armor_file with small input files and reads back what it writes, either as exact
 * text or through parse_armor, which splits a block into its BEGIN line, headers, data lines, body
 * and END line. Most cases go through the fixture's armor(), which stores the input as "in" and
 * passes a writable copy of the output name. Behaviour is steered by the global vek::settings, so
 * a test sets ARMORLINES, COMMENT or CHARSET before the call. Notices to the user are checked
 * through messages(), and one test calls armor_part_name directly.
 */
#include "armor/writer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "armor_env.h"

using vektest::parse_armor;
using vektest::parsed_armor;
using vektest::read_file;
using vektest::split_lines;
using vektest::write_file;

namespace {

struct ArmorWriter : vektest::message_env {
    // Passed to armor_file with its size because the name may be rewritten: when the output is
    // split, the buffer holds the name of the first part afterwards.
    char out_name[PATH_MAX] = "";

    // Armors `data` (written as "in") to `output` and returns the result.
    int armor(const std::string& data, const std::string& output, const char* clearname = nullptr,
              bool show_keys = false) {
        write_file(path("in"), data);
        std::snprintf(out_name, sizeof out_name, "%s", path(output).c_str());
        return vek::armor_file(path("in").c_str(), out_name, sizeof out_name, "in", clearname, show_keys);
    }
};

TEST_F(ArmorWriter, OutputDecodesWithPlainBase64AndAnIndependentCrc) {
    vek::settings.ARMORLINES = 0;  // never split
    // Sizes 0 to 3 cover the empty input and each possible base64 tail, 47 to 49 straddle one full
    // line of 48 bytes, and the last two need many lines.
    for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 1000u, 50000u}) {
        SCOPED_TRACE(n);
        std::string data = vektest::noise_bytes(n, static_cast<std::uint32_t>(n) + 1);
        // The label depends on the first byte, so a noise byte there could turn the expected
        // MESSAGE into a key block for some sizes.
        if (n > 0) data[0] = '\xa6';  // not a key block
        ASSERT_EQ(armor(data, "msg.asc"), vek::ARMOR_OK) << messages();
        const parsed_armor a = parse_armor(read_file(path("msg.asc")));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.body, data);
        EXPECT_EQ(a.begin, "-----BEGIN VEK MESSAGE-----");
        EXPECT_EQ(a.end, "-----END VEK MESSAGE-----");
        EXPECT_EQ(a.headers, std::vector<std::string>{"Version: 3.1.4vk"});
        EXPECT_EQ(a.lines_after_end, 0u);
        // The last line may be short and is checked apart. Writing i + 1 < size() instead of i <
        // size() - 1 keeps the unsigned value from wrapping when there are no data lines.
        for (std::size_t i = 0; i + 1 < a.data.size(); ++i) EXPECT_EQ(a.data[i].size(), 64u) << i;
        if (!a.data.empty()) {
            // The last line holds (n - 1) % 48 + 1 bytes, and each started group of 3 becomes 4
            // characters. For n = 1000 that is 40 bytes, 14 groups and 56 characters; for n = 48
            // it is a full 64. The guard above matters because n - 1 wraps for n = 0.
            EXPECT_EQ(a.data.back().size(), ((n - 1) % 48 + 3) / 3 * 4);
        }
    }
    EXPECT_TRUE(vektest::has(messages(), "\nTransport armor file: " + path("msg.asc") + "\n"));
}

TEST_F(ArmorWriter, EmptyInputHasOnlyTheChecksumOfNothing) {
    ASSERT_EQ(armor("", "e.asc"), vek::ARMOR_OK);
    // No data line is written at all: the checksum line follows directly on the empty line that
    // ends the headers.
    EXPECT_EQ(read_file(path("e.asc")),
              "-----BEGIN VEK MESSAGE-----\nVersion: 3.1.4vk\n\n=twTO\n-----END VEK MESSAGE-----\n");
}

TEST_F(ArmorWriter, LineBoundariesAtFortyEightBytes) {
    // 48 bytes are 16 whole groups of 3, so they fill one line of 64 characters without padding.
    // Byte 49 must start a second line, where a single byte gives two characters and two '='.
    ASSERT_EQ(armor(std::string(48, 'x'), "a.asc"), vek::ARMOR_OK);
    parsed_armor a = parse_armor(read_file(path("a.asc")));
    ASSERT_EQ(a.data.size(), 1u);
    EXPECT_EQ(a.data[0].size(), 64u);
    EXPECT_EQ(a.data[0].find('='), std::string::npos);
    ASSERT_EQ(armor(std::string(49, 'x'), "a.asc"), vek::ARMOR_OK);
    a = parse_armor(read_file(path("a.asc")));
    ASSERT_EQ(a.data.size(), 2u);
    EXPECT_EQ(a.data[1], "eA==");
}

TEST_F(ArmorWriter, LabelsFollowTheFirstByte) {
    // Bits 2 to 5 of the first byte decide: they are 6 in 0x99, 0x98 and 0x19, and 5 in 0x95 and
    // 0x94. The 0x19 case shows that a clear top bit does not change the label.
    struct {
        std::string first;
        const char* label;
    } cases[] = {
        {"\x99", "PUBLIC KEY BLOCK"}, {"\x98", "PUBLIC KEY BLOCK"},
        {"\x95", "SECRET KEY BLOCK"}, {"\x94", "SECRET KEY BLOCK"},
        {"\xa6", "MESSAGE"},          {"\x88", "MESSAGE"},
        {"\x19", "PUBLIC KEY BLOCK"}, {"p", "MESSAGE"},  // only the type bits are looked at
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(armor(c.first + "rest of the block", "k.asc"), vek::ARMOR_OK);
        const parsed_armor a = parse_armor(read_file(path("k.asc")));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.begin, std::string("-----BEGIN VEK ") + c.label + "-----");
        EXPECT_EQ(a.end, std::string("-----END VEK ") + c.label + "-----");
    }
    // Split, a key block takes the part form.
    vek::settings.ARMORLINES = 1;
    // 61 bytes make two lines, hence two parts at one line each. The key label gives way to
    // MESSAGE, and the first part is named k.as1 although k.asc was asked for.
    ASSERT_EQ(armor(std::string("\x99") + std::string(60, 'k'), "k.asc"), vek::ARMOR_OK);
    EXPECT_EQ(parse_armor(read_file(path("k.as1"))).begin, "-----BEGIN VEK MESSAGE, PART 01/02-----");
}

TEST_F(ArmorWriter, CommentHeaderOnlyWhenSetAndNoCharsetOutsideClearSigning) {
    std::snprintf(vek::settings.COMMENT, sizeof vek::settings.COMMENT, "%s", "made in a test");
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "%s", "latin1");
    ASSERT_EQ(armor("abc", "c.asc"), vek::ARMOR_OK);
    // Comparing the whole list also proves that the CHARSET set above leaves no header here.
    EXPECT_EQ(parse_armor(read_file(path("c.asc"))).headers,
              (std::vector<std::string>{"Version: 3.1.4vk", "Comment: made in a test"}));
}

// The files of a split output, their names and their contents.
TEST_F(ArmorWriter, SplitOutputsNameTheirPartsAndCheckEachApart) {
    // At 48 bytes a line, 96 bytes are exactly two lines and fit one part, while byte 97 needs a
    // third line and so a second part. 529 bytes make 12 lines and 12 parts, which moves the names
    // to two-digit numbers.
    struct {
        int lines_per_part;
        std::size_t size;
        std::vector<std::string> names;
    } cases[] = {
        {2, 96, {"msg"}},  // one part: the name as given
        {2, 97, {"msg.as1", "msg.as2"}},
        {1,
         48 * 11 + 1,
         {"msg.a01", "msg.a02", "msg.a03", "msg.a04", "msg.a05", "msg.a06", "msg.a07", "msg.a08", "msg.a09", "msg.a10",
          "msg.a11", "msg.a12"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.size());
        // A new directory for each case keeps parts left by an earlier case from being read as
        // this one's.
        vektest::scratch_dir fresh;
        vek::settings.ARMORLINES = c.lines_per_part;
        const std::string data = vektest::noise_bytes(c.size, 3);
        write_file(fresh / "in", data);
        std::snprintf(out_name, sizeof out_name, "%s", (fresh / "msg").c_str());
        ASSERT_EQ(vek::armor_file((fresh / "in").c_str(), out_name, sizeof out_name, "in", nullptr, false),
                  vek::ARMOR_OK);
        EXPECT_EQ(std::string(out_name), fresh / c.names[0]);
        const int parts = static_cast<int>(c.names.size());
        std::string joined;
        std::string listed;
        for (int k = 1; k <= parts; ++k) {
            SCOPED_TRACE(k);
            const parsed_armor a = parse_armor(read_file(fresh / c.names[k - 1]));
            ASSERT_TRUE(a.ok);
            // Each part has to parse on its own, and the bodies joined in order must give back the
            // input.
            joined += a.body;
            listed += (k > 1 ? ", " : "") + (fresh / c.names[k - 1]);
            if (parts == 1) {
                EXPECT_EQ(a.begin, "-----BEGIN VEK MESSAGE-----");
                continue;
            }
            char delimiter[64];
            std::snprintf(delimiter, sizeof delimiter, "MESSAGE, PART %02d/%02d-----", k, parts);
            EXPECT_EQ(a.begin, std::string("-----BEGIN VEK ") + delimiter);
            EXPECT_EQ(a.end, std::string("-----END VEK ") + delimiter);
            // Only the first part carries the Version header, and each part but the last has one
            // line after its END line. The last part holds a single data line because both split
            // sizes go one byte past a full line.
            EXPECT_EQ(a.headers.size(), k == 1 ? 1u : 0u);
            EXPECT_EQ(a.lines_after_end, k < parts ? 1u : 0u);
            EXPECT_EQ(a.data.size(), k < parts ? static_cast<std::size_t>(c.lines_per_part) : 1u);
        }
        EXPECT_EQ(joined, data);
        if (parts > 1) {
            EXPECT_TRUE(vektest::has(messages(), "\nTransport armor files: " + listed + "\n")) << messages();
        }
    }
}

TEST_F(ArmorWriter, MoreThanNinetyNinePartsRaiseTheLinesPerPart) {
    vek::settings.ARMORLINES = 1;
    // 4800 bytes are 100 lines, one part too many for two-digit numbering at one line each. Two
    // lines per part bring it down to 50 parts.
    ASSERT_EQ(armor(vektest::noise_bytes(48 * 100, 9), "big"), vek::ARMOR_OK);
    EXPECT_TRUE(vektest::has(messages(), "value for \"armorlines\" is too low, using 2\n")) << messages();
    EXPECT_EQ(vek::settings.ARMORLINES, 2);  // for the rest of the run
    EXPECT_TRUE(vektest::exists(path("big.a50")));
    EXPECT_FALSE(vektest::exists(path("big.a51")));
    EXPECT_EQ(parse_armor(read_file(path("big.a50"))).begin, "-----BEGIN VEK MESSAGE, PART 50/50-----");
}

TEST_F(ArmorWriter, PartNames) {
    char name[PATH_MAX];
    // An extension is replaced, but a dot in a directory name is not taken for one. The total
    // picks the form, not the part's own number: part 1 of 12 is .a01, while part 2 of 9 is .as2.
    struct {
        const char* base;
        int part, parts;
        const char* want;
    } cases[] = {
        {"msg", 1, 1, "msg.asc"},       {"msg", 3, 3, "msg.as3"},         {"msg.txt", 1, 12, "msg.a01"},
        {"msg.txt", 12, 12, "msg.a12"}, {"dir.d/m", 2, 9, "dir.d/m.as2"}, {"m.asc", 99, 99, "m.a99"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(vek::armor_part_name(name, sizeof name, c.base, c.part, c.parts), 0) << c.want;
        EXPECT_STREQ(name, c.want);
    }
    EXPECT_EQ(vek::armor_part_name(name, 6, "msg", 1, 1), -1);  // no room for ".asc"
}

TEST_F(ArmorWriter, ClearSignedTextIsDashEscapedAndEndsWithOneMoreLineEnd) {
    // The expected text is the input with line ends turned into LF, escapes added and one more LF.
    // Text that ended its last line therefore shows an empty line before the signature, and text
    // that did not just gets its line ended.
    struct {
        std::string text;
        std::string shown;  // between the empty line after BEGIN and the signature
        const char* what;
    } cases[] = {
        {"-x\nFrom me\nok\n", "- -x\n- From me\nok\n\n", "escapes"},
        {"a\nb", "a\nb\n", "no final line end"},
        {"", "\n", "empty text"},
        {"a\r\nb\r\n", "a\nb\n\n", "CR LF"},
        {"a\rb\n", "a\nb\n\n", "lone CR"},
        {"Fromage\nFrom\n--\n", "Fromage\nFrom\n- --\n\n", "only \"From \" and \"-\" are escaped"},
        {"keep trailing   \n", "keep trailing   \n\n", "trailing spaces kept"},
        {std::string("-") + std::string(199, 'y') + "\nFrom " + std::string(150, 'z'),
         std::string("- -") + std::string(199, 'y') + "\n- From " + std::string(150, 'z') + "\n", "long lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("text"), c.text);
        std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "%s", "noconv");
        ASSERT_EQ(armor("\x89\x01signature bytes", "text.asc", path("text").c_str()), vek::ARMOR_OK) << messages();
        const std::string out = read_file(path("text.asc"));
        const std::string head = "-----BEGIN VEK SIGNED MESSAGE-----\n\n" + c.shown;
        // This must be fatal: the substr calls below start at head.size() and throw if the output
        // is shorter than that.
        ASSERT_EQ(out.substr(0, head.size()), head);
        const parsed_armor a = parse_armor(out.substr(head.size()));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(out.substr(head.size(), 30), "-----BEGIN VEK SIGNATURE-----\n");
        EXPECT_EQ(a.end, "-----END VEK SIGNATURE-----");
        EXPECT_EQ(a.headers, (std::vector<std::string>{"Version: 3.1.4vk", "Charset: noconv"}));
        EXPECT_EQ(a.body, "\x89\x01signature bytes");
    }
    EXPECT_TRUE(vektest::has(messages(), "\nClear signature file: " + path("text.asc") + "\n"));
}

TEST_F(ArmorWriter, ClearSignedMessageMayReplaceItsOwnText) {
    write_file(path("note"), "hello\n");
    // The 200 bytes of signature data take five lines, so this limit would split an ordinary
    // message.
    vek::settings.ARMORLINES = 1;  // a clear-signed message is never split
    write_file(path("in"), vektest::noise_bytes(200, 1));
    std::snprintf(out_name, sizeof out_name, "%s", path("note").c_str());
    // The clear text and the output are the same file, so its text has to be read before the
    // result takes its place.
    ASSERT_EQ(vek::armor_file(path("in").c_str(), out_name, sizeof out_name, "note", path("note").c_str(), false),
              vek::ARMOR_OK);
    const std::string out = read_file(path("note"));
    const std::string head = "-----BEGIN VEK SIGNED MESSAGE-----\n\nhello\n\n";
    ASSERT_EQ(out.substr(0, head.size()), head);
    EXPECT_EQ(parse_armor(out.substr(head.size())).body, vektest::noise_bytes(200, 1));
    for (int i = 0; i < vek::MAX_TEMPFILES; ++i) EXPECT_EQ(vek::temp_slots[i].flags, 0u) << i;
}

TEST_F(ArmorWriter, ToStandardOutputAlwaysOnePart) {
    write_file(path("in"), vektest::noise_bytes(500, 2));
    vek::settings.ARMORLINES = 1;
    // The captured text is fetched before the first ASSERT, since a fatal failure returns at once
    // and would leave stdout redirected.
    testing::internal::CaptureStdout();
    const int rc = vek::armor_file(path("in").c_str(), nullptr, 0, "in", nullptr, false);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rc, vek::ARMOR_OK);
    const parsed_armor a = parse_armor(out);
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.body, vektest::noise_bytes(500, 2));
    EXPECT_FALSE(vektest::has(messages(), "Transport armor"));
}

TEST_F(ArmorWriter, FailuresToOpenAndToWrite) {
    char name[PATH_MAX];
    std::snprintf(name, sizeof name, "%s", path("out.asc").c_str());
    EXPECT_EQ(vek::armor_file(path("missing").c_str(), name, sizeof name, "x", nullptr, false), vek::ARMOR_CANNOT_OPEN);
    write_file(path("in"), "data");
    // The name is filled in again before each call because armor_file may change the buffer.
    std::snprintf(name, sizeof name, "%s", path("no/such/dir.asc").c_str());
    EXPECT_EQ(vek::armor_file(path("in").c_str(), name, sizeof name, "x", nullptr, false), vek::ARMOR_CANNOT_OPEN);
    std::snprintf(name, sizeof name, "%s", path("out.asc").c_str());
    EXPECT_EQ(vek::armor_file(path("in").c_str(), name, sizeof name, "x", path("missing").c_str(), false),
              vek::ARMOR_CANNOT_OPEN);
    EXPECT_EQ(messages(), "");  // the caller reports these
    // On Linux this device opens normally and fails writes for lack of space, which reaches the
    // write error without filling a disk. Unlike the open failures, this one prints its own
    // message.
    std::snprintf(name, sizeof name, "%s", "/dev/full");
    EXPECT_EQ(vek::armor_file(path("in").c_str(), name, sizeof name, "x", nullptr, false), vek::ARMOR_WRITE_FAILED);
    EXPECT_TRUE(vektest::has(messages(), "\nDisk full.\n")) << messages();
}

TEST_F(ArmorWriter, KeyBlockWithItsListingAbove) {
    const std::string ring = read_file(std::string(VEK_TEST_FIXTURES) + "/foreign/alice/pubring.vek");
    ASSERT_FALSE(ring.empty());
    ASSERT_EQ(armor(ring, "key.asc", nullptr, true), vek::ARMOR_OK) << messages();
    const std::string out = read_file(path("key.asc"));
    const std::size_t begin = out.find("-----BEGIN VEK PUBLIC KEY BLOCK-----\n");
    ASSERT_NE(begin, std::string::npos) << out;
    const std::string listing = out.substr(0, begin);
    // rfind with position 0 can match only at the start, so this tests that the listing begins
    // with the column titles.
    EXPECT_EQ(listing.rfind("Type Bits/KeyID    Date       User ID\n", 0), 0u) << listing;
    EXPECT_TRUE(vektest::has(listing, "1024/")) << listing;
    EXPECT_TRUE(vektest::has(listing, "Alice Fixture <alice@example.org>")) << listing;
    EXPECT_EQ(listing.substr(listing.size() - 2), "\n\n");
    EXPECT_EQ(parse_armor(out).body, ring);
    EXPECT_FALSE(vektest::has(messages(), "Alice"));  // the listing went into the file only
}

}  // namespace
