/*
 * Tests the deflate decoder through both its interfaces, from memory into a buffer and from one
 * stdio stream to another. Malformed input is written out as hex or assembled symbol by symbol
 * with the bit writer, while valid input comes from our own compressor, from zlib and from a
 * stored fixture. The two small wrappers turn a decoding into a result code plus the bytes
 * produced, which the tests compare with the expected values. Where it matters that a stream is
 * really valid or invalid, zlib decodes the same bytes as a reference. Distances above 8192 are
 * the exception: valid deflate, but refused by our decoder.
 */
#include "compress/inflate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "compress/deflate.h"
#include "compress_helpers.h"

using namespace compress_test;

namespace {

// Besides an empty input, this code is expected when the output does not fit in memory and when a
// write error shows up only at the end.
constexpr int NO_DATA = vek::INFLATE_NO_DATA;
constexpr int BAD_DATA = vek::INFLATE_BAD_DATA;
// Expected for the reserved block type 3 and for over-subscribed codes. An incomplete code gives
// BAD_DATA instead.
constexpr int BAD_CODE = vek::INFLATE_BAD_CODE;

// What one decoding gave. The data is kept on failure too, so a test can look at the output made
// before the error.
struct result {
    int code;
    bytes data;
};

// Our inflate from memory into `room` bytes.
result ours(const bytes& stream, std::size_t room = 1 << 16) {
    result r;
    r.data.resize(room);
    std::size_t n = 0;
    r.code = vek::inflate_memory(stream.data(), stream.size(), r.data.data(), r.data.size(), &n);
    // Cuts the buffer to the count the decoder reported, whether or not it succeeded.
    r.data.resize(n);
    return r;
}

// Decodes through temporary files, beginning at offset `start` of the input. The code -99 stays in
// the result only when a file could not be opened.
result ours_via_files(const bytes& file, long start = 0) {
    result r{-99, {}};
    std::FILE* in = file_with(file);
    std::FILE* out = std::tmpfile();
    EXPECT_NE(in, nullptr);
    EXPECT_NE(out, nullptr);
    if (in == nullptr || out == nullptr) return r;
    // The decoder goes on from wherever the stream stands, so the offset alone decides which
    // leading bytes it never sees.
    std::fseek(in, start, SEEK_SET);
    r.code = vek::expand_from_stream(in, out);
    r.data = file_contents(out);
    std::fclose(in);
    std::fclose(out);
    return r;
}

// Compresses into a buffer of the size deflate_bound gives. A failed compression returns an empty
// stream, which then fails in the test that uses it.
bytes our_deflate(const bytes& in) {
    bytes out(vek::deflate_bound(in.size()));
    long n = vek::deflate_memory(in.data(), in.size(), out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Gives n code lengths, zero for each symbol not listed; a listed symbol must be below n, as the
// index is not checked. Lengths {0, 1}, {1, 1}, {256, 1} claim 3/2 of the code space and so are
// over-subscribed; with two bits each they claim 3/4 and are incomplete.
std::vector<unsigned> lengths_with(std::size_t n, std::initializer_list<std::pair<unsigned, unsigned>> set) {
    std::vector<unsigned> len(n, 0);
    for (auto [sym, l] : set) len[sym] = l;
    return len;
}

// Writes a single final block with the given codes in its header. With `data_dlen` the symbols use
// other distance codes than the header declares, which makes it possible to send a match the
// header has no code for.
bytes dynamic_stream(const std::vector<unsigned>& llen, const std::vector<unsigned>& dlen,
                     const std::vector<symbol>& syms, const std::vector<unsigned>* data_dlen = nullptr) {
    bit_writer w;
    put_dynamic_block(w, llen, dlen, syms, true, data_dlen);
    return w.finish();
}

bytes fixed_stream(const std::vector<symbol>& syms) {
    bit_writer w;
    put_fixed_block(w, syms, true);
    return w.finish();
}

}  // namespace

// Hand-made streams, one line each: what they exercise and the result.
TEST(Inflate, MalformedStreamsGiveTheirResult) {
    struct hex_case {
        const char* hex;
        const char* what;
        int expected;
    };
    // Bits are taken from the low end of each byte: the final flag, two bits of type, then the
    // contents. So 03 is a final fixed block with five bits left, too few for the seven-bit end
    // code, and 03 00 completes it. In f5 the upper five bits are 30, which declares 30 + 257 =
    // 287 literal/length codes where 286 are allowed.
    const hex_case cases[] = {
        {"", "no stream at all", NO_DATA},
        {"01 00 00 ff ff", "empty stored block", 0},
        {"00", "stored block header cut short after its type", BAD_DATA},
        {"02", "fixed block, not final, with no end", BAD_DATA},
        {"02 00", "empty fixed block, not final, nothing after it", BAD_DATA},
        {"03 00", "empty fixed block", 0},
        {"00 00 00 ff ff 03 00", "stored block, then a final fixed one", 0},
        {"01 00 00 00 00", "stored block length check", BAD_DATA},
        {"01 05 00 fa ff", "stored block cut short", BAD_DATA},
        {"01 05 00 fa ff 61 62", "stored block cut short after two bytes", BAD_DATA},
        {"01 05 00", "stored block header cut short", BAD_DATA},
        {"07", "reserved block type 3, final", BAD_CODE},
        {"06", "reserved block type 3", BAD_CODE},
        {"00 00 00 ff ff", "no final block", BAD_DATA},
        {"f5 00 00 00", "287 literal/length codes", BAD_DATA},
        {"fd 00 00 00", "288 literal/length codes", BAD_DATA},
        {"05 1e 00 00", "31 distance codes", BAD_DATA},
        {"05 1f 00 00", "32 distance codes", BAD_DATA},
        {"05 00 92 04", "over-subscribed code-length code", BAD_CODE},
        {"05 00 02 00", "incomplete code-length code", BAD_DATA},
        {"05 00 00 00", "empty code-length code", BAD_DATA},
        {"05 00 24 49 00", "repeat with no length before it", BAD_DATA},
        {"05 00 24 e9 ff ff ff", "zero run past the declared count", BAD_DATA},
        {"05 00 24 e9 ff 6d", "no end-of-block code", BAD_DATA},
        {"1b 03", "fixed literal/length code 286", BAD_DATA},
        {"1b 07", "fixed literal/length code 287", BAD_DATA},
        {"03", "fixed block with no end", BAD_DATA},
        {"05", "dynamic block header missing", BAD_DATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        result r = ours(from_hex(c.hex));
        EXPECT_EQ(r.code, c.expected);
    }
}

TEST(Inflate, MalformedCodesAndDistancesGiveTheirResult) {
    const auto lit_a = lit('a');
    // A lone one-bit distance code leaves half of the code space unused, which deflate permits.
    // The pair below supplies the missing second code when a row has to send it.
    std::vector<unsigned> one_bit = {1};
    std::vector<unsigned> two_one_bit = {1, 1};
    // A literal/length code with 'a', the end and the length-3 symbol; a
    // complete distance code for distances 1 and 2.
    auto llen = lengths_with(258, {{'a', 1}, {256, 2}, {257, 2}});
    // Both codes fill their space exactly: 1/2 + 1/4 + 1/4 for the literals and lengths, 1/2 + 1/2
    // here. A row that pairs llen with a bad distance code therefore fails for the distance code
    // alone.
    auto dlen = std::vector<unsigned>{1, 1};

    // A stored block of `n` bytes, then a fixed block with a match `dist` back.
    auto far_match = [](std::size_t n, unsigned dist) {
        bit_writer w;
        // Not final, so that the fixed block after it belongs to the same stream and its match
        // reaches back into these bytes.
        put_stored_block(w, random_bytes(n, 4), false);
        put_fixed_block(w, {match(3, dist), end_of_block()}, true);
        return w.finish();
    };

    struct built_case {
        const char* what;
        bytes stream;
        int expected;
        std::string data;  // compared when the result is 0
        // Follows `expected`, which must be declared earlier because members are initialized in
        // order. Only the row with distance 8193 sets it by hand, being valid for zlib and too far
        // for us.
        bool zlib_accepts = expected == 0;
    };
    // Distance codes end at 29, which covers 24577 to 32768. Continuing the pattern, 32769 falls
    // on code 30 and 49153 on code 31; the fixed code has bit patterns for both, but no stream may
    // use them.
    const built_case cases[] = {
        {"fixed: literal and a match one back", fixed_stream({lit_a, match(3, 1), end_of_block()}), 0, "aaaa"},
        {"fixed: distance code 30", fixed_stream({lit_a, match(3, 32769), end_of_block()}), BAD_DATA, ""},
        {"fixed: distance code 31", fixed_stream({lit_a, match(3, 49153), end_of_block()}), BAD_DATA, ""},
        {"fixed: distance beyond the data written", fixed_stream({lit_a, match(3, 2), end_of_block()}), BAD_DATA, ""},
        {"fixed: match before any data", fixed_stream({match(3, 1), end_of_block()}), BAD_DATA, ""},
        {"dynamic: complete codes", dynamic_stream(llen, dlen, {lit_a, match(3, 1), match(3, 2), end_of_block()}), 0,
         "aaaaaaa"},
        {"dynamic: over-subscribed literal/length code",
         dynamic_stream(lengths_with(257, {{0, 1}, {1, 1}, {256, 1}}), one_bit, {}), BAD_CODE, ""},
        {"dynamic: incomplete literal/length code",
         dynamic_stream(lengths_with(257, {{0, 2}, {1, 2}, {256, 2}}), one_bit, {}), BAD_DATA, ""},
        {"dynamic: literal/length code of the end alone, one bit",
         dynamic_stream(lengths_with(257, {{256, 1}}), one_bit, {end_of_block()}), 0, ""},
        {"dynamic: literal/length code of the end alone, two bits",
         dynamic_stream(lengths_with(257, {{256, 2}}), one_bit, {end_of_block()}), BAD_DATA, ""},
        {"dynamic: over-subscribed distance code", dynamic_stream(llen, {1, 1, 1}, {}), BAD_CODE, ""},
        {"dynamic: incomplete distance code", dynamic_stream(llen, {2, 2}, {}), BAD_DATA, ""},
        {"dynamic: single distance code of two bits", dynamic_stream(llen, {2}, {}), BAD_DATA, ""},
        {"dynamic: empty distance code, literals only", dynamic_stream(llen, {0}, {lit_a, lit_a, end_of_block()}), 0,
         "aa"},
        {"dynamic: empty distance code, yet a match",
         dynamic_stream(llen, {0}, {lit_a, match(3, 1), end_of_block()}, &two_one_bit), BAD_DATA, ""},
        {"dynamic: single one-bit distance code", dynamic_stream(llen, one_bit, {lit_a, match(3, 1), end_of_block()}),
         0, "aaaa"},
        {"dynamic: unused half of a single distance code",
         dynamic_stream(llen, one_bit, {lit_a, match(3, 2), end_of_block()}, &two_one_bit), BAD_DATA, ""},
        {"distance of 8192 after 8192 bytes", far_match(8192, 8192), 0, ""},
        {"distance of 8193 after 9000 bytes", far_match(9000, 8193), BAD_DATA, "", true},
        {"distance of 8192 after 8191 bytes", far_match(8191, 8192), BAD_DATA, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        result r = ours(c.stream);
        EXPECT_EQ(r.code, c.expected);
        if (c.expected == 0 && !c.data.empty()) {
            EXPECT_EQ(std::string(r.data.begin(), r.data.end()), c.data);
        }
        // The reference decoder agrees on what is a valid stream.
        bytes z;
        EXPECT_EQ(zlib_inflate(c.stream, z), c.zlib_accepts) << "zlib disagrees";
        // Also covers the successful rows that leave `data` empty, such as the 8192 + 3 = 8195
        // bytes of the match at distance 8192.
        if (c.expected == 0) {
            EXPECT_EQ(z, r.data);
        }
    }
}

namespace {

// Six 9-bit literals: 3 + 54 + 7 = 64 bits, so the end code ends the last byte.
bytes exactly_eight_bytes() {
    std::vector<symbol> syms;
    // The fixed code spends nine bits on the values 144 to 255 and eight on those below, so
    // smaller values would break the sum of 64.
    for (int i = 0; i < 6; i++) syms.push_back(lit(static_cast<unsigned char>(200 + i)));
    syms.push_back(end_of_block());
    return fixed_stream(syms);
}

}  // namespace

// A decoder that looks ahead by more bits than the last code needs finds no further byte here, and
// must not take that for a cut stream.
TEST(Inflate, LastCodeInTheLastByteDecodes) {
    bytes s = exactly_eight_bytes();
    ASSERT_EQ(s.size(), 8u);
    result r = ours(s);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, (bytes{200, 201, 202, 203, 204, 205}));
    result f = ours_via_files(s);
    EXPECT_EQ(f.code, 0);
    EXPECT_EQ(f.data, r.data);
}

// The final code ends in the last byte of each stream, so removing even one byte always takes away
// bits the decoder needs.
TEST(Inflate, EveryCutOfAStreamFails) {
    bit_writer w;
    put_stored_block(w, {'s', 't', 'o', 'r', 'e', 'd'}, false);
    put_fixed_block(w, {lit('f'), match(5, 1), end_of_block()}, true);
    const bytes streams[] = {
        our_deflate(sample_text(3000, 12)),
        zlib_deflate(sample_text(2000, 13), 9, Z_FIXED),
        zlib_deflate(random_bytes(300, 13), 6),
        w.finish(),
        exactly_eight_bytes(),
    };
    for (const bytes& s : streams) {
        ASSERT_FALSE(s.empty());
        // The whole stream has to decode first, otherwise the failures below would say nothing
        // about the cuts.
        ASSERT_EQ(ours(s).code, 0);
        for (std::size_t cut = 0; cut < s.size(); cut++) {
            SCOPED_TRACE(cut);
            bytes part(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
            // A cut at 0 leaves no input at all, which has a code of its own, distinct from that
            // of a stream that breaks off.
            EXPECT_EQ(ours(part).code, cut == 0 ? vek::INFLATE_NO_DATA : vek::INFLATE_BAD_DATA);
        }
        EXPECT_EQ(ours_via_files(bytes(s.begin(), s.end() - 1)).code, vek::INFLATE_BAD_DATA);
    }
}

TEST(Inflate, ZlibStreamsDecode) {
    std::vector<std::pair<const char*, bytes>> inputs = {
        {"empty", {}},
        {"one byte", {'z'}},
        {"text", sample_text(100000)},
        {"repetitive", repetitive(3 << 20)},
        {"random", random_bytes(1 << 20)},
    };
    // Lengths at and next to multiples of the 8192-byte reach, up to 65536. The length is also the
    // seed, so each text differs.
    for (std::size_t n : {8191u, 8192u, 8193u, 16384u, 32768u, 32769u, 65536u})
        inputs.push_back({"boundary", sample_text(n, static_cast<unsigned>(n))});
    struct config {
        int level;
        int strategy;
    };
    // The strategies steer zlib's choice of blocks and matches: Z_FIXED rules out dynamic codes,
    // Z_HUFFMAN_ONLY sends no matches, and Z_RLE allows only distance one.
    const config configs[] = {{1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                              {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},
                              {6, Z_HUFFMAN_ONLY},     {6, Z_RLE}};
    for (const auto& [name, in] : inputs) {
        for (const config& c : configs) {
            SCOPED_TRACE(std::string(name) + " level " + std::to_string(c.level) + " strategy " +
                         std::to_string(c.strategy));
            // Relies on the helper's default window keeping distances within 8192. A wider one, as
            // in the next test, would bring references that we refuse.
            bytes s = zlib_deflate(in, c.level, c.strategy);
            ASSERT_FALSE(s.empty());
            // One byte more than needed, so that surplus output would show up in the comparison
            // instead of being stopped by the buffer's end.
            result r = ours(s, in.size() + 1);
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.data == in);
        }
    }
}

TEST(Inflate, FarReferencesFromWiderWindowsAreRefused) {
    // zlib with a 32 KiB window refers 20000 bytes back; we refuse rather than
    // produce wrong bytes.
    bytes block = random_bytes(20000, 21);
    bytes in = block;
    // Random bytes hardly repeat within one block, so the long matches lie exactly 20000 back.
    in.insert(in.end(), block.begin(), block.end());
    bytes s = zlib_deflate(in, 6, Z_DEFAULT_STRATEGY, -15);
    // Makes sure the stream does hold a distance beyond our reach; without one the refusal would
    // prove nothing.
    ASSERT_TRUE(walk(s).max_distance > 8192);
    EXPECT_EQ(ours(s).code, vek::INFLATE_BAD_DATA);
}

TEST(Inflate, FilesFromTheCurrentPosition) {
    bytes data = random_bytes(1 << 20, 31);
    bytes text = sample_text(200000, 31);
    data.insert(data.end(), text.begin(), text.end());
    // Two bytes in front of the stream, which offset 2 skips. Read as deflate data they would
    // upset the decoding.
    bytes file = {0xA3, 0x01};
    bytes s = our_deflate(data);
    file.insert(file.end(), s.begin(), s.end());
    result r = ours_via_files(file, 2);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.data == data);
    // Bytes after the final block are left alone.
    file.push_back(0x55);
    EXPECT_EQ(ours_via_files(file, 2).code, 0);
}

TEST(Inflate, EmptyInputReportsUnexpectedEnd) {
    testing::internal::CaptureStderr();
    // Offset 2 is the end of this two-byte file, so the decoder meets the end of input on its
    // first read.
    result r = ours_via_files({0xA3, 0x01}, 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code, vek::INFLATE_NO_DATA);
    EXPECT_EQ(err, "\nERROR: unexpected end of compressed data input.\n");
    EXPECT_TRUE(r.data.empty());
}

TEST(Inflate, ForeignCompressedPacketDecodes) {
    std::FILE* f = std::fopen(VEK_TEST_FIXTURES "/foreign/signed-compressed.vek", "rb");
    std::FILE* plain = std::fopen(VEK_TEST_FIXTURES "/foreign/plain.bin", "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(plain, nullptr);
    bytes packet = file_contents(f);
    bytes expected = file_contents(plain);
    std::fclose(f);
    std::fclose(plain);
    ASSERT_GT(packet.size(), 2u);
    ASSERT_EQ(packet[0], 0xA3);
    result r = ours_via_files(packet, 2);
    ASSERT_EQ(r.code, 0);
    // A signature and a literal packet whose data is the plaintext.
    ASSERT_GT(r.data.size(), expected.size());
    // The strict size check above keeps this start position inside the decoded data.
    EXPECT_TRUE(bytes(r.data.end() - static_cast<std::ptrdiff_t>(expected.size()), r.data.end()) == expected);
}

TEST(Inflate, OutputThatDoesNotFitInMemoryIsRefused) {
    bytes in = sample_text(100000);
    bytes s = our_deflate(in);
    result r = ours(s, 50000);
    EXPECT_EQ(r.code, vek::INFLATE_NO_DATA);
    // The buffer is filled to its last byte before the decoder gives up, and what it holds is a
    // correct prefix of the input.
    EXPECT_EQ(r.data.size(), 50000u);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), in.begin()));
}

TEST(Inflate, MutatedStreamsNeverDecodeWrongly) {
    // Whatever we accept, zlib accepts with the same data; the sanitizer build
    // checks that no mutation makes us read or write out of bounds.
    auto zlib_until_end = [](const bytes& in, bytes& out) {
        z_stream z{};
        inflateInit2(&z, -15);
        // One byte more than the 65536 that ours() allows. Whatever we accept thus fits here, and
        // a longer result from zlib would show as a difference.
        out.assign((1 << 16) + 1, 0);
        z.next_in = const_cast<unsigned char*>(in.data());
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        int r = inflate(&z, Z_FINISH);
        out.resize(z.total_out);
        inflateEnd(&z);
        // Input left over after the final block is no error here: a mutation can set the final bit
        // of an earlier block, and our decoder ignores what follows too.
        return r == Z_STREAM_END;
    };
    const bytes seeds[] = {our_deflate(sample_text(4000, 40)), zlib_deflate(sample_text(3000, 41), 6, Z_FIXED),
                           zlib_deflate(repetitive(5000), 9), our_deflate(random_bytes(2000, 42))};
    // The fixed seed gives the same 4 * 1500 mutations on each run, so a reported mutation number
    // can be found again.
    std::mt19937 rng(99);
    int accepted = 0;
    for (const bytes& seed : seeds) {
        for (int i = 0; i < 1500; i++) {
            bytes m = seed;
            int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits; e++) {
                std::size_t at = rng() % m.size();
                // Either flips one bit, a small change that often leaves the block structure
                // standing, or replaces the whole byte, possibly with the value it already had.
                if (rng() % 2)
                    m[at] = static_cast<unsigned char>(m[at] ^ (1u << (rng() % 8)));
                else
                    m[at] = static_cast<unsigned char>(rng());
            }
            result r = ours(m);
            if (r.code != 0) continue;
            accepted++;
            bytes z;
            ASSERT_TRUE(zlib_until_end(m, z)) << "we accept what zlib refuses, mutation " << i;
            ASSERT_TRUE(z == r.data) << "mutation " << i;
        }
    }
    // If every mutation were refused, the comparison with zlib would never have run and the test
    // would pass without checking anything.
    EXPECT_GT(accepted, 0);
}

// /dev/full opens normally and fails once buffered bytes are really written. With 500000 bytes of
// output that happens in the middle of the decoding, which has a result code and a message of its
// own.
TEST(Inflate, WriteErrorWhileDecodingStopsTheDecoding) {
    bytes s = our_deflate(sample_text(500000));
    std::FILE* in = file_with(s);
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(full, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vek::expand_from_stream(in, full), vek::INFLATE_WRITE_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nWrite error.\n");
    std::fclose(in);
    std::fclose(full);
}

// The 1000 bytes can wait in a buffer until the decoding is over, so the error appears only at the
// final flush. The result is then the same code as for empty input, not INFLATE_WRITE_FAILED, and
// a caller cannot tell the two apart by the code alone.
TEST(Inflate, WriteErrorAtTheEndGivesMinusOne) {
    bytes s = our_deflate(sample_text(1000));
    std::FILE* in = file_with(s);
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(vek::expand_from_stream(in, full), vek::INFLATE_NO_DATA);
    std::fclose(in);
    std::fclose(full);
}
