/*
 * Checks MD5 and the pass phrase key derived from it against a vector file and OpenSSL. A helper
 * feeds one message in chosen pieces through start, feed and finish, and the digest must not
 * depend on where the cuts fall. Further tests look inside the context at the bit counter and the
 * wiping, and call the block function by itself. The macro has to stand before the OpenSSL header
 * to silence its deprecation warnings.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // MD5() is the oracle we want
#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <random>
#include <string>
#include <vector>

#include "crypto/md5.h"
#include "crypto/passphrase.h"
#include "vector_file.h"

using vek::MD5_DIGEST_SIZE;
using vektest::to_hex;

namespace {

// One line of the vector file, with the message expanded to bytes and the digest kept as hex text
// for direct comparison.
struct md5_case {
    std::string source;
    std::vector<std::uint8_t> message;
    std::string digest;
};

// "text" lines hold the message itself; a*N lines mean N bytes of 'a'.
std::vector<md5_case> md5_cases() {
    std::vector<md5_case> cases;
    for (const auto& v : vektest::read_vector_file("md5.txt")) {
        md5_case c;
        c.source = v.source;
        const std::string& m = v.fields.at(0);
        // True only if the field begins with "a*"; the rest is then read as a decimal count, so
        // "a*1000" would become a thousand bytes of 'a'.
        if (m.rfind("a*", 0) == 0)
            c.message.assign(std::stoul(m.substr(2)), 'a');
        else
            c.message.assign(m.begin(), m.end());
        c.digest = v.fields.at(1);
        cases.push_back(std::move(c));
    }
    return cases;
}

// Digest of `msg` fed in the pieces whose lengths `cuts` gives, then the rest.
std::string digest_in_pieces(const std::vector<std::uint8_t>& msg, const std::vector<std::size_t>& cuts) {
    // The cuts must not add up to more than the message length, or the subtraction for the last
    // feed would wrap round to a huge size. If they use up the message exactly, that last feed is
    // empty.
    vek::md5_context ctx;
    vek::md5_start(ctx);
    std::size_t at = 0;
    for (std::size_t n : cuts) {
        vek::md5_feed(ctx, msg.data() + at, n);
        at += n;
    }
    vek::md5_feed(ctx, msg.data() + at, msg.size() - at);
    std::uint8_t d[MD5_DIGEST_SIZE];
    vek::md5_finish(d, ctx);
    return to_hex(d, sizeof d);
}

std::string oracle_md5(const std::uint8_t* p, std::size_t n) {
    unsigned char d[MD5_DIGEST_LENGTH];
    MD5(p, n, d);
    return to_hex(d, sizeof d);
}

}  // namespace

TEST(Md5, VectorsFedEveryWay) {
    auto cases = md5_cases();
    // A fixed number of cases stops a missing or shortened vector file from passing with nothing
    // tested.
    ASSERT_EQ(cases.size(), 15u);
    std::mt19937 rng(1321);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto& m = c.message;

        std::uint8_t d[MD5_DIGEST_SIZE];
        vek::md5_buffer(m.data(), m.size(), d);
        EXPECT_EQ(to_hex(d, sizeof d), c.digest) << "at once";

        // Random pieces, with empty feeds among them.
        for (int round = 0; round < 4; ++round) {
            std::vector<std::size_t> cuts;
            std::size_t left = m.size();
            while (left > 0) {
                // A draw of 0 adds an empty feed without reducing `left`. The cap of 200 lets a
                // piece span several 64-byte blocks.
                std::size_t n = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(left, 200))(rng);
                cuts.push_back(n);
                left -= n;
            }
            EXPECT_EQ(digest_in_pieces(m, cuts), c.digest) << "random pieces";
        }

        // Trying each split hashes the whole message size + 1 times, so the work grows with the
        // square of the length. Long messages stop here.
        if (m.size() > 200) continue;
        EXPECT_EQ(digest_in_pieces(m, std::vector<std::size_t>(m.size(), 1)), c.digest) << "byte by byte";
        for (std::size_t split = 0; split <= m.size(); ++split)
            EXPECT_EQ(digest_in_pieces(m, {split}), c.digest) << "split at " << split;
    }
}

TEST(Md5, MatchesOpenSslOnRandomLengths) {
    std::mt19937 rng(5);
    std::vector<std::uint8_t> data(10000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // The shortest lengths and the full buffer are always included; the random ones may miss them.
    std::vector<std::size_t> lengths = {0, 1, 10000};
    for (int i = 0; i < 300; ++i) lengths.push_back(std::uniform_int_distribution<std::size_t>(0, 10000)(rng));
    for (std::size_t len : lengths) {
        SCOPED_TRACE("length " + std::to_string(len));
        std::vector<std::uint8_t> msg(data.begin(), data.begin() + static_cast<long>(len));
        std::uint8_t d[MD5_DIGEST_SIZE];
        vek::md5_buffer(msg.data(), msg.size(), d);
        std::string want = oracle_md5(msg.data(), msg.size());
        EXPECT_EQ(to_hex(d, sizeof d), want);
        // Cuts at a third and at half of the message: a length of 100 is fed as 33, 17 and 50
        // bytes.
        std::size_t cut1 = len / 3, cut2 = len / 2 - len / 3;
        EXPECT_EQ(digest_in_pieces(msg, {cut1, cut2}), want);
    }
}

TEST(Md5, FinishLeavesContextAllZero) {
    const char msg[] = "secret pass phrase material, longer than one block of sixty-four bytes";
    vek::md5_context ctx;
    vek::md5_start(ctx);
    // The message is 70 bytes without its terminator, so six bytes are left over after one full
    // block when the context is finished and wiped.
    vek::md5_feed(ctx, msg, sizeof msg - 1);
    std::uint8_t d[MD5_DIGEST_SIZE];
    vek::md5_finish(d, ctx);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&ctx);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + sizeof ctx), std::vector<std::uint8_t>(sizeof ctx, 0));
    // The digest is checked as well, since it must be written out before the state it comes from
    // is cleared.
    EXPECT_EQ(to_hex(d, sizeof d), oracle_md5(reinterpret_cast<const std::uint8_t*>(msg), sizeof msg - 1));
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    vek::md5_context ctx;
    vek::md5_start(ctx);
    // Setting the counter directly avoids feeding 512 MiB. Two bytes add 16 bits to 2^32 - 8,
    // which leaves 8 in the low word and carries 1 into the high one. No digest is compared,
    // because the bytes counted here were never fed.
    ctx.bit_count[0] = 0xfffffff8u;  // one byte short of 2^32 bits (and of a block boundary)
    vek::md5_feed(ctx, "xy", 2);
    EXPECT_EQ(ctx.bit_count[0], 8u);
    EXPECT_EQ(ctx.bit_count[1], 1u);
}

TEST(Md5, CompressAloneIsTheBlockFunction) {
    // The empty message pads to one block: 0x80 and zeros (count 0). One
    // compression of it from the initial state gives the empty digest.
    std::uint8_t block[vek::MD5_BLOCK_SIZE] = {0x80};
    // The standard MD5 starting values, which the compression replaces with the result. Digest
    // bytes are the state words in little-endian order, so 0xd98c1dd4 stands for the leading bytes
    // d4 1d 8c d9.
    std::uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    vek::md5_compress(state, block);
    EXPECT_EQ(state[0], 0xd98c1dd4u);
    EXPECT_EQ(state[1], 0x04b2008fu);
    EXPECT_EQ(state[2], 0x980980e9u);
    EXPECT_EQ(state[3], 0x7e42f8ecu);
}

TEST(Passphrase, KeyIsMd5OfExactlyThePhraseBytes) {
    // The checks after the loop use positions in this table: entry 1 is the plain phrase, 2 and 3
    // are the same phrase with a space added. New cases belong at the end.
    struct {
        std::string phrase;
        const char* what;
    } cases[] = {
        {"", "empty"},
        {"correct horse", "plain"},
        {" correct horse", "leading space"},
        {"correct horse ", "trailing space"},
        {std::string(253, 'p'), "longest phrase the entry accepts"},
        {std::string("caf\xe9", 4), "byte above 127 taken as is"},
    };
    std::vector<std::string> keys;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.phrase.data());
        std::uint8_t key[vek::IDEA_KEY_SIZE];
        vek::passphrase_to_key(p, c.phrase.size(), key);
        keys.push_back(to_hex(key, sizeof key));
        EXPECT_EQ(keys.back(), oracle_md5(p, c.phrase.size()));
    }
    // A space at either end must change the key, which would not happen if the phrase were trimmed
    // before hashing.
    EXPECT_NE(keys[1], keys[2]);
    EXPECT_NE(keys[1], keys[3]);
}
