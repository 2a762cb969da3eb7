/*
 * Checks the table-driven CRC-24 against two references that share no table with it: vectors read
 * from a file and the bitwise loop of armor_env.h. Each test fills its own table with crc24_build
 * before the first update, because the update reads its remainders from there. crc_of takes a
 * register and returns the next one, so calls can be chained.
 */
#include "armor/crc24.h"

#include <gtest/gtest.h>

#include <string>

#include "armor_env.h"
#include "unit/crypto/vector_file.h"

namespace {

std::uint32_t crc_of(const vek::crc24_table& t, std::uint32_t init, const std::string& s) {
    return vek::crc24_update(t, init, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(Crc24, PublishedVectorsAtOnceByteByByteAndSplitAnywhere) {
    vek::crc24_table t;
    vek::crc24_build(t);
    const auto vectors = vektest::read_vector_file("crc24.txt");
    // A short or empty file would let the loop below pass with little or nothing checked.
    ASSERT_GE(vectors.size(), 8u);
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.source);
        const std::uint32_t init = static_cast<std::uint32_t>(std::stoul(v.fields[0], nullptr, 16));
        const std::string& msg = v.fields[1];
        const std::uint32_t want = static_cast<std::uint32_t>(std::stoul(v.fields[2], nullptr, 16));
        EXPECT_EQ(crc_of(t, init, msg), want);
        std::uint32_t bytewise = init;
        // Feeding each result back as the next start value works because the update returns the
        // bare register, with no final step applied.
        for (char c : msg) bytewise = crc_of(t, bytewise, std::string(1, c));
        EXPECT_EQ(bytewise, want);
        for (std::size_t cut = 0; cut <= msg.size(); ++cut)
            EXPECT_EQ(crc_of(t, crc_of(t, init, msg.substr(0, cut)), msg.substr(cut)), want) << cut;
    }
}

TEST(Crc24, TableFromTheDoublingRuleHoldsEachByteRemainder) {
    vek::crc24_table t;
    vek::crc24_build(t);
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(t.slice[0][b], vektest::crc24_bitwise(0, std::string(1, static_cast<char>(b)))) << b;
        // Each further slice is one more zero byte.
        EXPECT_EQ(t.slice[7][b], vektest::crc24_bitwise(0, std::string(1, static_cast<char>(b)) + std::string(7, '\0')))
            << b;
    }
}

TEST(Crc24, EightByteStepsAgreeWithTheBitwiseReferenceAtEveryLengthAndAlignment) {
    vek::crc24_table t;
    vek::crc24_build(t);
    const std::string data = vektest::noise_bytes(4099, 24);
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 4091u}) {
            // The largest piece ends at 7 + 4091 = 4098, within the 4099 bytes, so substr never
            // cuts one short.
            const std::string piece = data.substr(offset, n);
            EXPECT_EQ(crc_of(t, vek::CRC24_INIT, piece), vektest::crc24_bitwise(vek::CRC24_INIT, piece))
                << offset << "+" << n;
        }
}

}  // namespace
