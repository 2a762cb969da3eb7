/*
 * Wraps files in literal packets and takes such packets apart, checking the exact bytes both ways.
 * A packet is a CTB and length field, then a mode byte, a counted name, a four-byte timestamp and
 * the data. The fixture's wrap goes from "in" to "lit" and strip from "lit" to "out", so a test
 * can feed one into the other or hand strip a packet built by hand. Text is also converted between
 * local and canonical form on the way.
 */
#include "message/literal.h"

#include <gtest/gtest.h>

#include <string>

#include "message_env.h"
#include "support/charset.h"

using vektest::hex;
using vektest::read_file;
using vektest::write_file;

namespace {

struct Literal : vektest::message_env {
    // Wraps `data` and returns the packet bytes.
    std::string wrap(const std::string& data, char mode, const char* name) {
        write_file(path("in"), data);
        EXPECT_EQ(vek::make_literal(path("in").c_str(), path("lit").c_str(), mode, name), 0) << messages();
        return read_file(path("lit"));
    }

    // Everything one strip_literal call leaves behind: its return code, the output file, the
    // recorded name and the mode.
    struct stripped {
        int rc;
        std::string data;
        std::string name;
        char mode;
    };
    stripped strip(const std::string& packet) {
        write_file(path("lit"), packet);
        stripped s{};
        char name[300] = "junk";
        // Neither "junk" nor 'x' is an expected result, so a value that strip_literal failed to
        // set shows up in the comparison.
        s.mode = 'x';
        s.rc = vek::strip_literal(path("lit").c_str(), path("out").c_str(), name, sizeof name, &s.mode);
        s.data = read_file(path("out"));
        s.name = name;
        return s;
    }
};

TEST_F(Literal, BinaryHeaderTakesTheSmallestLengthField) {
    // The length counts the mode, the name's count byte, the name, four timestamp bytes and the
    // data, so 6 + name + data. Up to 255 takes one byte (AC), up to 65535 two (AD), and beyond
    // that four (AE).
    struct {
        std::size_t data_size;
        const char* name;
        std::string header;
    } cases[] = {
        {250, "abcde", hex("AD 01 05")},     // 250 + 5 + 6 = 261
        {249, "", hex("AC FF")},             // 255
        {250, "", hex("AD 01 00")},          // 256
        {65529, "", hex("AD FF FF")},        // 65535
        {65530, "", hex("AE 00 01 00 00")},  // 65536
        {0, nullptr, hex("AC 06")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_size);
        std::string data = vektest::noise_bytes(c.data_size, 7);
        // A null name must be written just like an empty one, with a count byte of zero.
        std::string name = c.name != nullptr ? c.name : "";
        std::string packet = wrap(data, 'b', c.name);
        std::string body = std::string("b") + static_cast<char>(name.size()) + name + hex("00000000") + data;
        EXPECT_EQ(packet, c.header + body);

        stripped s = strip(packet);
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.data, data);
        EXPECT_EQ(s.name, name);
        EXPECT_EQ(s.mode, 'b');
    }
}

TEST_F(Literal, NameIsRecordedWithForwardSlashesAndCutAt255) {
    std::string packet = wrap("x", 'b', "dir\\sub\\file.txt");
    // Skips AC and its length byte. The count 0x10 is the 16 characters of "dir/sub/file.txt",
    // with both backslashes turned.
    EXPECT_EQ(packet.substr(2, 18), std::string("b\x10") + "dir/sub/file.txt");

    std::string long_name(300, 'n');
    packet = wrap("x", 'b', long_name.c_str());
    EXPECT_EQ(static_cast<unsigned char>(packet[4]), 255);  // AD 01 06 'b' n
    EXPECT_EQ(packet.size(), 3 + 1 + 1 + 255 + 4 + 1u);
}

TEST_F(Literal, TextIsCanonicalOnTheWireAndLocalOnDisk) {
    // A local/external pair that swaps two high bytes, so conversion shows.
    static unsigned char to_ext[128], to_loc[128];
    // The tables cover only the high half and are indexed by byte value less 128, so 0xE9 is entry
    // 105. All entries but the one changed below map to themselves.
    for (int i = 0; i < 128; ++i) to_ext[i] = to_loc[i] = static_cast<unsigned char>(128 + i);
    to_ext[0xE9 - 128] = 0x82;
    to_loc[0x82 - 128] = 0xE9;
    // These globals keep the addresses after the test body returns, which is why the arrays need
    // static storage.
    vek::to_external_table = to_ext;
    vek::to_local_table = to_loc;

    const std::string local = "one\ntwo\r\ncaf\xE9\nlone\rcr\nlast";
    // A bare LF gains a CR, an existing CR LF is not doubled, and a CR inside a line stays as it
    // is.
    const std::string canonical = "one\r\ntwo\r\ncaf\x82\r\nlone\rcr\r\nlast";
    std::string packet = wrap(local, 't', "notes.txt");
    std::string body = std::string("t\x09") + "notes.txt" + hex("00000000") + canonical;
    ASSERT_EQ(packet.size(), 5 + body.size());
    // Text gets the four-byte length field even when one byte would do: the body here is only 44
    // bytes.
    EXPECT_EQ(packet.substr(0, 5), hex("AE 00 00 00") + static_cast<char>(body.size()));
    EXPECT_EQ(packet.substr(5), body);

    stripped s = strip(packet);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.mode, 't');
    EXPECT_EQ(s.name, "notes.txt");
    EXPECT_EQ(s.data, "one\ntwo\ncaf\xE9\nlonecr\nlast");  // every CR dropped

    EXPECT_EQ(wrap("", 't', nullptr), hex("AE 00 00 00 06 74 00 00 00 00 00"));
}

TEST_F(Literal, ReaderTakesEveryFormItMeetsAndRefusesTheRest) {
    const std::string d100 = vektest::noise_bytes(100, 3);
    const std::string stamp = hex("00000000");
    // Either side of the reader's limit: a name of 63 is kept, one of 64 is skipped and reported
    // as empty, while the data after it is still read in full.
    const std::string name64(64, 'q'), name63(63, 'q');
    // Mode byte, counted name, timestamp.
    auto head = [&](char mode, const std::string& name) {
        return std::string(1, mode) + static_cast<char>(name.size()) + name + stamp;
    };
    // The two packet types count differently. For 100 data bytes, type 10 says 64 hex, the data
    // alone, while type 11 with the name "nm" says 6C, which is 108: the data, 6 fixed bytes and 2
    // of name.
    struct {
        const char* what;
        std::string packet;
        int rc;
        std::string data, name;
        char mode;
        const char* message;
    } cases[] = {
        {"type 10 counts the data alone", hex("A8 64") + head('b', "xyz") + d100 + "tail", 0, d100, "xyz", 'b', ""},
        {"type 10 without length", hex("AB") + head('b', "") + d100, 0, d100, "", 'b', ""},
        {"type 11 without length", hex("AF") + head('b', "nm") + d100, 0, d100, "nm", 'b', ""},
        {"type 11 with data after it", hex("AC 6C") + head('b', "nm") + d100 + "xx", 0, d100, "nm", 'b', ""},
        {"type 11, 4-byte length", hex("AE 00 00 00 6A") + head('b', "") + d100, 0, d100, "", 'b', ""},
        {"name of 64 skipped", hex("AB") + head('b', name64) + d100, 0, d100, "", 'b', ""},
        {"name of 63 kept", hex("AB") + head('b', name63) + d100, 0, d100, name63, 'b', ""},
        {"text without length", hex("AF") + head('t', "") + "a\r\nb\r\n", 0, "a\nb\n", "", 't', ""},
        {"local type", hex("AF") + std::string("l\0", 2) + "MACB" + stamp, -1, "", "", 'l',
         "\n\aUnrecognised local binary type MACB\n"},
        {"unknown mode", hex("AF") + head('x', ""), -1, "", "", 'b',
         "\n\aUnsupported packet format - you need a newer version of VEK for this file.\n"},
        {"not literal", hex("A3 01 03 00"), -1, "", "", 'b', "' is not a literal plaintext file.\n"},
        {"not a packet", "plain text", -1, "", "", 'b', "' is not a literal plaintext file.\n"},
        {"empty file", "", -1, "", "", 'b', "' is not a literal plaintext file.\n"},
        {"data ends early", hex("A8 64") + head('b', "") + d100.substr(0, 50), -1, d100.substr(0, 50), "", 'b',
         "is damaged"},
        {"length below the header", hex("AC 05") + head('b', ""), -1, "", "", 'b', "is damaged"},
        {"length field cut", hex("AD 01"), -1, "", "", 'b', "is damaged"},
        {"name cut", hex("AF") + "b\x10" + "abc", -1, "", "", 'b', "is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = messages().size();
        // Without this, a row refused before any output is written would read back the data of the
        // row before.
        std::remove(path("out").c_str());
        stripped s = strip(c.packet);
        EXPECT_EQ(s.rc, c.rc);
        // A failed call may leave data: when it ends early, the 50 bytes that were there remain in
        // the file despite the -1.
        EXPECT_EQ(s.data, c.data);
        if (c.rc == 0) {
            EXPECT_EQ(s.name, c.name);
        }
        // The mode is set on failure too. It is 'b' in the refused rows, except for the local
        // type, which reports 'l'.
        EXPECT_EQ(s.mode, c.mode);
        std::string printed = messages().substr(before);
        if (*c.message != '\0') {
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        } else {
            EXPECT_EQ(printed, "");
        }
    }
}

TEST_F(Literal, MissingFilesAreReported) {
    EXPECT_EQ(vek::make_literal(path("none").c_str(), path("lit").c_str(), 'b', "x"), vek::LITERAL_FAILED);
    EXPECT_NE(messages().find("Can't open input plaintext file"), std::string::npos);

    write_file(path("in"), "abc");
    // The directory "no" does not exist, so the input opens but the output cannot be created.
    EXPECT_EQ(vek::make_literal(path("in").c_str(), path("no/dir").c_str(), 'b', "x"), vek::LITERAL_FAILED);
    EXPECT_NE(messages().find("Can't create plaintext file"), std::string::npos);

    char mode = 'x';
    EXPECT_EQ(vek::strip_literal(path("none").c_str(), path("out").c_str(), nullptr, 0, &mode), vek::LITERAL_FAILED);
    // The mode falls back to 'b' even when the input file cannot be opened.
    EXPECT_EQ(mode, 'b');
}

TEST_F(Literal, RecordedNameIsCutToTheCallersBuffer) {
    write_file(path("lit"), hex("AF") + "b\x0a" + "abcdefghij" + hex("00000000") + "data");
    // Room for four characters and the null. The ten-character name is cut to "abcd", and the data
    // must still start at the right place after the full name.
    char name[5];
    char mode;
    ASSERT_EQ(vek::strip_literal(path("lit").c_str(), path("out").c_str(), name, sizeof name, &mode), 0);
    EXPECT_STREQ(name, "abcd");
    EXPECT_EQ(read_file(path("out")), "data");
}

}  // namespace
