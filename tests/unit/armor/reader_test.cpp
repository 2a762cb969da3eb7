/*
 * Checks the armor reader by decoding files into "bin" and comparing the bytes, the result code
 * and the messages. The input comes from the writer, from fixtures made elsewhere, or from armor
 * text edited or damaged by the test. For clear-signed input the expected output is the signature
 * packet followed by a literal packet, which clear_literal builds by hand. The reader and writer
 * also work through globals in vek (settings, armor_take_charset, armor_charset,
 * armor_clear_signed), so tests set these before a call and look at them after it.
 */
#include "armor/reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "armor/writer.h"
#include "armor_env.h"
#include "support/charset.h"
#include "support/copy.h"

using vektest::read_file;
using vektest::write_file;

namespace {

std::string foreign(const std::string& name) { return std::string(VEK_TEST_FIXTURES) + "/foreign/" + name; }

// Fixture for the tests below. armor_of reuses a.in and a.out, so each call overwrites the files
// of the one before; it returns the text, and callers keep that. curline carries the reader's
// position from one decode to the next, and a null line pointer reads from the first block.
struct ArmorReader : vektest::message_env {
    long curline = 0;

    // The armor the writer makes of `data`, as text.
    std::string armor_of(const std::string& data) {
        write_file(path("a.in"), data);
        // armor_file gets a writable buffer and its size, not a constant string, because the name
        // it is given need not be the name it writes: with split armor, "p" ends up as p.as1 and
        // p.as2.
        char name[PATH_MAX];
        std::snprintf(name, sizeof name, "%s", path("a.out").c_str());
        EXPECT_EQ(vek::armor_file(path("a.in").c_str(), name, sizeof name, "a", nullptr, false), vek::ARMOR_OK);
        return read_file(path("a.out"));
    }

    // Decodes `file` (in the scratch directory) into "bin".
    int decode(const std::string& file, long* line = nullptr) {
        return vek::de_armor_file(path(file).c_str(), path("bin").c_str(), line);
    }
};

// The literal packet that clear-signed text becomes: 't', no name, time 0.
std::string clear_literal(const std::string& canonical) {
    // The five zero bytes are the name length (one byte) and the time (four bytes), so the body is
    // always 6 bytes longer than the text.
    std::string body = std::string("t") + std::string(5, '\0') + canonical;
    // 0xAC is binary 10 1011 00: an old-format packet, tag 11, with a one-byte length. 0xAD
    // differs only in its last two bits, which announce a two-byte length, high byte first.
    std::string packet(1, '\xac');
    // A text of 249 bytes makes a body of 255 and still fits one length byte; 250 makes 256 and
    // needs two. In the round trip test the long line gives 310 + 6 = 316, stored as 01 3C.
    if (body.size() < 256) {
        packet += static_cast<char>(body.size());
    } else {
        packet[0] = '\xad';
        packet += static_cast<char>(body.size() >> 8);
        packet += static_cast<char>(body.size() & 0xFF);
    }
    return packet + body;
}

TEST_F(ArmorReader, WhatTheWriterWritesDecodesToTheSameBytes) {
    for (int lines_per_part : {0, 1, 3}) {
        // The sizes sit around the 48 bytes of a line. 145 is three full lines and one byte, so
        // three lines per part leave one byte for a second part. 4000 bytes make 84 lines, which
        // at one line per part takes the part numbers past 9, where the file name changes shape.
        for (std::size_t n : {0u, 1u, 47u, 48u, 49u, 145u, 4000u}) {
            SCOPED_TRACE(std::to_string(lines_per_part) + "/" + std::to_string(n));
            // A fresh directory per case keeps parts of an earlier, longer case from being found
            // as the next part of this one.
            vektest::scratch_dir fresh;
            vek::settings.ARMORLINES = lines_per_part;
            const std::string data = vektest::noise_bytes(n, 11);
            write_file(fresh / "in", data);
            char name[PATH_MAX];
            std::snprintf(name, sizeof name, "%s", (fresh / "m.asc").c_str());
            ASSERT_EQ(vek::armor_file((fresh / "in").c_str(), name, sizeof name, "in", nullptr, false), vek::ARMOR_OK);
            // The setting is changed before decoding, so a right result cannot come from the
            // reader knowing how the armor was split.
            vek::settings.ARMORLINES = 720;
            // Decoded from the first part's name: the others are found by theirs.
            ASSERT_EQ(vek::de_armor_file(name, (fresh / "bin").c_str(), nullptr), vek::DEARMOR_OK) << messages();
            EXPECT_EQ(read_file(fresh / "bin"), data);
        }
    }
    // messages() keeps growing through the test, so one look after the loops covers each round.
    EXPECT_FALSE(vektest::has(messages(), "ERROR")) << messages();
    EXPECT_FALSE(vektest::has(messages(), "arning")) << messages();
}

TEST_F(ArmorReader, ForeignArmoredMessageDecodes) {
    const std::string text = read_file(foreign("conv-armored.asc"));
    const vektest::parsed_armor independent = vektest::parse_armor(text);
    // The expected bytes come from parse_armor, so its own checksum test has to pass before they
    // are worth comparing with.
    ASSERT_TRUE(independent.ok);
    ASSERT_EQ(vek::de_armor_file(foreign("conv-armored.asc").c_str(), path("bin").c_str(), nullptr), vek::DEARMOR_OK)
        << messages();
    EXPECT_EQ(read_file(path("bin")), independent.body);
    // In binary 10 1001 10: old format, tag 9, with a four-byte length.
    EXPECT_EQ(static_cast<unsigned char>(independent.body[0]), 0xA6u);  // a conventionally encrypted packet
    EXPECT_FALSE(vek::armor_clear_signed);
}

TEST_F(ArmorReader, ForeignClearSignedTextIsExtractedExactly) {
    // The round that takes the charset runs first, so the second also shows that armor_charset is
    // emptied by a decode and does not keep the earlier name.
    for (bool take : {true, false}) {
        vek::armor_take_charset = take;
        ASSERT_EQ(vek::de_armor_file(foreign("clearsigned.asc").c_str(), path("bin").c_str(), nullptr), vek::DEARMOR_OK)
            << messages();
        // This is a global that outlives the test, so it is put back as soon as the call has
        // returned.
        vek::armor_take_charset = false;
        const std::string bin = read_file(path("bin"));
        // parse_armor stops at the first BEGIN line, which in clear-signed text is the one of the
        // message. That line is 34 characters long, so dropping 40 bytes breaks it and the
        // signature's block is found instead.
        const vektest::parsed_armor signature = vektest::parse_armor(read_file(foreign("clearsigned.asc")).substr(40));
        ASSERT_TRUE(signature.ok);
        // The signature packet, then the text in canonical form without the
        // trailing blanks of its second line.
        EXPECT_EQ(bin, signature.body + clear_literal("The quick brown fox jumps over the lazy dog.\r\n"
                                                      "Second line, with trailing spaces\r\n"
                                                      "Third line.\r\n"));
        EXPECT_TRUE(vek::armor_clear_signed);
        EXPECT_STREQ(vek::armor_charset, take ? "noconv" : "");
    }
}

// Clear text written by the writer comes back as the canonical form of the
// original: lines ended by CR LF, trailing blanks dropped, the last line end
// only when the text had one.
TEST_F(ArmorReader, ClearSignedTextRoundTrips) {
    // Trimming takes spaces only and stops at a tab: "b\t " becomes "b\t". The dash and From cases
    // need the writer's escapes to be undone exactly, and the armor line given as text must not be
    // mistaken for the end of the text.
    struct {
        std::string text;
        std::string canonical;
        const char* what;
    } cases[] = {
        {"-x\nFrom me\nok\n", "-x\r\nFrom me\r\nok\r\n", "escaped lines"},
        {"a\nb", "a\r\nb", "no final line end"},
        {"", "", "empty"},
        {"\n\n", "\r\n\r\n", "empty lines"},
        {"a  \r\nb\t \r\n", "a\r\nb\t\r\n", "CR LF and trailing blanks"},
        {std::string(200, '-') + "\n", std::string(200, '-') + "\r\n", "200 dashes"},
        {"From " + std::string(300, 'f') + "  \nend", "From " + std::string(300, 'f') + "\r\nend", "long line"},
        {"-----BEGIN VEK MESSAGE-----\nx\n", "-----BEGIN VEK MESSAGE-----\r\nx\r\n", "an armor line as text"},
    };
    vek::settings.CHARSET[0] = '\0';
    std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "%s", "noconv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("text"), c.text);
        // A small but well-formed signature packet: 0x88 is old format, tag 2, with a one-byte
        // length, here 4 for "sig!". The decoder has to pass it through unchanged, ahead of the
        // text.
        write_file(path("sig"), "\x88\x04sig!");
        char name[PATH_MAX];
        std::snprintf(name, sizeof name, "%s", path("cs.asc").c_str());
        // The fifth argument names the clear text and makes the output clear-signed; calls that
        // pass nullptr there get plain armor.
        ASSERT_EQ(vek::armor_file(path("sig").c_str(), name, sizeof name, "text", path("text").c_str(), false),
                  vek::ARMOR_OK);
        ASSERT_EQ(decode("cs.asc"), vek::DEARMOR_OK) << messages();
        EXPECT_EQ(read_file(path("bin")), "\x88\x04sig!" + clear_literal(c.canonical));
    }
}

TEST_F(ArmorReader, ClearTextLinesAsTheReaderTakesThem) {
    const std::string signature = armor_of("\x88\x01s");
    // The last line end before the signature's BEGIN line belongs to the armor and not to the
    // text. So "x\n" decodes to "x", and a text that really ends its last line needs the extra
    // empty line: "a\n- -b\n\n" keeps the final CR LF, while "a\n- -b\n" loses it.
    struct {
        std::string text;  // between the empty line after BEGIN and the signature
        std::string canonical;
        const char* what;
    } cases[] = {
        {"a\n- -b\n\n", "a\r\n-b\r\n", "escaped, with the empty line"},
        {"a\n- -b\n", "a\r\n-b", "escaped, without it"},
        {"-c\n\n", "-c\r\n", "an unescaped dash is kept"},
        {"- From x\n\n", "From x\r\n", "escaped From"},
        {"a\r\nb\r\n\r\n", "a\r\nb\r\n", "CR LF"},
        {"x\n", "x", "the signature's BEGIN line ends the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("cs"), "-----BEGIN VEK SIGNED MESSAGE-----\n\n" + c.text + signature);
        ASSERT_EQ(decode("cs"), vek::DEARMOR_OK) << messages();
        EXPECT_EQ(read_file(path("bin")), "\x88\x01s" + clear_literal(c.canonical));
    }
    // Any line beginning "-----BEGIN VEK " ends the text; what follows it
    // must then be header lines.
    write_file(path("cs"), "-----BEGIN VEK SIGNED MESSAGE-----\n\nx\n-----BEGIN VEK oops\nlost\n" + signature);
    EXPECT_EQ(decode("cs"), vek::DEARMOR_FAILED);
    EXPECT_TRUE(vektest::has(messages(), "Invalid ASCII armor header line: \"lost\"\nASCII armor corrupted.\n"));
}

// The text is made canonical in the character set its armor names, when
// the caller lets it take that header, and in the local one otherwise.
TEST_F(ArmorReader, TheArmorCharsetIsUsedForTheCanonicalText) {
    const std::string signature = armor_of("\x88\x01s");
    // Swaps the BEGIN line and headers for ones that name CP850. Starting one past the first
    // "\n\n" keeps its second newline, which is the empty line that must close the headers.
    const std::string with_charset = "-----BEGIN VEK SIGNATURE-----\nVersion: 3.1.4vk\nCharset: CP850\n" +
                                     signature.substr(signature.find("\n\n") + 1);
    // 0x82 is an e with acute accent in CP850 and 0xE9 is the same letter in Latin-1, so the two
    // character sets give different canonical text and the test can tell which one was used.
    write_file(path("cs"), "-----BEGIN VEK SIGNED MESSAGE-----\n\ncaf\x82 \xe9\n\n" + with_charset);
    write_file(path("text"), "caf\x82 \xe9\n");
    // Makes the expected text with the program's own canonical copy. charset_setup has to follow
    // each change of CHARSET, or the copy would still work with the previous set.
    const auto canonical_in = [this](const char* charset) {
        std::snprintf(vek::settings.CHARSET, sizeof vek::settings.CHARSET, "%s", charset);
        vek::charset_setup();
        EXPECT_EQ(vek::make_canonical_copy(path("text").c_str(), path("canonical").c_str(), vek::trailing_spaces::keep),
                  0);
        return read_file(path("canonical"));
    };
    const std::string in_cp850 = canonical_in("cp850");
    // latin1 must come second: the lambda leaves its setting behind, and the decodes below rely on
    // it as the local character set.
    const std::string in_local = canonical_in("latin1");

    vek::armor_take_charset = true;
    ASSERT_EQ(decode("cs"), vek::DEARMOR_OK) << messages();
    EXPECT_STREQ(vek::armor_charset, "CP850");
    EXPECT_EQ(read_file(path("bin")), "\x88\x01s" + clear_literal(in_cp850));
    EXPECT_STREQ(vek::settings.CHARSET, "latin1");  // restored afterwards
    vek::armor_take_charset = false;
    ASSERT_EQ(decode("cs"), vek::DEARMOR_OK) << messages();
    EXPECT_STREQ(vek::armor_charset, "");
    EXPECT_EQ(read_file(path("bin")), "\x88\x01s" + clear_literal(in_local));
}

TEST_F(ArmorReader, TwoBlocksInOneFileOneCallEach) {
    const std::string first = armor_of("first block");
    const std::string second = armor_of("second block");
    write_file(path("two"), "mail header\n\n" + first + "\nbetween\n" + second + "trailer\n");
    ASSERT_EQ(decode("two", &curline), vek::DEARMOR_OK);
    EXPECT_EQ(read_file(path("bin")), "first block");
    // The pointer is read and written: on entry the number of lines to skip, on return the lines
    // used up to and including the END line. Here that is the two lines before the block plus the
    // block, so 8 for a block of six lines. Passing the same variable again goes on to the next
    // block.
    EXPECT_EQ(curline, 2 + static_cast<long>(vektest::split_lines(first).size()));
    EXPECT_TRUE(vek::find_armor(path("two").c_str(), curline));
    ASSERT_EQ(decode("two", &curline), vek::DEARMOR_OK);
    EXPECT_EQ(read_file(path("bin")), "second block");
    // Only the trailer is left after the second block, so looking ahead and decoding must agree
    // that there is nothing more.
    EXPECT_FALSE(vek::find_armor(path("two").c_str(), curline));
    EXPECT_EQ(decode("two", &curline), vek::DEARMOR_NO_BEGIN);
    EXPECT_TRUE(vektest::has(messages(), "ERROR: No ASCII armor `BEGIN' line!\n"));
}

// For plain armor a BEGIN line is not enough: the headers must parse and the first data line must
// be radix-64. A block that fails this gives false even when a good one follows. A clear-signed
// BEGIN line is accepted by itself.
TEST_F(ArmorReader, FindArmorJudgesTheFirstBeginLine) {
    const std::string good = armor_of(std::string(100, 'g'));
    struct {
        std::string text;
        bool found;
        const char* what;
    } cases[] = {
        {good, true, "a block"},
        {"text\n" + good, true, "after text"},
        {"-----BEGIN VEK SIGNED MESSAGE-----\n", true, "clear-signed BEGIN line alone"},
        {"-----BEGIN VEK MESSAGE-----\nnot a header\n\nQUJD\n", false, "bad header"},
        {"-----BEGIN VEK MESSAGE-----\nVersion: x\n\n*bad*\n" + good, false, "only the first is judged"},
        {"-----BEGIN VEK MESSAGE-----\nVersion: x\n", false, "ends in the headers"},
        {"no armor here\n", false, "no BEGIN line"},
        {"", false, "empty file"},
    };
    const std::string before = messages();
    for (const auto& c : cases) {
        write_file(path("f"), c.text);
        EXPECT_EQ(vek::find_armor(path("f").c_str(), 0), c.found) << c.what;
    }
    EXPECT_FALSE(vek::find_armor(path("missing").c_str(), 0));
    EXPECT_EQ(messages(), before);  // it prints nothing
}

// The number at the end of the name goes up by one, and a digit more takes the place of the
// character before it: msg.as9 leads to msg.a10, which keeps the extension at three characters. A
// name that ends in no number, such as msg.asc, leads to part 1. Without an extension both the
// replaced form (par10) and the longer one (part10) are found.
TEST_F(ArmorReader, NextPartNames) {
    struct {
        const char* from;
        const char* exists;  // the one file made besides `from`
        const char* opened;  // nullptr: no next part
    } cases[] = {
        {"msg.as1", "msg.as2", "msg.as2"}, {"msg.a09", "msg.a10", "msg.a10"}, {"msg.asc", "msg.as1", "msg.as1"},
        {"msg.as9", "msg.a10", "msg.a10"}, {"msg.as9", "msg.as10", nullptr},  // the extension would grow past 3 characters
        {"msg.as2", "msg.as1", nullptr},   {"msg.asc", "msg.asc1", nullptr},  {"part9", "par10", "par10"},
        {"part9", "part10", "part10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.exists);
        vektest::scratch_dir fresh;
        // Only the candidate is created, so the next name has to be worked out from the text of
        // the current one.
        write_file(fresh / c.exists, "x");
        char name[PATH_MAX];
        std::snprintf(name, sizeof name, "%s", (fresh / c.from).c_str());
        // On success the buffer is overwritten with the name that was opened, ready for the next
        // step, and the caller owns the open file and must close it.
        std::FILE* f = vek::open_next_part(name, sizeof name);
        EXPECT_EQ(f != nullptr, c.opened != nullptr);
        if (f != nullptr) {
            EXPECT_EQ(std::string(name), fresh / c.opened);
            std::fclose(f);
        }
    }
}

// Failures that the reader reports by its own result codes.
TEST_F(ArmorReader, ResultCodes) {
    const std::string good = armor_of("abc");
    // The same code can stand for different failures: DEARMOR_NO_BEGIN also covers clear text that
    // ends before its signature, and only the message tells them apart. Skipping 100 lines runs
    // off the end of the short armor and gives DEARMOR_FAILED instead.
    struct {
        std::string text;
        long skip;
        int rc;
        const char* message;
    } cases[] = {
        {"nothing armored\n", 0, vek::DEARMOR_NO_BEGIN, "ERROR: No ASCII armor `BEGIN' line!\n"},
        {"-----BEGIN VEK MESSAGE-----\nVersion: x\n", 0, vek::DEARMOR_EOF_IN_HEADER, "ERROR: Hit EOF in header.\n"},
        {"-----BEGIN VEK SIGNED MESSAGE-----\n", 0, vek::DEARMOR_NO_BEGIN,
         "ERROR: ASCII armor decode input ended unexpectedly!\n"},
        {"-----BEGIN VEK SIGNED MESSAGE-----\n\ntext without its signature\n", 0, vek::DEARMOR_NO_BEGIN,
         "ERROR: ASCII armor decode input ended unexpectedly!\n"},
        {good, 100, vek::DEARMOR_FAILED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_file(path("f"), c.text);
        // decode writes the new position back through the pointer, so it gets a copy and the table
        // row stays as it is.
        long skip = c.skip;
        EXPECT_EQ(decode("f", &skip), c.rc);
        EXPECT_TRUE(vektest::has(messages(), c.message));
    }
    // Lines from the input are shown without their control characters.
    write_file(path("f"), "-----BEGIN VEK SIGNED MESSAGE-----\nHash: \x1b]0;owned\x07\n\n");
    EXPECT_EQ(decode("f"), vek::DEARMOR_FAILED);
    EXPECT_TRUE(vektest::has(messages(), "Header line added to ASCII armor: \"Hash: ?]0;owned?\"\n")) << messages();
    write_file(path("f"), "-----BEGIN VEK MESSAGE-----\n\x1b[2J\n\n");
    EXPECT_EQ(decode("f"), vek::DEARMOR_FAILED);
    EXPECT_TRUE(vektest::has(messages(), "Invalid ASCII armor header line: \"?[2J\"\n")) << messages();
    EXPECT_EQ(decode("missing"), vek::DEARMOR_NO_INPUT);
    EXPECT_TRUE(vektest::has(messages(), "ERROR: Can't find file " + path("missing") + "\n"));
    // The failures above leave the reader at different stages, and none of them may keep a
    // temporary file: each slot must be back to flags 0.
    for (int i = 0; i < vek::MAX_TEMPFILES; ++i) EXPECT_EQ(vek::temp_slots[i].flags, 0u) << i;
}

// Changes a radix-64 character into another one.
void other_letter(char& c) { c = c == 'A' ? 'B' : 'A'; }

// The faults of split armor and of the end of a block: one row a case, the
// parts edited after the writer made them.
TEST_F(ArmorReader, SectionAndEndFaults) {
    using lines_t = std::vector<std::string>;
    // Each edit gets the lines of both parts and may change either. Lines are counted from the
    // end: the checksum is third from last in the first part, which has one more line after its
    // END line, and second from last in the last part. Index 2 lies past the "=", so a letter of
    // the checksum changes and the data does not.
    struct {
        const char* what;
        std::function<void(lines_t& first, lines_t& second)> edit;
        int rc;
        std::string message;
        // A wrong checksum returns -1 although the decoded bytes have been written, so the output
        // file being there does not mean success. A missing checksum or END line only brings a
        // warning and returns 0.
        bool whole;  // the bytes still come out in full
    } cases[] = {
        {"bad checksum in the first part", [](lines_t& a, lines_t&) { other_letter(a[a.size() - 3][2]); }, -1,
         "ERROR: Bad ASCII armor checksum in section 1.\n", true},
        {"bad checksum in the last part", [](lines_t&, lines_t& b) { other_letter(b[b.size() - 2][2]); }, -1,
         "ERROR: Bad ASCII armor checksum in section 2\n", true},
        {"badly formed delimiter", [](lines_t&, lines_t& b) { b[0] = "-----BEGIN VEK MESSAGE, PART two-----"; }, -1,
         "Badly formed section delimiter, part 2.\n", false},
        {"part 0", [](lines_t&, lines_t& b) { b[0] = "-----BEGIN VEK MESSAGE, PART 00/02-----"; }, -1,
         "Sections out of order, expected part 2\n", false},
        {"end of input in the headers of a part",
         [](lines_t&, lines_t& b) {
             b = {b[0], "Comment: and then nothing"};
         },
         -1, "ERROR: Hit EOF in header of section 2.\n", false},
        {"empty line for the END line", [](lines_t&, lines_t& b) { b.back() = ""; }, 0,
         "WARNING: No ASCII armor `END' line.\n", true},
        {"no checksum line", [](lines_t&, lines_t& b) { b.erase(b.end() - 2); }, 0,
         "Warning: Transport armor lacks a checksum.\n", true},
    };
    // 60 bytes fill one line of 48 and a second of 12, so one line per part gives exactly the two
    // files p.as1 and p.as2.
    const std::string data = vektest::noise_bytes(60, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vektest::scratch_dir fresh;
        write_file(fresh / "in", data);
        vek::settings.ARMORLINES = 1;
        char name[PATH_MAX];
        std::snprintf(name, sizeof name, "%s", (fresh / "p").c_str());
        ASSERT_EQ(vek::armor_file((fresh / "in").c_str(), name, sizeof name, "in", nullptr, false), vek::ARMOR_OK);
        lines_t first = vektest::split_lines(read_file(fresh / "p.as1"));
        lines_t second = vektest::split_lines(read_file(fresh / "p.as2"));
        c.edit(first, second);
        std::string a, b;
        for (const auto& l : first) a += l + "\n";
        for (const auto& l : second) b += l + "\n";
        write_file(fresh / "p.as1", a);
        write_file(fresh / "p.as2", b);
        // Messages pile up over the cases, so only the text added after this point is searched;
        // otherwise a message from an earlier row could satisfy this one.
        const std::string before = messages();
        EXPECT_EQ(vek::de_armor_file((fresh / "p.as1").c_str(), (fresh / "bin").c_str(), nullptr), c.rc);
        EXPECT_TRUE(vektest::has(messages().substr(before.size()), c.message)) << messages().substr(before.size());
        if (c.whole) {
            EXPECT_EQ(read_file(fresh / "bin"), data);
        }
    }
}

// Damaged armor of every sort ends in one of the reader's results, never
// past a buffer (the sanitizer build watches).
TEST_F(ArmorReader, RandomDamageEndsInAResult) {
    const std::string data = vektest::noise_bytes(700, 12);
    write_file(path("sig"), data);
    write_file(path("text"), "-dash\nFrom here\n" + std::string(120, 'L') + "\nend");
    char name[PATH_MAX];
    std::snprintf(name, sizeof name, "%s", path("cs.asc").c_str());
    ASSERT_EQ(vek::armor_file(path("sig").c_str(), name, sizeof name, "t", path("text").c_str(), false), vek::ARMOR_OK);
    const std::string texts[] = {armor_of(data), read_file(path("cs.asc"))};
    std::uint32_t seed = 99;
    // A small generator with a fixed start, so a failing round can be repeated with the same
    // build. The low 8 bits are dropped because in a generator that wraps at a power of two they
    // repeat after short cycles. n must not be 0.
    const auto next = [&seed](std::size_t n) {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::size_t>((seed >> 8) % n);
    };
    // The array holds a zero byte of its own before the "/", so its length is taken with sizeof
    // and not strlen; the "- 1" below leaves out only the closing zero.
    const char noise[] = "=-\r\n \tA3D:\x80\0/";
    for (int round = 0; round < 400; ++round) {
        // Even rounds damage plain armor and odd rounds clear-signed text, so both paths through
        // the reader get 200 rounds.
        std::string t = texts[round % 2];
        for (int k = 0, edits = 1 + static_cast<int>(next(4)); k < edits; ++k) {
            // The text cannot run empty, which would make next divide by zero: four edits remove
            // at most 4 * 90 = 360 characters, and the 700 bytes alone take 936.
            const std::size_t at = next(t.size());
            switch (next(4)) {
                case 0:
                    t[at] = noise[next(sizeof noise - 1)];
                    break;
                case 1:
                    t.insert(at, 1, noise[next(sizeof noise - 1)]);
                    break;
                case 2:
                    t.erase(at, 1 + next(90));
                    break;
                default:
                    // A run of up to 199 equal characters makes lines far longer than the 64 the
                    // writer produces.
                    t.insert(at, std::string(next(200), noise[next(sizeof noise - 1)]));
                    break;
            }
        }
        write_file(path("damaged"), t);
        long line = 0;
        const int rc = decode("damaged", &line);
        // Damage may also miss anything that matters, so success is allowed. DEARMOR_NO_INPUT is
        // not, because the file is there in each round.
        EXPECT_TRUE(rc == vek::DEARMOR_OK || rc == vek::DEARMOR_FAILED || rc == vek::DEARMOR_NO_BEGIN ||
                    rc == vek::DEARMOR_EOF_IN_HEADER)
            << rc;
        EXPECT_GE(line, 0);
        // A temporary file left by one round would otherwise hold its slot through the remaining
        // rounds, and the table has only MAX_TEMPFILES of them.
        vek::remove_all_temps();
    }
}

TEST_F(ArmorReader, OutputThatCannotBeCreated) {
    // The armor itself is good, so the failure can only come from the output path, whose directory
    // does not exist.
    write_file(path("a"), armor_of("abc"));
    EXPECT_EQ(vek::de_armor_file(path("a").c_str(), path("no/dir/bin").c_str(), nullptr), vek::DEARMOR_FAILED);
    EXPECT_TRUE(vektest::has(messages(), "\n\aUnable to write ciphertext output file '" + path("no/dir/bin") + "'.\n"));
}

}  // namespace
