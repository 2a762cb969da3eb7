// The key table of the keyring sorter: one record per key, and the order
// the keys are written back in.
//
// A key is the key packet together with every packet after it up to the next
// key packet; the sorter moves these byte runs as wholes and never looks
// inside them beyond the fields recorded here.
#pragma once

#include <cstdint>

namespace veksort {

// Most keys one keyring may hold; one more is refused as too big.
inline constexpr int MAX_KEYS = 20000;

// Characters of the normalised user ID that take part in the user ID order.
inline constexpr int SORT_NAME_LEN = 26;

enum sort_mode { SORT_NONE = 0, SORT_USERID = 1, SORT_KEYID = 2, SORT_DATE = 3, SORT_SIZE = 4 };

struct key_entry {
    uint32_t start = 0;     // offset of the key packet's tag byte
    uint32_t length = 0;    // bytes from start to the next key packet (or the end)
    uint32_t key_id32 = 0;  // last 4 bytes of the modulus, big-endian
    uint32_t created = 0;   // creation time, seconds since 1970-01-01 UTC
    uint16_t bits = 0;      // modulus size in bits
    // Normalised first user ID, "" without one (the scan fills it in for the
    // user ID order only); always padded with NUL bytes to its full size
    // (compare_keys relies on it).
    char sort_name[SORT_NAME_LEN + 1] = {};
    bool secret = false;  // the key packet is a secret key packet
    bool remove = false;  // the user chose to drop this key
};

// Orders two keys under `mode`. SORT_USERID compares sort_name byte-wise
// (unsigned, at most SORT_NAME_LEN characters) and may give 0; the numeric
// modes give -1 when a's field is smaller and +1 otherwise, so equal values
// count as greater. `descending` negates the result. SORT_NONE gives 0.
[[nodiscard]] int compare_keys(const key_entry& a, const key_entry& b, sort_mode mode, bool descending);

// Sorts keys[0..count-1] in place under compare_keys, in O(n log n): keys
// that compare equal (equal numbers, or names equal over SORT_NAME_LEN
// characters) keep their order in the input, in both directions. Returns 0,
// or -1 (keys untouched) when there is no memory for the sort keys.
[[nodiscard]] int sort_keys(key_entry** keys, int count, sort_mode mode, bool descending);

}  // namespace veksort
