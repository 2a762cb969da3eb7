#include "compress/deflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include "compress/inflate.h"
#include "compress_helpers.h"

using namespace compress_test;

namespace {

bytes our_deflate(const bytes& in) {
    bytes out(vek::deflate_bound(in.size()));
    long n = vek::deflate_memory(in.data(), in.size(), out.data(), out.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

bytes our_deflate_via_files(const bytes& in) {
    std::FILE* src = file_with(in);
    std::FILE* dst = std::tmpfile();
    EXPECT_NE(src, nullptr);
    EXPECT_NE(dst, nullptr);
    if (src == nullptr || dst == nullptr) return {};
    EXPECT_EQ(vek::compress_to_stream(src, dst), 0);
    bytes out = file_contents(dst);
    std::fclose(src);
    std::fclose(dst);
    return out;
}

// Checks everything the tests ask of a stream we wrote for `in`.
void check_stream(const bytes& in, const bytes& stream) {
    bytes back;
    ASSERT_TRUE(zlib_inflate(stream, back)) << "zlib refuses our stream";
    ASSERT_TRUE(back == in) << "zlib gives other data back";
    stream_report rep = walk(stream);
    ASSERT_TRUE(rep.ok) << rep.error;
    EXPECT_TRUE(rep.data == in);
    EXPECT_LE(rep.max_distance, vek::DEFLATE_MAX_DISTANCE);
    EXPECT_EQ(rep.far_length3, 0u) << "length-3 match more than 4096 back";
    std::size_t n = 0;
    EXPECT_EQ(vek::inflate_memory(stream.data(), stream.size(), back.data(), back.size(), &n), vek::INFLATE_OK);
    EXPECT_EQ(n, in.size());
}

// Matches whose distance codes occur with Fibonacci frequencies (1, 1, 2, 3,
// ..., 4181 over the codes 3 to 21), for which an unrestricted Huffman code is 18
// bits deep. Each match copies four bytes from the nearest distance in its
// code's range whose bytes occur nowhere nearer, and is followed by one
// literal; bytes that would let the matcher find a longer match elsewhere are
// avoided, so that the compressor sees exactly these matches.
bytes fibonacci_distances() {
    static const unsigned base[] = {4,  5,   7,   9,   13,  17,  25,  33,   49,   65,
                                    97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049};
    std::vector<unsigned> codes;  // indexes into base, in a shuffled order
    unsigned count = 1, next = 1;
    for (unsigned c = 0; c < 19; c++) {
        codes.insert(codes.end(), count, c);
        next += count;
        count = next - count;
    }
    std::mt19937 rng(5);
    for (std::size_t i = codes.size() - 1; i > 0; i--) std::swap(codes[i], codes[rng() % (i + 1)]);
    bytes in = random_bytes(2100, 3);
    auto occurs = [&in](std::size_t q, std::size_t s, std::size_t n) { return std::memcmp(&in[q], &in[s], n) == 0; };
    for (unsigned c : codes) {
        const std::size_t p = in.size();
        const std::size_t from = p > 8192 ? p - 8192 : 1;  // what a match can reach
        unsigned d = base[c];
        for (; d + 1 < base[c + 1]; d++) {
            const std::size_t s = p - d;
            bool clash = false;
            for (std::size_t q = s + 1; q + 4 <= p && !clash; q++) clash = occurs(q, s, 4);  // nearer
            for (std::size_t q = from; q + 3 <= p && !clash; q++)                            // longer, one byte earlier
                clash = in[q - 1] == in[p - 1] && occurs(q, s, 3);
            if (!clash) break;
        }
        for (int i = 0; i < 4; i++) in.push_back(in[p - d + i]);
        unsigned char lit;
        bool clash;
        do {  // a literal that makes no earlier copy of the four bytes longer
            lit = static_cast<unsigned char>(rng());
            clash = false;
            for (std::size_t q = from; q < p && !clash; q++) clash = in[q + 4] == lit && occurs(q, p, 4);
        } while (clash);
        in.push_back(lit);
    }
    return in;
}

// Byte values of geometric frequencies (each 0.98 times the one before)
// scattered over the alphabet: the code lengths of the literals alternate
// so irregularly that the code-length code wants more than 7 bits.
bytes scattered_skewed_bytes(std::size_t size) {
    double cumulative[256];
    double sum = 0, w = 1;
    for (unsigned i = 0; i < 256; i++, w *= 0.98) cumulative[i] = sum += w;
    std::mt19937 rng(1);
    bytes out(size);
    for (auto& b : out) {
        double u = static_cast<double>(rng()) / 4294967296.0 * sum;
        unsigned rank = static_cast<unsigned>(std::upper_bound(cumulative, cumulative + 255, u) - cumulative);
        b = static_cast<unsigned char>(rank * 37);
    }
    return out;
}

// Ends a block on its 4096th symbol, a match of 258 bytes: 4062 literals,
// then 17 runs of 259 bytes (a literal and a match each), then more literals.
// Counting the whole of the last match, the block covers 8465 bytes and its
// coded-size estimate (4106 bytes) is under half of that; without the 257
// bytes after the match's first byte it would not be.
bytes block_ending_on_a_long_match() {
    // The literals use values below 128 and never repeat three bytes in a row,
    // so that none of them can be sent as part of a match; every run has a
    // value of its own from 128 up.
    bytes in;
    std::vector<bool> seen(1u << 21);
    std::mt19937 rng(17);
    auto add_literals = [&](std::size_t n) {
        for (std::size_t end = in.size() + n; in.size() < end;) {
            unsigned char b = static_cast<unsigned char>(rng() & 127);
            std::size_t k = in.size();
            if (k >= 2 && in[k - 1] < 128 && in[k - 2] < 128) {
                unsigned gram = (in[k - 2] << 14) | (in[k - 1] << 7) | b;
                if (seen[gram]) continue;
                seen[gram] = true;
            }
            in.push_back(b);
        }
    };
    add_literals(4062);
    for (unsigned run = 0; run < 17; run++) in.insert(in.end(), 259, static_cast<unsigned char>(128 + run));
    add_literals(1000);
    return in;
}

struct named_input {
    const char* name;
    bytes data;
};

}  // namespace

TEST(Deflate, EmptyInputWritesNothing) {
    EXPECT_TRUE(our_deflate({}).empty());
    EXPECT_TRUE(our_deflate_via_files({}).empty());

    // Appends to what the stream already holds, and an empty input adds nothing.
    std::FILE* src = file_with({});
    std::FILE* dst = std::tmpfile();
    ASSERT_NE(dst, nullptr);
    std::fputc(0xA3, dst);
    std::fputc(0x01, dst);
    EXPECT_EQ(vek::compress_to_stream(src, dst), 0);
    EXPECT_EQ(file_contents(dst), (bytes{0xA3, 0x01}));
    std::fclose(src);
    std::fclose(dst);
}

TEST(Deflate, OneByteIsOneFinalBlock) {
    bytes in = {'x'};
    bytes s = our_deflate(in);
    check_stream(in, s);
    stream_report rep = walk(s);
    EXPECT_EQ(rep.block_types.size(), 1u);
}

TEST(Deflate, FileInterfaceReadsFromTheStartAndAppends) {
    bytes in = sample_text(100000);
    std::FILE* src = file_with(in);
    ASSERT_NE(src, nullptr);
    std::fseek(src, 1234, SEEK_SET);  // the position does not matter
    std::FILE* dst = std::tmpfile();
    ASSERT_NE(dst, nullptr);
    std::fputc(0xA3, dst);
    std::fputc(0x01, dst);
    EXPECT_EQ(vek::compress_to_stream(src, dst), 0);
    bytes all = file_contents(dst);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], 0xA3);
    EXPECT_EQ(all[1], 0x01);
    bytes stream(all.begin() + 2, all.end());
    EXPECT_EQ(stream, our_deflate(in));
    check_stream(in, stream);
    std::fclose(src);
    std::fclose(dst);
}

TEST(Deflate, TextRoundTripsAndCompresses) {
    bytes in = sample_text(100000);
    bytes s = our_deflate(in);
    check_stream(in, s);
    EXPECT_LT(s.size(), in.size() / 2);
    // Our output is no larger than zlib's level 6 with the same window.
    bytes z = zlib_deflate(in, 6);
    EXPECT_LE(static_cast<double>(s.size()), 1.01 * static_cast<double>(z.size()));
}

TEST(Deflate, RepetitiveInputUsesLongestMatches) {
    bytes in = repetitive(3 << 20);
    bytes s = our_deflate(in);
    check_stream(in, s);
    stream_report rep = walk(s);
    EXPECT_GT(rep.longest_matches, 1000u);
    EXPECT_LT(s.size(), in.size() / 50);
}

TEST(Deflate, IncompressibleInputGoesOutStored) {
    bytes in = random_bytes(1 << 20);
    bytes s = our_deflate(in);
    check_stream(in, s);
    stream_report rep = walk(s);
    ASSERT_FALSE(rep.block_types.empty());
    EXPECT_TRUE(std::all_of(rep.block_types.begin(), rep.block_types.end(), [](int t) { return t == 0; }));
    // Five bytes of framing per block of at least 7930 bytes.
    EXPECT_LE(s.size(), in.size() + in.size() / 1500 + 8);
}

TEST(Deflate, MixedInputKeepsEachPartsForm) {
    // Random data between two texts: the text parts are coded, the random one
    // stored, and everything stays within reach of an 8192-byte window.
    bytes in = sample_text(60000, 3);
    bytes r = random_bytes(50000, 9);
    bytes t = sample_text(60000, 4);
    in.insert(in.end(), r.begin(), r.end());
    in.insert(in.end(), t.begin(), t.end());
    bytes s = our_deflate(in);
    check_stream(in, s);
    stream_report rep = walk(s);
    EXPECT_NE(std::find(rep.block_types.begin(), rep.block_types.end(), 0), rep.block_types.end());
    EXPECT_NE(std::find(rep.block_types.begin(), rep.block_types.end(), 2), rep.block_types.end());
}

TEST(Deflate, DistancesStayWithinTheWindow) {
    // Bait for references just beyond reach: a random block repeated at 8192
    // and at 7931..8200 bytes, where matches exist only too far back.
    bytes block = random_bytes(8192, 11);
    std::vector<named_input> inputs;
    {
        bytes in;
        for (int i = 0; i < 6; i++) in.insert(in.end(), block.begin(), block.end());
        inputs.push_back({"period 8192", in});
    }
    for (unsigned period : {7929u, 7930u, 7931u, 7932u, 8000u, 8191u, 8193u}) {
        bytes in;
        while (in.size() < 60000) in.insert(in.end(), block.begin(), block.begin() + std::min<unsigned>(period, 8192));
        inputs.push_back({"period near window", in});
    }
    inputs.push_back({"repetitive", repetitive(200000)});
    inputs.push_back({"text", sample_text(200000, 5)});
    for (const auto& c : inputs) {
        SCOPED_TRACE(c.name);
        bytes s = our_deflate(c.data);
        check_stream(c.data, s);
    }
}

TEST(Deflate, SizesAroundWindowAndBlockBoundaries) {
    const std::size_t sizes[] = {2,     3,     4,     257,   258,   259,   261,   262,   263,   4095,  4096,
                                 4097,  7929,  7930,  7931,  8191,  8192,  8193,  16121, 16122, 16383, 16384,
                                 16385, 24576, 32767, 32768, 32769, 65535, 65536, 65537, 100000};
    bytes text = sample_text(100000, 8);
    bytes noise = random_bytes(100000, 8);
    bytes zeros(100000, 0);
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        check_stream(bytes(text.begin(), text.begin() + n), our_deflate(bytes(text.begin(), text.begin() + n)));
        check_stream(bytes(noise.begin(), noise.begin() + n), our_deflate(bytes(noise.begin(), noise.begin() + n)));
        check_stream(bytes(zeros.begin(), zeros.begin() + n), our_deflate(bytes(zeros.begin(), zeros.begin() + n)));
    }
}

TEST(Deflate, BlockEndEstimateCountsAllTheBlocksInput) {
    bytes in = block_ending_on_a_long_match();
    ASSERT_EQ(in.size(), 9465u);
    bytes s = our_deflate(in);
    check_stream(in, s);
    stream_report rep = walk(s);
    EXPECT_EQ(rep.matches, 17u);
    EXPECT_EQ(rep.block_ends, (std::vector<std::size_t>{8465, 9465}));
}

TEST(Deflate, SkewedBlocksKeepTheirCodeLengthLimits) {
    // Both inputs want longer codes than a block may carry: the codes are cut
    // down to the limit, and the stream stays valid.
    {
        SCOPED_TRACE("distance codes limited to 15 bits");
        bytes in = fibonacci_distances();
        bytes s = our_deflate(in);
        check_stream(in, s);
        stream_report rep = walk(s);
        EXPECT_EQ(rep.block_types, std::vector<int>{2});
        EXPECT_EQ(rep.longest_code, 15u);
    }
    {
        SCOPED_TRACE("code-length code limited to 7 bits");
        bytes in = scattered_skewed_bytes(20000);
        bytes s = our_deflate(in);
        check_stream(in, s);
        stream_report rep = walk(s);
        EXPECT_EQ(rep.block_types, std::vector<int>{2});
        EXPECT_EQ(rep.longest_length_code, 7u);
    }
}

TEST(Deflate, FilesAndMemoryGiveTheSameStream) {
    for (const bytes& in : {sample_text(70000, 2), random_bytes(40000, 2), repetitive(300000)}) {
        bytes a = our_deflate(in);
        EXPECT_EQ(our_deflate_via_files(in), a);
        // Repeated compressions start afresh.
        EXPECT_EQ(our_deflate(in), a);
    }
}

TEST(Deflate, MemoryOutputTooSmallIsRefused) {
    bytes in = sample_text(50000);
    bytes out(1000);
    EXPECT_EQ(vek::deflate_memory(in.data(), in.size(), out.data(), out.size()), -1);
    // And the next compression is not disturbed by it.
    check_stream(in, our_deflate(in));
}

// Compresses `src` into `dst` and returns the result with what went to
// standard error.
std::pair<int, std::string> compress_reporting(std::FILE* src, std::FILE* dst) {
    testing::internal::CaptureStderr();
    int rc = vek::compress_to_stream(src, dst);
    return {rc, testing::internal::GetCapturedStderr()};
}

TEST(Deflate, WriteErrorIsReportedOnce) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    struct write_case {
        const char* what;
        bytes in;
    };
    const write_case cases[] = {
        {"a long stream fails while it is written", sample_text(300000)},
        {"a short stream fails when it is flushed at the end", {'a', 'b', 'c'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::FILE* src = file_with(c.in);
        ASSERT_NE(src, nullptr);
        clearerr(full);
        auto [rc, err] = compress_reporting(src, full);
        EXPECT_EQ(rc, vek::DEFLATE_IO_FAILED);
        EXPECT_EQ(err, "\nCompression/decompression error\n");
        std::fclose(src);
    }
    std::fclose(full);
    // And the next compression is not disturbed by it.
    bytes in = sample_text(5000);
    check_stream(in, our_deflate_via_files(in));
}

TEST(Deflate, ReadErrorIsReported) {
    // Reading a directory fails (EISDIR): the input must not pass for empty.
    std::FILE* dir = std::fopen("/", "rb");
    std::FILE* dst = std::tmpfile();
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(dst, nullptr);
    auto [rc, err] = compress_reporting(dir, dst);
    EXPECT_EQ(rc, vek::DEFLATE_IO_FAILED);
    EXPECT_EQ(err, "\nCompression/decompression error\n");
    std::fclose(dir);
    std::fclose(dst);
}
