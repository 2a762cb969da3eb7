#include "keytable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace veksort {

int compare_keys(const key_entry& a, const key_entry& b, sort_mode mode, bool descending) {
    int result = 0;
    switch (mode) {
        case SORT_USERID: {
            // sort_name is padded with NUL bytes, so memcmp (unsigned bytes) orders
            // it as strncmp would, without looking for the terminator.
            const int c = std::memcmp(a.sort_name, b.sort_name, SORT_NAME_LEN);
            result = c < 0 ? -1 : (c > 0 ? 1 : 0);
            break;
        }
        case SORT_KEYID:
            result = a.key_id32 < b.key_id32 ? -1 : 1;
            break;
        case SORT_DATE:
            result = a.created < b.created ? -1 : 1;
            break;
        case SORT_SIZE:
            result = a.bits < b.bits ? -1 : 1;
            break;
        case SORT_NONE:
            return 0;
    }
    return descending ? -result : result;
}

namespace {

// The sort works on 32-bit sort keys copied out of the records, so that its
// comparisons read consecutive memory and never go through the records. For the user ID
// order the key is the rank of the key's name among the distinct names:
// ranks compare as the names do, equal names included.
struct name_key {
    uint64_t w[4];  // the 26 name bytes, big-endian, so that words compare as the bytes
};

bool operator<(const name_key& a, const name_key& b) {
    if (a.w[0] != b.w[0]) return a.w[0] < b.w[0];
    if (a.w[1] != b.w[1]) return a.w[1] < b.w[1];
    if (a.w[2] != b.w[2]) return a.w[2] < b.w[2];
    return a.w[3] < b.w[3];
}

name_key name_key_of(const key_entry& k) {
    name_key key = {};
    for (int i = 0; i < SORT_NAME_LEN; ++i) {
        key.w[i / 8] |= uint64_t{static_cast<unsigned char>(k.sort_name[i])} << (56 - 8 * (i % 8));
    }
    return key;
}

// Fills ranks[i] with the rank of entries[i]'s name among the distinct
// names (0 for the smallest); false when there is no memory for it.
bool rank_names(key_entry* const* entries, int count, uint32_t* ranks) {
    const auto n = static_cast<size_t>(count);
    const std::unique_ptr<name_key[]> names(new (std::nothrow) name_key[n]);
    const std::unique_ptr<uint32_t[]> by_name(new (std::nothrow) uint32_t[n]);
    if (!names || !by_name) return false;
    for (size_t i = 0; i < n; ++i) {
        names[i] = name_key_of(*entries[i]);
        by_name[i] = static_cast<uint32_t>(i);
    }
    std::sort(by_name.get(), by_name.get() + n, [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
    uint32_t rank = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && names[by_name[i - 1]] < names[by_name[i]]) ++rank;
        ranks[by_name[i]] = rank;
    }
    return true;
}

}  // namespace

int sort_keys(key_entry** keys, int count, sort_mode mode, bool descending) {
    if (count < 2 || mode == SORT_NONE) return 0;
    const auto n = static_cast<size_t>(count);
    const std::unique_ptr<uint32_t[]> sort_key(new (std::nothrow) uint32_t[n]);
    if (!sort_key) return -1;
    uint32_t* k = sort_key.get();
    switch (mode) {
        case SORT_USERID:
            if (!rank_names(keys, count, k)) return -1;
            break;
        case SORT_KEYID:
            for (size_t i = 0; i < n; ++i) k[i] = keys[i]->key_id32;
            break;
        case SORT_DATE:
            for (size_t i = 0; i < n; ++i) k[i] = keys[i]->created;
            break;
        case SORT_SIZE:
            for (size_t i = 0; i < n; ++i) k[i] = keys[i]->bits;
            break;
        case SORT_NONE:
            break;
    }
    // Keys that compare equal keep their keyring order in both directions.
    // The records move with their sort keys, so the sort reads one array.
    struct slot {
        uint32_t key;
        key_entry* entry;
    };
    const std::unique_ptr<slot[]> slots(new (std::nothrow) slot[n]);
    if (!slots) return -1;
    for (size_t i = 0; i < n; ++i) slots[i] = {k[i], keys[i]};
    if (descending) {
        std::stable_sort(slots.get(), slots.get() + n, [](const slot& a, const slot& b) { return b.key < a.key; });
    } else {
        std::stable_sort(slots.get(), slots.get() + n, [](const slot& a, const slot& b) { return a.key < b.key; });
    }
    for (size_t i = 0; i < n; ++i) keys[i] = slots[i].entry;
    return 0;
}

}  // namespace veksort
