// A table from 64-bit key IDs to small values (the index of a record, a
// text), for the walks over whole keyrings.
//
// Open addressing with linear probing: each slot holds the key ID itself
// beside its value, so a lookup reads one slot (one cache line, and rarely
// the next) and follows no pointer until it has found its key. The table is
// sized from the count the caller expects (from the size of the file) and
// doubles when it is three quarters full. Key IDs are the low bits of RSA
// moduli, but a keyring may hold made-up ones: the slot is chosen by a
// multiplicative hash of all 64 bits, not by leading bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "support/byteorder.h"
#include "support/memory.h"

namespace vek {

// Keys to expect in a keyring of `bytes` bytes, for sizing a table: about
// one per 256 bytes (a small key with a user ID and a few signatures).
inline std::size_t keys_expected_in(long bytes) { return bytes > 0 ? static_cast<std::size_t>(bytes / 256) : 0; }

// The 8 bytes of a key ID (most significant first) as one number.
inline std::uint64_t key_id_value(const std::uint8_t* id) { return get_be64(id); }

// `V` is a value type whose zero value (V{}) marks an empty slot: the values
// stored must not be zero.
template <typename V>
struct id_table {
    struct slot {
        std::uint64_t id;
        V value;
    };
    slot* slots = nullptr;
    std::size_t mask = 0;  // slot count - 1 (a power of two)
    std::size_t count = 0;
    int shift = 64;  // 64 - log2(slot count)
};

namespace id_table_detail {

inline std::size_t home_of(std::uint64_t id, int shift) {
    return static_cast<std::size_t>((id * 0x9E3779B97F4A7C15ull) >> shift);
}

template <typename V>
void allocate(id_table<V>& t, std::size_t slot_count) {
    int bits = 0;
    while ((static_cast<std::size_t>(1) << bits) < slot_count) ++bits;
    const std::size_t n = static_cast<std::size_t>(1) << bits;
    t.slots = static_cast<typename id_table<V>::slot*>(alloc_or_die(n * sizeof(typename id_table<V>::slot)));
    std::memset(static_cast<void*>(t.slots), 0, n * sizeof(typename id_table<V>::slot));
    t.mask = n - 1;
    t.shift = 64 - bits;
    t.count = 0;
}

template <typename V>
typename id_table<V>::slot* probe(const id_table<V>& t, std::uint64_t id) {
    std::size_t i = home_of(id, t.shift) & t.mask;
    while (t.slots[i].value != V{} && t.slots[i].id != id) i = (i + 1) & t.mask;
    return &t.slots[i];
}

template <typename V>
void grow(id_table<V>& t) {
    id_table<V> old = t;
    allocate(t, (old.mask + 1) * 2);
    for (std::size_t i = 0; i <= old.mask; ++i) {
        if (old.slots[i].value == V{}) continue;
        *probe(t, old.slots[i].id) = old.slots[i];
        ++t.count;
    }
    std::free(static_cast<void*>(old.slots));
}

}  // namespace id_table_detail

// Makes `t` an empty table with room for `expected` key IDs before it first
// grows (at least 64). Frees what it held.
template <typename V>
void id_table_start(id_table<V>& t, std::size_t expected) {
    if (t.slots != nullptr) std::free(static_cast<void*>(t.slots));
    if (expected < 48) expected = 48;
    id_table_detail::allocate(t, expected / 3 * 4 + 4);
}

// The value of `id`, or V{} when it is not in `t`.
template <typename V>
V id_table_find(const id_table<V>& t, std::uint64_t id) {
    return id_table_detail::probe(t, id)->value;
}

// Asks the processor to fetch the slot where a lookup of `id` starts, for
// a lookup soon after.
template <typename V>
void id_table_prefetch(const id_table<V>& t, std::uint64_t id) {
    __builtin_prefetch(&t.slots[id_table_detail::home_of(id, t.shift) & t.mask]);
}

// The slot of `id`: its value is V{} when `id` was not there, and the
// caller must then store a value that is not V{} before the next call. The
// slot stays valid until the next call of id_table_slot.
template <typename V>
typename id_table<V>::slot& id_table_slot(id_table<V>& t, std::uint64_t id) {
    typename id_table<V>::slot* s = id_table_detail::probe(t, id);
    if (s->value != V{}) return *s;
    if ((t.count + 1) * 4 > (t.mask + 1) * 3) {
        id_table_detail::grow(t);
        s = id_table_detail::probe(t, id);
    }
    ++t.count;
    s->id = id;
    return *s;
}

// Bytes that `t` takes.
template <typename V>
std::size_t id_table_bytes(const id_table<V>& t) {
    return t.slots != nullptr ? (t.mask + 1) * sizeof(typename id_table<V>::slot) : 0;
}

// Frees `t` and empties it.
template <typename V>
void id_table_free(id_table<V>& t) {
    std::free(static_cast<void*>(t.slots));
    t = id_table<V>{};
}

}  // namespace vek
