/*
 * Checks the compressed packet format from both sides: packets written by squish_file are unpacked
 * by plain zlib as well as by expand_compressed, and streams made by zlib are wrapped by hand in
 * packet headers for expand_compressed to read. Using zlib directly keeps a mistake shared by
 * writer and reader from cancelling out. The fixture supplies scratch paths and collects the
 * printed messages, which pile up over a test, so the tests compare either the whole text or the
 * part added since a noted length. Errors that end the process are run in child processes.
 */
#include "message/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "message_env.h"

using vektest::hex;
using vektest::read_file;
using vektest::write_file;

namespace {

// zlib's raw inflate of a whole stream, for an independent reading.
std::string zlib_inflate(const std::string& stream) {
    z_stream z{};
    // Negative window bits select raw deflate, without zlib header or checksum; 15 allows the full
    // 32 KiB window.
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    std::string out;
    unsigned char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    int rc;
    // Each round hands over at most 64 KiB, so longer data takes several. A stream that is cut
    // short also ends the loop, since inflate then returns something other than Z_OK, and the
    // check below reports it.
    do {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

// zlib's raw deflate with an 8 KiB window.
std::string zlib_deflate(const std::string& data) {
    z_stream z{};
    // A window of 2^13 bytes, given as -13 for raw deflate.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -13, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so a single call with Z_FINISH must complete the
    // stream; the string is then cut to the bytes produced.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Returns exactly n bytes, cutting the last line if need be. The text repeats after 97 lines, 10
// of 26 bytes and 87 of 27, or 2609 bytes, which is well inside either window and so compresses
// strongly.
std::string sample_text(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 97) + " of the sample text\n";
    s.resize(n);
    return s;
}

using Compression = vektest::message_env;

TEST_F(Compression, AlreadyCompressedFormatsAreNotWorthCompressing) {
    // The lha marks are looked for at offset 2, the others at the start. Two bytes of the zip mark
    // are not enough for a match, and an empty file matches nothing.
    struct {
        const char* what;
        std::string head;
        bool worth;
    } cases[] = {
        {"zip", "PK\x03\x04rest", false},
        {"gzip", hex("1F 8B 08 00"), false},
        {"compress", hex("1F 9D 90"), false},
        {"gif", "GIF89a", false},
        {"lha at offset 2", "xx-lh5-yy", false},
        {"lharc at offset 2", "xx-lz4-yy", false},
        {"text", "Hello, world\n", true},
        {"packet", hex("A6 00 00 00 10"), true},
        {"empty", "", true},
        {"short zip prefix", "PK", true},
    };
    for (const auto& c : cases) {
        write_file(path("f"), c.head);
        EXPECT_EQ(vek::worth_compressing(path("f").c_str()), c.worth) << c.what;
    }
    // A file that cannot be opened counts as worth compressing; the function does not report the
    // failure through its result.
    EXPECT_TRUE(vek::worth_compressing(path("missing").c_str()));
}

TEST_F(Compression, SquishAndExpandRoundTrip) {
    struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"text", sample_text(300000)},
        {"random", vektest::noise_bytes(70000, 11)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path("in"), c.data);
        ASSERT_EQ(vek::squish_file(path("in").c_str(), path("packet").c_str()), 0);
        std::string packet = read_file(path("packet"));
        ASSERT_GE(packet.size(), 2u);
        EXPECT_EQ(packet.substr(0, 2), hex("A3 01"));
        if (c.data.empty()) {
            // In 03 the low three bits are 011: the final bit, then block type 1 for fixed codes.
            // The end-of-block code is seven zero bits, five from the rest of 03 and two from 00.
            EXPECT_EQ(packet, hex("A3 01 03 00"));  // one final, empty fixed block
            EXPECT_EQ(zlib_inflate(packet.substr(2)), "");
        } else {
            EXPECT_EQ(zlib_inflate(packet.substr(2)), c.data);
        }
        // The name is a char pointer, so one side is made a string to compare characters instead
        // of addresses.
        if (c.what == std::string("text")) {
            EXPECT_LT(packet.size(), c.data.size() / 4);
        }

        ASSERT_EQ(vek::expand_compressed(path("packet").c_str(), path("out").c_str()), vek::COMPRESSION_EXPANDED);
        EXPECT_EQ(read_file(path("out")), c.data);
    }
    // Four cases give four dots, which also shows that squish_file prints nothing here.
    EXPECT_EQ(messages(), "....");  // one progress dot per expansion
}

TEST_F(Compression, ReadersAcceptAnyLengthCodeAndRefuseWhatIsNotDeflate) {
    const std::string data = sample_text(5000);
    const std::string stream = zlib_deflate(data);
    // The low two bits of the first byte choose the length field: 0, 1 and 2 for one, two and four
    // bytes, 3 for none. The length 5 is far too short for the stream, yet the whole text is
    // expected, so the reader goes by the end of the deflate data. In the reserved case, 07 sets
    // the final bit and block type 3, which deflate does not define.
    struct {
        const char* what;
        std::string packet;
        int rc;
        std::string out;
        const char* message;
    } cases[] = {
        {"no length field", hex("A3 01") + stream, 1, data, ""},
        {"1-byte length", hex("A0 05 01") + stream, 1, data, ""},
        {"2-byte length", hex("A1 00 05 01") + stream, 1, data, ""},
        {"4-byte length", hex("A2 00 00 00 05 01") + stream, 1, data, ""},
        {"no stream", hex("A3 01"), -1, "", "\n\aDecompression error.  Probable corrupted input.\n"},
        {"length field, no stream", hex("A0 01 01"), -1, "", "Decompression error"},
        {"length field, empty fixed block", hex("A0 03 01 03 00"), 1, "", ""},
        {"algorithm 2", hex("A3 02") + stream, -1, "",
         "\a\nUnrecognized compression algorithm.\nThis may require a newer version of VEK.\n"},
        {"no algorithm byte", hex("A3"), -1, "", "Unrecognized compression algorithm"},
        {"encrypted packet", hex("A6 00 00 00 01 00"), -1, "", "\a\nBad or missing CTB_COMPRESSED byte.\n"},
        {"bit 7 clear", std::string("\x23\x01", 2) + stream, -1, "", "Bad or missing CTB_COMPRESSED byte"},
        {"empty file", "", -1, "", "Bad or missing CTB_COMPRESSED byte"},
        {"reserved block type", hex("A3 01 07 00"), -1, "", "\n\aDecompression error.  Probable corrupted input.\n"},
        {"stream cut short", hex("A3 01") + stream.substr(0, stream.size() / 2), -1, "", "Decompression error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = messages().size();
        // Without this, the output of an earlier case could pass for the output of this one.
        std::remove(path("out").c_str());
        write_file(path("packet"), c.packet);
        EXPECT_EQ(vek::expand_compressed(path("packet").c_str(), path("out").c_str()), c.rc);
        std::string printed = messages().substr(before);
        if (c.rc == 1) {
            EXPECT_EQ(read_file(path("out")), c.out);
            EXPECT_EQ(printed, ".");
        } else {
            EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        }
    }
}

TEST_F(Compression, MissingFilesAreReported) {
    EXPECT_EQ(vek::squish_file(path("none").c_str(), path("p").c_str()), vek::COMPRESSION_FAILED);
    EXPECT_NE(messages().find("\n\aCan't open file '"), std::string::npos);
    write_file(path("in"), "abc");
    // The input exists here, so the failure comes from the output, whose parent directory was
    // never made.
    EXPECT_EQ(vek::squish_file(path("in").c_str(), path("no/dir").c_str()), vek::COMPRESSION_FAILED);
    EXPECT_NE(messages().find("\n\aCan't create compressed file '"), std::string::npos);
    EXPECT_EQ(vek::expand_compressed(path("none").c_str(), path("o").c_str()), vek::COMPRESSION_FAILED);
    EXPECT_NE(messages().find("\n\aCan't open compressed file '"), std::string::npos);
}

using CompressionDeathTest = vektest::message_env;

// A read or write error of the compressor ends the run with status 23; a
// write that fails while inflating, with status 1.
TEST_F(CompressionDeathTest, StreamErrorsEndTheRun) {
    // In this style the child starts the test program again and runs this test from its beginning
    // up to the death statement, so the files prepared before each statement are prepared in the
    // child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(path("in"), sample_text(300000));
    // Writing to /dev/full fails as on a full disk. Status 99 marks a failed setup and 0 a call
    // that returned, so neither can be mistaken for the expected 23.
    EXPECT_EXIT(
        {
            std::FILE* in = std::fopen(path("in").c_str(), "rb");
            std::FILE* full = std::fopen("/dev/full", "wb");
            if (in == nullptr || full == nullptr) std::_Exit(99);
            (void)vek::write_compressed_packet(in, full);
            std::_Exit(0);
        },
        testing::ExitedWithCode(23), "\nCompression/decompression error\n");
    // On Linux a directory can be opened for reading, but reading from it fails, which gives a
    // read error after a successful open.
    EXPECT_EXIT(
        {
            std::FILE* directory = std::fopen("/", "rb");
            std::FILE* out = std::fopen(path("packet").c_str(), "wb");
            if (directory == nullptr || out == nullptr) std::_Exit(99);
            (void)vek::write_compressed_packet(directory, out);
            std::_Exit(0);
        },
        testing::ExitedWithCode(23), "Compression/decompression error");
    // The packet must be intact, so that the only thing left to fail is the write of the expanded
    // data.
    ASSERT_EQ(vek::squish_file(path("in").c_str(), path("packet").c_str()), 0);
    EXPECT_EXIT(
        {
            (void)vek::expand_compressed(path("packet").c_str(), "/dev/full");
            std::_Exit(0);
        },
        testing::ExitedWithCode(1), "\nWrite error.\n");
}

TEST_F(Compression, DiagnosticsNameTheSteps) {
    vek::settings.diagnostics = true;
    write_file(path("in"), "some data");
    ASSERT_EQ(vek::squish_file(path("in").c_str(), path("p").c_str()), 0);
    ASSERT_EQ(vek::expand_compressed(path("p").c_str(), path("o").c_str()), 1);
    // The comparison is exact, so the order of the steps and the two spaces after each finished
    // one count.
    EXPECT_EQ(messages(), "squish_file: infile = '" + path("in") + "', outfile = '" + path("p") +
                              "'\nCompressing file...compressed.  Decompressing plaintext...done.  ");
}

}  // namespace
