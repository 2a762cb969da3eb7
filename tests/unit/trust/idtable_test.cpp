// The table from key IDs to values: it grows from its first size, keeps
// every value, and tells key IDs apart that share their leading or their
// trailing bytes or start their probes at the same slot.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "trust/idtable.h"

namespace {

struct id_family {
    const char* what;
    std::function<std::uint64_t(std::uint64_t)> id;
};

const std::vector<id_family> FAMILIES = {
    {"counting from 0 (0 is a key ID like any other)", [](std::uint64_t i) { return i; }},
    {"the same first two bytes", [](std::uint64_t i) { return 0xABCD000000000000ull | i; }},
    {"the same last four bytes", [](std::uint64_t i) { return i << 32 | 0x12345678u; }},
    {"only the top byte differs", [](std::uint64_t i) { return (i & 0xFF) << 56 | (i >> 8) << 40; }},
    {"all bits but a few set", [](std::uint64_t i) { return ~i; }},
};

TEST(IdTable, GrowsFromASmallStartAndFindsEveryKeyId) {
    constexpr std::uint64_t COUNT = 5000;
    for (const id_family& f : FAMILIES) {
        SCOPED_TRACE(f.what);
        vek::id_table<std::uint32_t> t;
        vek::id_table_start(t, 10);
        const std::size_t first_slots = t.mask + 1;
        for (std::uint64_t i = 0; i < COUNT; ++i) {
            auto& slot = vek::id_table_slot(t, f.id(i));
            ASSERT_EQ(slot.value, 0u) << "key " << i << " found before it was entered";
            slot.value = static_cast<std::uint32_t>(i + 1);
        }
        EXPECT_EQ(t.count, COUNT);
        EXPECT_GT(t.mask + 1, first_slots);
        EXPECT_GE((t.mask + 1) * 3, COUNT * 4) << "at most three quarters full";
        for (std::uint64_t i = 0; i < COUNT; ++i) ASSERT_EQ(vek::id_table_find(t, f.id(i)), i + 1) << i;
        // Key IDs next to the ones entered are not there.
        for (std::uint64_t i = COUNT; i < 2 * COUNT; ++i) ASSERT_EQ(vek::id_table_find(t, f.id(i)), 0u) << i;
        // Asking for the slot of a key ID entered gives its value and adds nothing.
        EXPECT_EQ(vek::id_table_slot(t, f.id(7)).value, 8u);
        EXPECT_EQ(t.count, COUNT);
        vek::id_table_free(t);
        EXPECT_EQ(t.slots, nullptr);
    }
}

TEST(IdTable, KeyIdsThatStartAtTheSameSlot) {
    // Key IDs whose probes start at one slot: each takes the next free one,
    // and every one is found, also across the end of the slots.
    vek::id_table<std::uint32_t> t;
    vek::id_table_start(t, 1000);
    std::vector<std::uint64_t> same;
    const std::size_t last = t.mask;
    for (std::uint64_t id = 1; same.size() < 40; ++id)
        if (vek::id_table_detail::home_of(id, t.shift) == last) same.push_back(id);
    for (std::size_t i = 0; i < same.size(); ++i)
        vek::id_table_slot(t, same[i]).value = static_cast<std::uint32_t>(100 + i);
    for (std::size_t i = 0; i < same.size(); ++i) EXPECT_EQ(vek::id_table_find(t, same[i]), 100 + i) << i;
    EXPECT_EQ(t.slots[last].id, same[0]);
    EXPECT_EQ(t.slots[0].id, same[1]) << "the probe goes on at the first slot";
    vek::id_table_free(t);
}

}  // namespace
