/*
 * Checks the stream and file copy routines byte for byte. The stream tests wrap a routine in a
 * lambda and hand it to run_copy, which feeds it from one temporary file and reads back what it
 * wrote to another; the file tests work on names in a scratch directory. Several inputs are sized
 * from vek::COPY_CHUNK so that state has to survive from one chunk to the next. Conversion tables,
 * settings and message_stream are globals shared with the code under test, so tests that depend on
 * them set them first, and the fixture clears the table pointers afterwards.
 */
#include "support/copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scratch.h"
#include "support/charset.h"
#include "support/globals.h"

using vektest::exists;
using vektest::mode_of;
using vektest::read_file;
using vektest::scratch_dir;
using vektest::write_file;

namespace {

// Runs one stream copy routine over `input` and returns what it wrote.
template <typename Copy>
std::string run_copy(Copy copy, const std::string& input, std::uint64_t count = vek::COPY_TO_END,
                     int* status = nullptr) {
    std::FILE* in = tmpfile();
    std::FILE* out = tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    // Without the rewind the routine would start at the end of the input just written and copy
    // nothing.
    std::rewind(in);
    int rc = copy(in, out, count);
    if (status != nullptr) *status = rc;
    std::string result;
    // A stream that was written must be repositioned before it is read; the rewind also pushes out
    // bytes still in the buffer of out.
    std::rewind(out);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) result.append(buf, n);
    std::fclose(in);
    std::fclose(out);
    return result;
}

class Copies : public ::testing::Test {
  protected:
    scratch_dir dir;
    void SetUp() override { vek::reset_settings(); }
    // Some tests point these globals at arrays on their own stack, so the pointers must be cleared
    // before the next test can convert through dead memory.
    void TearDown() override {
        vek::to_local_table = nullptr;
        vek::to_external_table = nullptr;
    }
};

TEST_F(Copies, CrlfWithAndWithoutTrailingSpaces) {
    const std::string blanks(vek::COPY_CHUNK + 904, ' ');  // held back across a chunk boundary
    // With strip on, a run of spaces can only be judged by what follows it. The same COPY_CHUNK +
    // 904 blanks must come out in full when a y follows and vanish when a line feed follows,
    // although the run is longer than one chunk.
    struct {
        bool strip;
        std::string in, out;
    } cases[] = {
        {false, "a  \nb \n", "a  \r\nb \r\n"},
        {true, "a  \nb \n", "a\r\nb\r\n"},
        {true, "x" + blanks + "y\n", "x" + blanks + "y\r\n"},
        {true, "x" + blanks + "\n", "x\r\n"},
        {true, "end  ", "end"},         // spaces at the end of the input are dropped
        {false, "cr\r\n", "cr\r\r\n"},  // an input CR is not special
        {false, "", ""},
    };
    for (const auto& c : cases) {
        const auto spaces = c.strip ? vek::trailing_spaces::drop : vek::trailing_spaces::keep;
        auto crlf = [spaces](std::FILE* in, std::FILE* out, std::uint64_t n) {
            return vek::copy_to_crlf(in, out, n, vek::CONV_NONE, spaces);
        };
        // Only the first 20 characters label a failure, as some inputs are longer than a chunk.
        EXPECT_EQ(run_copy(crlf, c.in), c.out) << c.in.substr(0, 20);
    }
}

TEST_F(Copies, StripCrDropsEveryCr) {
    auto strip = [](std::FILE* in, std::FILE* out, std::uint64_t n) {
        return vek::copy_strip_cr(in, out, n, vek::CONV_NONE);
    };
    // Four CRs go, whether or not a line feed follows them: 9 bytes in, 5 out.
    EXPECT_EQ(run_copy(strip, "a\r\nb\rc\r\r\n"), "a\nbc\n");
}

TEST_F(Copies, CountsAndPositions) {
    std::string data(2 * vek::COPY_CHUNK + 1808, '\0');  // two chunks and part of a third
    // Since 7 is odd, the low bytes run through all 256 values before repeating, so NUL, CR and LF
    // are among the data a plain copy must leave alone.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto plain = [](std::FILE* in, std::FILE* out, std::uint64_t n) {
        return vek::copy_stream(in, out, n, vek::CONV_NONE);
    };
    EXPECT_EQ(run_copy(plain, data), data);
    // The count is an upper limit: a whole chunk, less than a chunk, zero, which copies nothing,
    // and more than there is, which stops at the end of the input without failing.
    EXPECT_EQ(run_copy(plain, data, vek::COPY_CHUNK), data.substr(0, vek::COPY_CHUNK));
    EXPECT_EQ(run_copy(plain, data, 5), data.substr(0, 5));
    EXPECT_EQ(run_copy(plain, data, 0), "");
    EXPECT_EQ(run_copy(plain, data, data.size() + 10000), data);
    // The input is rewound to 0 by run_copy, so the start at 9000 comes from the offset argument
    // alone; the count is then taken from that offset.
    auto at = [](std::FILE* in, std::FILE* out, std::uint64_t n) { return vek::copy_stream_at(in, out, n, 9000); };
    EXPECT_EQ(run_copy(at, data), data.substr(9000));
    EXPECT_EQ(run_copy(at, data, 3), data.substr(9000, 3));
}

TEST_F(Copies, ConversionTouchesOnlyTheUpperHalf) {
    // The tables have 128 entries, indexed by the byte minus 128. For 0xE9 the index is 105, which
    // gives 255 - 105 = 0x96 going out and 128 + 106 = 0xEA coming in. The two tables differ, so
    // using the wrong direction shows up.
    unsigned char to_ext[128], to_loc[128];
    for (int i = 0; i < 128; ++i) {
        to_ext[i] = static_cast<unsigned char>(255 - i);  // 128 <-> 255, ...
        to_loc[i] = static_cast<unsigned char>(128 + (i + 1) % 128);
    }
    vek::to_external_table = to_ext;
    vek::to_local_table = to_loc;
    const std::string in = "A\x80\xE9\n\xFF";
    struct {
        vek::conversion mode;
        std::string out;
    } cases[] = {
        {vek::CONV_NONE, in},
        {vek::CONV_TO_EXTERNAL, "A\xFF\x96\n\x80"},
        {vek::CONV_TO_LOCAL, "A\x81\xEA\n\x80"},
    };
    for (const auto& c : cases) {
        auto copy = [&c](std::FILE* from, std::FILE* to, std::uint64_t n) {
            return vek::copy_stream(from, to, n, c.mode);
        };
        EXPECT_EQ(run_copy(copy, in), c.out) << c.mode;
    }
    // Conversion has to combine with the line end handling: the line feed still gains its CR, and
    // the bytes around it are still mapped.
    auto crlf = [](std::FILE* from, std::FILE* to, std::uint64_t n) {
        return vek::copy_to_crlf(from, to, n, vek::CONV_TO_LOCAL, vek::trailing_spaces::keep);
    };
    auto strip = [](std::FILE* from, std::FILE* to, std::uint64_t n) {
        return vek::copy_strip_cr(from, to, n, vek::CONV_TO_LOCAL);
    };
    EXPECT_EQ(run_copy(crlf, in), "A\x81\xEA\r\n\x80");
    EXPECT_EQ(run_copy(strip, "\r\xE9"), "\xEA");
}

TEST_F(Copies, CanonicalCopyDropsCrBeforeLfOnly) {
    unsigned char to_ext[128];
    // The table maps each upper byte to itself except 0xE9, so a changed byte in the output can
    // only come from that one entry.
    for (int i = 0; i < 128; ++i) to_ext[i] = static_cast<unsigned char>(128 + i);
    to_ext[0xE9 - 128] = 0x82;
    vek::to_external_table = to_ext;
    std::string edge(vek::COPY_CHUNK - 1, 'x');  // CR as the last byte of the first chunk, LF the first of the next
    // A CR LF pair stays one pair, a bare line feed gains a CR, and a CR not followed by a line
    // feed is kept, even as the last byte. A CR at the end of a chunk cannot be judged until the
    // next chunk is read.
    struct {
        std::string in, out;
    } cases[] = {
        {"a\r\nb\nc\r", "a\r\nb\r\nc\r"},
        {"\r\r\n\r", "\r\r\n\r"},
        {"caf\xE9\n", "caf\x82\r\n"},
        {edge + "\r\nz", edge + "\r\nz"},
        {edge + "\ry\r", edge + "\ry\r"},  // a lone CR that fills the first chunk
        {edge + "x\r\n", edge + "x\r\n"},  // CR ending one chunk, its LF starting the next
        {"", ""},
    };
    for (const auto& c : cases) {
        // Both names are used again in each round. The empty case comes after a chunk-long one, so
        // it passes only if the old contents of out.txt are discarded.
        write_file(dir / "in.txt", c.in);
        ASSERT_EQ(
            vek::make_canonical_copy((dir / "in.txt").c_str(), (dir / "out.txt").c_str(), vek::trailing_spaces::keep),
            0);
        EXPECT_EQ(read_file(dir / "out.txt"), c.out) << c.in.substr(0, 12);
    }
    EXPECT_EQ(vek::make_canonical_copy((dir / "none").c_str(), (dir / "out.txt").c_str(), vek::trailing_spaces::keep),
              -1);
}

TEST_F(Copies, CopyFileAndMoveFile) {
    std::string data(9000, 'q');
    write_file(dir / "a", data);
    // The copy must end up with the same restricted mode as the source, so that a private file
    // does not become readable to others by being copied.
    ASSERT_EQ(chmod((dir / "a").c_str(), 0600), 0);
    EXPECT_EQ(vek::copy_file((dir / "a").c_str(), (dir / "b").c_str()), 0);
    EXPECT_EQ(read_file(dir / "b"), data);
    EXPECT_EQ(mode_of(dir / "b"), 0600u);
    EXPECT_EQ(read_file(dir / "a"), data);

    EXPECT_EQ(vek::move_file((dir / "a").c_str(), (dir / "c").c_str()), 0);
    EXPECT_FALSE(exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), data);
    EXPECT_EQ(vek::move_file((dir / "absent").c_str(), (dir / "d").c_str()), -1);
    // The parent directories of the target do not exist, so it cannot be created and the copy must
    // report failure.
    EXPECT_EQ(vek::copy_file((dir / "c").c_str(), (dir / "no/such/dir").c_str()), -1);
}

TEST_F(Copies, MoveAcrossFileSystemsScrubsTheSource) {
    // A rename cannot cross file systems, so the move has to copy the data and then remove the
    // source. The test relies on dir not being on the file system of /dev/shm: a plain rename
    // would leave the secret readable through the second link and fail the last check.
    scratch_dir shm("/dev/shm");
    const std::string secret(5000, 'P');
    std::string src = shm / "plain.$00";
    write_file(src, secret);
    ASSERT_EQ(chmod(src.c_str(), 0600), 0);
    // The hard link keeps the file's data reachable after the name src is gone, which lets the
    // test see what the move left behind.
    ASSERT_EQ(link(src.c_str(), (shm / "view").c_str()), 0);

    EXPECT_EQ(vek::move_file(src.c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(read_file(dir / "moved"), secret);
    EXPECT_EQ(mode_of(dir / "moved"), 0600u);
    EXPECT_FALSE(exists(src));
    std::string left = read_file(shm / "view");
    // An unchanged size shows that the data was overwritten in place and not just cut off. The
    // scrub pattern may contain a P by chance, so the search is for four in a row.
    EXPECT_EQ(left.size(), secret.size());
    EXPECT_EQ(left.find("PPPP"), std::string::npos);
}

// The scrub pattern, computed the plain way: one array holding the 55 words
// before a block followed by the block, in the order the words are made.
std::string reference_scrub(std::uint64_t length) {
    std::vector<std::uint32_t> seq(55 + 2048);
    // The generator is seeded from the complement of the length, cut to 32 bits: a length of 1
    // starts from 0xFFFFFFFE. Each of the 55 starting words is the state after 32 more shift
    // steps.
    std::uint32_t x = ~static_cast<std::uint32_t>(length);
    for (int i = 0; i < 55; ++i) {
        for (int b = 0; b < 32; ++b) x = (x & 0x80000000u) ? (x << 1) ^ 0x04C11DB7u : x << 1;
        seq[i] = x;
    }
    std::string out;
    while (out.size() < length) {
        // Each word is the sum, modulo 2^32, of the words 55 and 24 places before it. The loop
        // must run upwards, because from t = 79 on it uses words made in this same pass.
        for (std::size_t t = 55; t < seq.size(); ++t) seq[t] = seq[t - 55] + seq[t - 24];
        // seq[55 + k] is W[2047 - k]; the block is written from W[0].
        for (int w = 0; w < 2048 && out.size() < length; ++w) {
            // Words are written in the reverse of the order they were made: w = 0 takes seq[2102],
            // the newest, and w = 2047 takes seq[55]. Each goes out low byte first, so 0x11223344
            // becomes 44 33 22 11.
            std::uint32_t v = seq[55 + 2047 - w];
            for (int b = 0; b < 4 && out.size() < length; ++b) out.push_back(static_cast<char>(v >> (8 * b)));
        }
        // The last 55 words become the history of the next block, so the sequence runs on instead
        // of starting again.
        std::copy(seq.end() - 55, seq.end(), seq.begin());
    }
    return out;
}

TEST_F(Copies, ScrubPatternDependsOnTheLengthOnly) {
    // A block is 8192 bytes. The lengths cover part of a block, exactly one, a single byte past
    // eight blocks (65537), and an end in the middle of a word (200003).
    for (std::size_t length : {std::size_t{1}, std::size_t{8192}, std::size_t{10000}, std::size_t{20000},
                               std::size_t{65537}, std::size_t{200003}}) {
        write_file(dir / "one", std::string(length, 'a'));
        write_file(dir / "two", std::string(length, 'b'));
        ASSERT_EQ(vek::scrub_file((dir / "one").c_str()), 0);
        ASSERT_EQ(vek::scrub_file((dir / "two").c_str()), 0);
        std::string expected = reference_scrub(length);
        EXPECT_EQ(read_file(dir / "one"), expected) << length;
        EXPECT_EQ(read_file(dir / "two"), expected) << length;
    }
    // The second block of a 10000-byte file differs from the first.
    std::string p = reference_scrub(10000);
    EXPECT_NE(p.substr(8192, 1808), p.substr(0, 1808));

    write_file(dir / "empty", "");
    EXPECT_EQ(vek::scrub_file((dir / "empty").c_str()), 0);
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(vek::scrub_file((dir / "absent").c_str()), -1);
}

// A name that leads elsewhere (a link planted under a temporary file's name)
// or to something that is not a file is never written through.
TEST_F(Copies, ScrubRefusesLinksAndSpecialFiles) {
    write_file(dir / "target", "keep me");
    // The link leads to a regular file, so a check that follows links would accept it; the
    // unchanged target proves that nothing was written through.
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(vek::scrub_file((dir / "link").c_str()), -1);
    EXPECT_EQ(read_file(dir / "target"), "keep me");

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(vek::scrub_file((dir / "fifo").c_str()), -1);  // returns at once, no reader needed
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    EXPECT_EQ(vek::scrub_file((dir / "sub").c_str()), -1);
}

TEST_F(Copies, RemainingLengthKeepsThePosition) {
    std::FILE* f = tmpfile();
    std::fwrite("0123456789", 1, 10, f);
    // Seeking also flushes the ten digits, so the length is taken from a complete file: 10 - 3
    // leaves 7.
    std::fseek(f, 3, SEEK_SET);
    EXPECT_EQ(vek::remaining_length(f), 7);
    EXPECT_EQ(std::ftell(f), 3);
    std::fclose(f);
}

TEST_F(Copies, WriteErrorsAreReported) {
    // Opening /dev/full succeeds, but writing to it fails as if the disk had no space left.
    std::FILE* f = std::fopen("/dev/full", "wb");
    ASSERT_NE(f, nullptr);
    std::FILE* in = tmpfile();
    std::fwrite(std::string(10000, 'z').data(), 1, 10000, in);
    std::rewind(in);
    vek::message_stream = stderr;
    EXPECT_EQ(vek::copy_stream(in, f, vek::COPY_TO_END), -1);
    // Capture starts only after the copy, so the exact comparison covers just the text from
    // report_write_error.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::report_write_error(f), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nDisk full.\n");
    std::fclose(in);
    std::fclose(f);

    std::FILE* ok = tmpfile();
    std::fputs("fine", ok);
    EXPECT_EQ(vek::report_write_error(ok), 0);
    std::fclose(ok);
}

// Points standard input or output at `path` for the life of the object.
struct redirect {
    // The saved duplicate keeps the original stream open while fd points elsewhere; the destructor
    // puts it back and closes the duplicate.
    int fd, saved;
    redirect(int which, const std::string& path, int flags) : fd(which), saved(dup(which)) {
        int f = open(path.c_str(), flags, 0600);
        dup2(f, which);
        close(f);
    }
    ~redirect() {
        dup2(saved, fd);
        close(saved);
    }
};

TEST_F(Copies, StandardInputToFileAndFileToStandardOutput) {
    std::string data;
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i % 251));
    write_file(dir / "input", data);
    {
        redirect r(STDIN_FILENO, dir / "input", O_RDONLY);
        // End-of-file and error marks belong to the stdio stream, not the descriptor, so swapping
        // the descriptor does not clear them. A mark left from earlier could end the copy at once.
        clearerr(stdin);
        EXPECT_EQ(vek::stdin_to_file((dir / "copy").c_str()), 0);
    }
    clearerr(stdin);
    EXPECT_EQ(read_file(dir / "copy"), data);

    // Text already buffered for the real standard output would otherwise be flushed into the
    // redirected file.
    std::fflush(stdout);
    {
        redirect r(STDOUT_FILENO, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_EQ(vek::file_to_stdout((dir / "copy").c_str()), 0);
    }
    EXPECT_EQ(read_file(dir / "out"), data);
    {
        redirect r(STDOUT_FILENO, dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
        EXPECT_EQ(vek::file_to_stdout(dir.path.c_str()), -1);  // opens, but cannot be read
    }

    vek::message_stream = stderr;
    testing::internal::CaptureStderr();
    {
        redirect r(STDOUT_FILENO, "/dev/full", O_WRONLY);
        EXPECT_EQ(vek::file_to_stdout((dir / "copy").c_str()), -1);
    }
    // The failed write leaves the error mark set on stdout, which would spoil later use of the
    // stream.
    clearerr(stdout);
    EXPECT_EQ(vek::file_to_stdout((dir / "absent").c_str()), -1);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("\aWrite error on stdout.\n"), std::string::npos);
    EXPECT_NE(said.find("Can't open file '"), std::string::npos);
}

}  // namespace
