/*
 * Tests the IDEA block functions and the random byte generator built on them. Single blocks are
 * checked against a vector file and libgcrypt, and the many-block function is then checked against
 * the single-block one on the paths that can be selected. The generator test replaces the source
 * of fresh bytes with a counting sequence and recomputes the expected chain with libgcrypt. That
 * sequence sits in file-level counters, which have to be reset before use.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crypto/idea.h"
#include "crypto/randgen.h"
#include "gcrypt_oracle.h"
#include "vector_file.h"

using vektest::from_hex;
using vektest::to_hex;

namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

// Expands the key anew on each call and encrypts with input and output in the same buffer. The
// block is passed by value, so the caller's copy stays as it was.
std::vector<std::uint8_t> encrypt_block(const std::vector<std::uint8_t>& key, std::vector<std::uint8_t> block) {
    vek::idea_schedule s;
    vek::idea_expand_key(s, key.data());
    vek::idea_block(block.data(), block.data(), s);  // in place
    return block;
}

}  // namespace

TEST(Idea, PublishedAndComputedVectors) {
    int blocks = 0, iterated = 0;
    for (const auto& v : vektest::read_vector_file("idea.txt")) {
        SCOPED_TRACE(v.source);
        // This kind of line holds only a final result: a zero block is encrypted 1000 times under
        // one key, each output being the next input.
        if (v.fields.at(0) == "iter1000") {
            auto key = from_hex("000102030405060708090a0b0c0d0e0f");
            std::vector<std::uint8_t> block(8, 0);
            for (int i = 0; i < 1000; ++i) block = encrypt_block(key, block);
            EXPECT_EQ(to_hex(block.data(), 8), v.fields.at(1));
            ++iterated;
            continue;
        }
        auto key = from_hex(v.fields.at(0));
        auto plain = from_hex(v.fields.at(1));
        // Sizes are checked before raw pointers are passed on, because the block functions receive
        // no lengths.
        ASSERT_EQ(key.size(), 16u);
        ASSERT_EQ(plain.size(), 8u);
        vek::idea_schedule s;
        vek::idea_expand_key(s, key.data());
        std::uint8_t out[8];
        vek::idea_block(plain.data(), out, s);
        EXPECT_EQ(to_hex(out, 8), v.fields.at(2));
        ++blocks;
    }
    // Exact counts keep a vector file that is empty or cut short from passing unnoticed.
    EXPECT_EQ(blocks, 10);
    EXPECT_EQ(iterated, 1);
}

TEST(Idea, MatchesLibgcryptOnRandomKeys) {
    vektest::gcrypt_ready();
    std::mt19937 rng(16);
    for (int i = 0; i < 500; ++i) {
        auto key = random_bytes(rng, 16);
        // Zero and all-ones words exercise the 2^16 stand-in of the multiply.
        if (i % 5 == 0) key[2 * (i % 8)] = key[2 * (i % 8) + 1] = 0;
        // This runs after the zeroing and picks the same word, so it wins when i is a multiple of
        // 35: for i = 35 bytes 6 and 7 end up as 0xff.
        if (i % 7 == 0) key[2 * (i % 8)] = key[2 * (i % 8) + 1] = 0xff;
        auto block = random_bytes(rng, 8);
        if (i % 3 == 0) block[0] = block[1] = 0;
        auto want = vektest::gcrypt_idea(GCRY_CIPHER_MODE_ECB, false, key.data(), nullptr, block);
        EXPECT_EQ(to_hex(encrypt_block(key, block).data(), 8), to_hex(want.data(), 8)) << "case " << i;
    }
}

TEST(Idea, ManyBlocksAtOnceMatchOneAtATimeOnEveryPath) {
    std::mt19937_64 rng(32);
    const int saved = vek::idea_current_path();
    for (int path : {vek::IDEA_PATH_PORTABLE, vek::IDEA_PATH_AVX2, vek::IDEA_PATH_AVX512}) {
        // A path that cannot be selected is passed over without a failure.
        if (vek::idea_select_path(path) != 0) continue;
        SCOPED_TRACE("path " + std::to_string(path));
        // The block count is round * 7 % 101, which gives 0 for round 0, 98 for round 14 and 4 for
        // round 15. No count repeats within the 40 rounds.
        for (int round = 0; round < 40; ++round) {
            std::uint8_t key[16];
            for (auto& b : key) b = static_cast<std::uint8_t>(rng());
            if (round % 3 == 0) key[2 * (round % 8)] = key[2 * (round % 8) + 1] = 0;
            vek::idea_schedule s;
            vek::idea_expand_key(s, key);
            // counts across every width and remainder
            const std::size_t count = static_cast<std::size_t>(round * 7 % 101);
            std::vector<std::uint64_t> in(count), out(count);
            for (std::size_t j = 0; j < count; ++j) {
                in[j] = rng();
                // Clears the first and third 16-bit words, counted from the top. When j is also a
                // multiple of 7, the next line sets the top word to ones again and the third stays
                // zero.
                if (j % 5 == 0) in[j] &= 0x0000FFFF0000FFFFULL;  // zero words
                if (j % 7 == 0) in[j] |= 0xFFFF00000000FFFFULL;
            }
            vek::idea_blocks64(in.data(), out.data(), count, s);
            for (std::size_t j = 0; j < count; ++j) ASSERT_EQ(out[j], vek::idea_block64(in[j], s)) << j;
            // Comes last because it overwrites the input that the comparison above still needs.
            vek::idea_blocks64(in.data(), in.data(), count, s);  // in place
            EXPECT_EQ(in, out);
        }
    }
    ASSERT_EQ(vek::idea_select_path(saved), 0);
}

namespace {

// Fresh bytes for the generator: a fixed counting sequence, and a count of
// how often it was asked.
int pool_calls = 0;
std::uint8_t pool_next = 0;
// The bytes run on from one call to the next, so successive draws of eight give 0 to 7, then 8 to
// 15.
void fixed_pool(std::uint8_t* buffer, std::size_t length) {
    ++pool_calls;
    for (std::size_t i = 0; i < length; ++i) buffer[i] = pool_next++;
}

}  // namespace

TEST(RandGen, BlocksFollowTheSeedChainLastByteFirst) {
    vektest::gcrypt_ready();
    std::mt19937 rng(66);
    auto key = random_bytes(rng, 16);
    auto seed = random_bytes(rng, 8);
    vek::rand_gen gen;
    vek::rand_gen_start(gen, key.data(), seed.data());
    // Nothing is in stock after the start, so the first byte requested has to produce a block.
    EXPECT_EQ(gen.left, 0);
    pool_calls = 0;
    pool_next = 0;

    std::vector<std::uint8_t> got;
    for (int i = 0; i < 24; ++i) got.push_back(vek::rand_gen_byte(gen, fixed_pool));
    EXPECT_EQ(pool_calls, 3);  // one draw of 8 pool bytes per block

    // The same chain computed with the oracle's block function.
    std::vector<std::uint8_t> want;
    // Counts along with `pool_next`, so each T holds the same eight bytes that the generator drew
    // for that block.
    std::uint8_t t = 0;
    for (int block = 0; block < 3; ++block) {
        std::vector<std::uint8_t> T(8), x(8);
        for (auto& b : T) b = t++;
        // One step of the chain: the output is the encryption of seed XOR T, and the next seed is
        // the encryption of output XOR T. The output is then taken from byte 7 down to byte 0.
        for (int i = 0; i < 8; ++i) x[i] = seed[i] ^ T[i];
        auto output = vektest::gcrypt_idea(GCRY_CIPHER_MODE_ECB, false, key.data(), nullptr, x);
        for (int i = 0; i < 8; ++i) x[i] = output[i] ^ T[i];
        seed = vektest::gcrypt_idea(GCRY_CIPHER_MODE_ECB, false, key.data(), nullptr, x);
        for (int i = 7; i >= 0; --i) want.push_back(output[i]);
    }
    EXPECT_EQ(to_hex(got.data(), got.size()), to_hex(want.data(), want.size()));
    // Equal seeds show that the chain would also continue alike after the third block.
    EXPECT_EQ(to_hex(gen.seed, 8), to_hex(seed.data(), 8));

    vek::rand_gen_end(gen);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&gen);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + sizeof gen), std::vector<std::uint8_t>(sizeof gen, 0));
}
