#include "keytable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace veksort;

key_entry make_key(uint32_t id, uint32_t created, uint16_t bits, const char* name) {
    key_entry k;
    k.key_id32 = id;
    k.created = created;
    k.bits = bits;
    std::string(name).copy(k.sort_name, SORT_NAME_LEN);
    return k;
}

TEST(CompareKeys, EachModeAndDirection) {
    const key_entry a = make_key(1, 100, 512, "ALPHA");
    const key_entry b = make_key(2, 50, 2048, "BETA");
    const key_entry hi = make_key(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, "\xE9T\xE9");
    EXPECT_EQ(compare_keys(a, b, SORT_KEYID, false), -1);
    EXPECT_EQ(compare_keys(b, a, SORT_KEYID, false), 1);
    EXPECT_EQ(compare_keys(a, b, SORT_DATE, false), 1);
    EXPECT_EQ(compare_keys(a, b, SORT_SIZE, false), -1);
    EXPECT_EQ(compare_keys(a, b, SORT_USERID, false), -1);
    EXPECT_EQ(compare_keys(a, b, SORT_KEYID, true), 1);
    // Unsigned fields and bytes: the high values sort last.
    for (sort_mode m : {SORT_KEYID, SORT_DATE, SORT_SIZE, SORT_USERID}) {
        SCOPED_TRACE(m);
        EXPECT_EQ(compare_keys(a, hi, m, false), -1);
    }
    // Equal numbers count as greater; equal names compare 0.
    EXPECT_EQ(compare_keys(a, a, SORT_SIZE, false), 1);
    EXPECT_EQ(compare_keys(a, a, SORT_SIZE, true), -1);
    EXPECT_EQ(compare_keys(a, a, SORT_USERID, false), 0);
    // Only the first SORT_NAME_LEN characters count.
    key_entry x = make_key(0, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    key_entry y = x;
    std::memcpy(y.sort_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", SORT_NAME_LEN);
    EXPECT_EQ(compare_keys(x, y, SORT_USERID, false), 0);
    EXPECT_EQ(compare_keys(a, b, SORT_NONE, false), 0);
}

// Equal keys keep their input order: the order is that of a stable sort
// that puts a key before another only when it compares strictly smaller.
void reference_sort(std::vector<key_entry*>& v, sort_mode mode, bool descending) {
    std::stable_sort(v.begin(), v.end(), [&](const key_entry* a, const key_entry* b) {
        const key_entry& x = descending ? *b : *a;
        const key_entry& y = descending ? *a : *b;
        return compare_keys(x, y, mode, false) < 0;
    });
}

TEST(SortKeys, StableOrderTiesIncluded) {
    std::mt19937 rng(1234);
    // Names that differ only in their last counted byte, or after it, too.
    const char* names[] = {"",
                           "DOEJANE",
                           "DOEJOHN",
                           "PUBLICJOHN Q.",
                           "A",
                           "ABCDEFGHIJKLMNOPQRSTUVWXYY",
                           "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                           "\xC9T\xC9"};
    for (int round = 0; round < 40; ++round) {
        const int count = 1 + static_cast<int>(rng() % 300);
        const uint32_t spreads[] = {1, 2, 4, 1000000};  // all equal, many ties, few
        const uint32_t spread = spreads[round % 4];
        std::vector<key_entry> keys;
        for (int i = 0; i < count; ++i) {
            keys.push_back(make_key(rng() % spread, rng() % spread, static_cast<uint16_t>(rng() % spread),
                                    names[rng() % (round % 4 == 0 ? 1 : 8)]));
        }
        for (sort_mode mode : {SORT_USERID, SORT_KEYID, SORT_DATE, SORT_SIZE}) {
            for (bool descending : {false, true}) {
                std::vector<key_entry*> expected, got;
                for (key_entry& k : keys) expected.push_back(&k);
                got = expected;
                reference_sort(expected, mode, descending);
                ASSERT_EQ(sort_keys(got.data(), count, mode, descending), 0);
                ASSERT_EQ(got, expected) << "round " << round << " mode " << mode << " desc " << descending;
                for (int i = 1; i < count; ++i) {
                    const key_entry& before = descending ? *got[i] : *got[i - 1];
                    const key_entry& after = descending ? *got[i - 1] : *got[i];
                    ASSERT_GE(compare_keys(after, before, mode, false), 0);
                }
            }
        }
    }
}

TEST(SortKeys, LongTieRunsKeepTheirOrder) {
    // All sizes equal, as in a keyring of one key size; the other fields tell
    // the keys apart and equal ones stay where they were, in both directions.
    std::vector<key_entry> keys;
    for (int i = 0; i < MAX_KEYS; ++i) keys.push_back(make_key(static_cast<uint32_t>(i), 7, 1024, "SAME"));
    for (bool descending : {false, true}) {
        std::vector<key_entry*> order;
        for (key_entry& k : keys) order.push_back(&k);
        const std::vector<key_entry*> before = order;
        ASSERT_EQ(sort_keys(order.data(), MAX_KEYS, SORT_SIZE, descending), 0);
        EXPECT_EQ(order, before);
    }
}

}  // namespace
