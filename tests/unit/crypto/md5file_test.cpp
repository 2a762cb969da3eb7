/*
 * Checks digest_stream, digest_file and digest_block by comparing their MD5 results with OpenSSL's
 * one-shot MD5() over the same bytes in memory, or with a known digest. The file tests write
 * pseudo-random bytes to a scratch file, let the code under test read them back into a context,
 * then finish that context and compare hex strings. Failures are checked through return codes and
 * captured messages. The define has to precede the OpenSSL headers, which decide on deprecation
 * warnings as they are read.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the oracle we want
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "crypto/md5file.h"
#include "harness/capture.h"
#include "support/globals.h"
#include "vector_file.h"

using vektest::to_hex;

namespace {

std::string oracle_md5(const std::uint8_t* p, std::size_t n) {
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5(p, n, d);
    return to_hex(d, sizeof d);
}

std::string finish_hex(vek::md5_context& ctx) {
    std::uint8_t d[vek::MD5_DIGEST_SIZE];
    vek::md5_finish(d, ctx);
    return to_hex(d, sizeof d);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    // The standard fixes mt19937's output, so a given size and seed give the same bytes on every
    // run.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// A scratch file that removes itself.
struct scratch_file {
    std::string name;
    explicit scratch_file(const std::vector<std::uint8_t>& content) {
        char tmpl[] = "/tmp/vek-md5file-XXXXXX";
        int fd = mkstemp(tmpl);
        // mkstemp overwrites the X's in tmpl with the name it picked, so the copy can only be
        // taken after the call.
        name = tmpl;
        if (!content.empty()) {
            EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        }
        close(fd);
    }
    ~scratch_file() { std::remove(name.c_str()); }
};

}  // namespace

TEST(DigestStream, ReadsCountBytesFromTheCurrentPosition) {
    auto data = random_bytes(3000, 1);
    scratch_file file(data);
    // Counts fall on both sides of 1024 and 2048. The last case starts at 2500 of 3000 bytes, so
    // 1024 are asked for and 500 digested.
    struct {
        long start, count, expect_digested;
    } cases[] = {
        {0, 0, 0},         {0, 1023, 1023},   {0, 1024, 1024}, {0, 1025, 1025},
        {0, 2048, 2048},   {0, 3000, 3000},   {0, 5000, 3000},  // past the end: stops at end of file
        {100, 1024, 1024}, {2500, 1024, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
        std::FILE* f = std::fopen(file.name.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fseek(f, c.start, SEEK_SET), 0);
        vek::md5_context ctx;
        vek::md5_start(ctx);
        vek::md5_feed(ctx, "stale", 5);  // digest_stream starts afresh
        EXPECT_EQ(vek::digest_stream(ctx, f, c.count), c.expect_digested);
        std::fclose(f);
        // A digest that still held "stale", or that ignored a nonzero start, would not match the
        // oracle here.
        EXPECT_EQ(finish_hex(ctx), oracle_md5(data.data() + c.start, static_cast<std::size_t>(c.expect_digested)));
    }
}

TEST(DigestStream, ReadErrorIsNotASuccess) {
    scratch_file file(random_bytes(10, 2));
    // Append mode gives a write-only stream, so reading fails with an error rather than a plain
    // end of file.
    std::FILE* f = std::fopen(file.name.c_str(), "ab");  // not readable
    ASSERT_NE(f, nullptr);
    vek::md5_context ctx;
    EXPECT_EQ(vek::digest_stream(ctx, f, 10), vek::DIGEST_READ_ERROR);
    std::fclose(f);
}

TEST(DigestFile, WholeFileAcrossChunkBoundaries) {
    // Size 0 requires an empty file to succeed and give the digest of no bytes.
    for (std::size_t n : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 4096ul, 5000ul}) {
        SCOPED_TRACE("size " + std::to_string(n));
        auto data = random_bytes(n, static_cast<unsigned>(n));
        scratch_file file(data);
        vek::md5_context ctx;
        ASSERT_EQ(vek::digest_file(ctx, file.name.c_str()), 0);
        EXPECT_EQ(finish_hex(ctx), oracle_md5(data.data(), n));
    }
}

TEST(DigestFile, OpenAndReadFailuresAreReported) {
    struct {
        const char* name;
        int rc;
        std::string message;
    } cases[] = {
        {"/nonexistent/dir/file.txt", vek::DIGEST_CANT_OPEN, "\n\aCan't open file '/nonexistent/dir/file.txt'\n"},
        {"/", vek::DIGEST_READ_ERROR, "\n\aFile read error.\n"},  // opens, but reading fails
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vektest::message_capture capture;
        vek::md5_context ctx;
        int rc = vek::digest_file(ctx, c.name);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(capture.take(), c.message);
    }
}

TEST(DigestBlock, FeedsAndFinishesOnlyWhenAsked) {
    vek::md5_context ctx;
    vek::md5_start(ctx);
    vek::digest_block(ctx, "mess", 4, nullptr);
    std::uint8_t d[vek::MD5_DIGEST_SIZE];
    // The two parts join to "message digest", a standard MD5 test string.
    vek::digest_block(ctx, "age digest", 10, d);
    EXPECT_EQ(to_hex(d, sizeof d), "f96b697d7cb7938d525a2f31aaf161d0");
    // Compares the raw bytes of the context, padding included, so finishing has to zero the whole
    // object.
    const auto* p = reinterpret_cast<const std::uint8_t*>(&ctx);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + sizeof ctx), std::vector<std::uint8_t>(sizeof ctx, 0));
}
